// The session handler's web sockets: opened over the broker's route chain with its
// fall-through, received from, kept alive by one ping timer, and written to.

#include "network/OVNURLSessionHandler.h"

#include "foundation/OrvaneLogger.h"
#include "network/OVNURLSessionHandlerInternal.h"

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::net::URLSession;
namespace pn = platform::net;
using OVNURLSessionHandlerDetail::describeTask;
using OVNURLSessionHandlerDetail::keyOf;

}  // namespace

// Reads the pointer on taskQueue_, because the timer is created and dropped there; a direct read
// from another thread could race with either.
bool OVNURLSessionHandler::pingTimerRunning() {
  return taskQueue_->sync([&] { return pingTimer_ != nullptr; });
}

// The handler is kept in two places. The container's copy receives the events of its own sockets,
// while the copy in webSocketHandlers_ lets sendPing announce the end to every handler when no
// container is left to ask. The lambda captures request and handler by value, so it does not
// depend on the caller's arguments staying alive.
void OVNURLSessionHandler::connectToWebSocketServer(const pn::URLRequest& request,
                                                    const std::string& brokerID,
                                                    OVNURLBrokerWebSocketHandler handler) {
  withRouteChain(brokerID, OrvaneLogger::websocket(),
                 [request, handler](auto& self, auto& container) {
                   container->setWebSocketHandler(handler);
                   self.webSocketHandlers_.push_back(handler);
                   self.connectToWebSocketServerOn(request, container, container->firstSession());
                 });
}

// Makes one attempt on one session of the chain; webSocketTaskCompleted calls it again with the
// next session when an attempt ends. The lambda captures by reference, so it is valid only while
// this call runs. When no task comes back, nothing is resumed.
void OVNURLSessionHandler::connectToWebSocketServerOn(
    const pn::URLRequest& request, const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session) {
  auto task = newStreamTask(container, session, OrvaneLogger::websocket(),
                            [&] { return session->webSocketTaskWithRequest(request); });
  if (task) {
    task->resume();
  }
}

// Runs its work on taskQueue_, since the container, the task list and the timer are all touched
// there. Holding self strongly keeps the handler alive until the block has run.
void OVNURLSessionHandler::didOpenWebSocket(
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task] {
    auto container = self->containerOf(task.get());
    // The task may have lost its container before this block got its turn; then nothing is
    // recorded and no event is sent.
    if (!container) {
      return;
    }
    // From here on send() finds this socket through the container, and the list entry below makes
    // sendPing visit it and keeps invalidateTimer from stopping the timer.
    container->setWebSocketTask(task);
    self->webSocketTasks_.push_back(task);
    auto record = std::make_shared<OVNURLResponse>();
    record->addResultWithProxy(container->proxyDetailsForSession(session), task->response(),
                               std::nullopt, std::nullopt);
    OrvaneLogger::websocket().log(
        "Websocket connection opened via session: %016lX for task: %{public}@", keyOf(session),
        describeTask(task));
    container->reportSuccessForSession(session);
    // The first handler argument tells the event: 1 for opened, 2 for a message, 3 for closed and
    // 4 for a failure. Only the opened event and the final connection failure carry a response
    // record.
    if (auto handler = container->webSocketHandler()) {
      handler(1, record, std::nullopt, std::nullopt, std::nullopt);
    }
    // Started after the opened event has been delivered, so event 1 reaches the handler before the
    // first event 2.
    self->receiveMessageFromWebSocket(task);
    // The first socket to open creates the timer and later ones share it. Once invalidateTimer has
    // reset it, the next socket to open creates a new one.
    if (!self->pingTimer_) {
      auto queue = self->options_.pingTimerQueue ? self->options_.pingTimerQueue
                                                 : platform::dispatch::Queue::main();
      auto timer = platform::dispatch::Source::timer(queue);
      // The handler owns the timer, so a strong capture in the timer's event handler would form a
      // cycle and keep both alive.
      std::weak_ptr<OVNURLSessionHandler> weak = self;
      timer->setEventHandler([weak] {
        if (auto handler = weak.lock()) {
          // A tick arrives on the timer's own queue, main by default, but sendPing asserts that it
          // runs on taskQueue_.
          handler->taskQueue_->async([handler] { handler->sendPing(); });
        }
      });
      // The interval serves as both first delay and period: with 30 seconds, ticks come 30, 60 and
      // 90 seconds after the timer was made. A socket opened at second 20 therefore gets its first
      // ping after 10 seconds.
      auto interval =
          std::chrono::duration_cast<std::chrono::nanoseconds>(self->options_.pingInterval);
      timer->setTimer(
          platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, interval),
          interval);
      timer->resume();
      self->pingTimer_ = timer;
    }
  });
}

// Asks the socket for a single message and calls itself again once that message is delivered,
// which makes a loop with one request outstanding per pass. Each way out of the loop while the
// handler lives goes through endReceiving, because a postponed closed event may be waiting there.
// Must be called on taskQueue_.
void OVNURLSessionHandler::receiveMessageFromWebSocket(
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  taskQueue_->assertCurrent();
  if (!containerOf(task.get())) {
    endReceiving(task);
    return;
  }
  // Marks the task as having a request outstanding, which didCloseWebSocket checks. The key is a
  // raw pointer; the completion below holds the task itself, so the address cannot be reused while
  // the request is pending. Inserting it again on later passes changes nothing.
  receiving_.insert(task.get());
  std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
  task->receiveMessageWithCompletionHandler(
      [weak, task](std::optional<pn::URLSessionWebSocketMessage> message,
                   std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        // The completion may run on another queue, so the sets and the container are looked at
        // only after the hop to taskQueue_.
        self->taskQueue_->async([self, task, message, error] {
          if (error || !message) {
            // The socket has failed or closed: its close and completion events follow, and
            // asking it again would only fail again.
            OrvaneLogger::websocket().log("Stopped receiving on task: %{public}@ (%{public}@)",
                                          describeTask(task),
                                          error ? error->description() : std::string("(null)"));
            self->endReceiving(task);
            return;
          }
          auto container = self->containerOf(task.get());
          if (!container) {
            self->endReceiving(task);
            return;
          }
          if (auto handler = container->webSocketHandler()) {
            // Text goes out as the third argument and binary data as the fourth, so the handler
            // can tell them apart by which one is set.
            if (message->type == pn::URLSessionWebSocketMessage::Type::String) {
              handler(2, nullptr, message->string, std::nullopt, std::nullopt);
            } else {
              handler(2, nullptr, std::nullopt, message->data, std::nullopt);
            }
          }
          // Asking for the next message only after this one was handed over keeps messages in the
          // order received.
          self->receiveMessageFromWebSocket(task);
        });
      });
}

// Clears both marks of the task. The count returned by the second erase tells whether a close was
// postponed: 0 means there is nothing to report, 1 means event 3 is due now. As the mark is gone
// afterwards, one postponed close is reported once.
void OVNURLSessionHandler::endReceiving(const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  taskQueue_->assertCurrent();
  receiving_.erase(task.get());
  if (closedWhileReceiving_.erase(task.get()) == 0) {
    return;
  }
  // The close came while messages it had received before might still be waiting: now that the
  // socket has handed over all of them, the closed event follows them.
  if (auto container = containerOf(task.get())) {
    if (auto handler = container->webSocketHandler()) {
      handler(3, nullptr, std::nullopt, std::nullopt, std::nullopt);
    }
  }
}

// Pings the current socket of each container that still has a listed task. If no listed task has a
// container, it ends the keep-alive and tells all handlers.
void OVNURLSessionHandler::sendPing() {
  taskQueue_->assertCurrent();
  // A tick queued here before the timer stopped (the last open socket ended meanwhile): the
  // keep-alive is over, and "no open socket" is not "no container".
  if (!pingTimer_) {
    return;
  }
  const auto& websocket = OrvaneLogger::websocket();
  bool anyContainer = false;
  for (const auto& task : webSocketTasks_) {
    auto container = containerOf(task.get());
    if (!container) {
      continue;
    }
    anyContainer = true;
    auto socket = container->webSocketTask();
    if (!socket) {
      continue;
    }
    std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
    std::weak_ptr<OVNURLSessionContainer> weakContainer = container;
    // A pong without an error needs no action. Both captures of owners are weak, so an unanswered
    // ping does not keep the handler or the container alive.
    socket->sendPingWithPongReceiveHandler([weak, weakContainer, socket](std::optional<Error> e) {
      if (!e) {
        return;
      }
      auto self = weak.lock();
      if (!self) {
        return;
      }
      self->taskQueue_->async([self, weakContainer, socket, e] {
        auto container = weakContainer.lock();
        if (socket->state() == pn::URLSessionTask::State::Completed || !container ||
            container->webSocketTask() != socket) {
          // The socket has closed or ended: its close or completion event reports that, once.
          return;
        }
        OrvaneLogger::websocket().log(
            "Communication error with websocket server (task: %{public}@)", describeTask(socket));
        if (auto handler = container->webSocketHandler()) {
          handler(4, nullptr, std::nullopt, std::nullopt, e);
        }
        // Stops the timer only if no task is listed any more; a failed ping by itself leaves it
        // running for the listed sockets.
        self->invalidateTimer();
      });
    });
  }
  if (!anyContainer) {
    websocket.log("No containers found. Close all terminal sessions and invalidate ping timer");
    // The calls go over a copy, so a change to webSocketHandlers_ during a callback cannot disturb
    // the loop. The task list has to be emptied before invalidateTimer runs, which otherwise
    // returns without stopping anything.
    auto handlers = webSocketHandlers_;
    webSocketTasks_.clear();
    webSocketHandlers_.clear();
    for (const auto& handler : handlers) {
      if (handler) {
        handler(3, nullptr, std::nullopt, std::nullopt, std::nullopt);
      }
    }
    invalidateTimer();
  }
}

// May be called after any change to the task list: it does nothing while a task is listed or when
// the timer is already gone. Resetting the pointer is what lets didOpenWebSocket start a new timer
// and makes a late tick in sendPing return early.
void OVNURLSessionHandler::invalidateTimer() {
  taskQueue_->assertCurrent();
  if (!webSocketTasks_.empty() || !pingTimer_) {
    return;
  }
  pingTimer_->cancel();
  pingTimer_.reset();
}

// Takes the socket out of use at once, but reports event 3 here only if no receive is outstanding.
// Otherwise the task is marked and endReceiving reports the close when the receive loop ends.
void OVNURLSessionHandler::didCloseWebSocket(
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    OrvaneLogger::websocket().log(
        "Websocket connection closed via session: %016lX for task: %{public}@", keyOf(session),
        describeTask(task));
    // The container may already hold a newer socket, which a late close of an older one must not
    // clear.
    if (container->webSocketTask() == task) {
      container->setWebSocketTask(nullptr);
    }
    std::erase(self->webSocketTasks_, task);
    if (self->receiving_.count(task.get()) != 0) {
      // Messages the socket received before the close may not have been asked for yet: the
      // closed event waits until the receiving ends, after them.
      self->closedWhileReceiving_.insert(task.get());
    } else if (auto handler = container->webSocketHandler()) {
      handler(3, nullptr, std::nullopt, std::nullopt, std::nullopt);
    }
    // The keep-alive runs only while a socket is open.
    self->invalidateTimer();
  });
}

// Ends one attempt, then either starts the next session of the chain or, when none is left,
// reports event 4 with the record and the error. Intermediate failures are logged but do not reach
// the handler as event 4.
void OVNURLSessionHandler::webSocketTaskCompleted(
    const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task, const std::optional<Error>& error) {
  taskQueue_->assertCurrent();
  const auto& websocket = OrvaneLogger::websocket();
  // The socket is gone: nothing pings it any more.
  if (container->webSocketTask() == task) {
    container->setWebSocketTask(nullptr);
  }
  std::erase(webSocketTasks_, task);
  // Has to follow the erase, because the timer is kept as long as this task is still listed.
  invalidateTimer();
  Dictionary details = container->proxyDetailsForSession(session);
  auto record = std::make_shared<OVNURLResponse>();
  record->addResultWithProxy(details, task->response(), std::nullopt, error);
  reportRelayFailure(details);
  auto next = container->nextSession(session);
  if (next) {
    websocket.log(
        "Communication via session %016lX failed for task: %{public}@, trying next "
        "session %016lX",
        keyOf(session), describeTask(task), keyOf(next));
    // The original request is used again, so the next session starts from what was first asked
    // for, not from a request altered by redirects.
    connectToWebSocketServerOn(task->originalRequest(), container, next);
    return;
  }
  websocket.log(
      "Communication via all sessions %016lX failed for task: %{public}@, failing communication",
      keyOf(session), describeTask(task));
  if (auto handler = container->webSocketHandler()) {
    handler(4, record, std::nullopt, std::nullopt, error);
  }
}

// Looks the socket up on taskQueue_, so a missing socket is reported through the completion and
// not to the caller directly. An unknown broker and a broker without an open socket give the same
// error. The completion may be empty.
void OVNURLSessionHandler::send(const std::string& message, const std::string& brokerID,
                                OVNURLBrokerSendCompletion completion) {
  auto self = shared_from_this();
  taskQueue_->async([self, message, brokerID, completion] {
    auto it = self->containers_.find(brokerID);
    auto socket = it == self->containers_.end() ? nullptr : it->second->webSocketTask();
    if (!socket) {
      OrvaneLogger::websocket().error("No open web socket for (BrokerID: %{public}@)", brokerID);
      if (completion) {
        completion(Error(kOVNURLSessionHandlerErrorDomain, kOVNURLSessionHandlerErrorNoWebSocket,
                         {{platform::foundation::NSLocalizedDescriptionKey,
                           std::string("The URL broker has no open web socket")}}));
      }
      return;
    }
    socket->sendMessage(pn::URLSessionWebSocketMessage::withString(message),
                        [completion](std::optional<Error> error) {
                          if (completion) {
                            completion(error);
                          }
                        });
  });
}
