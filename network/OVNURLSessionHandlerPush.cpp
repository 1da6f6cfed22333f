// The session handler's push channel: one streaming request over the broker's route chain, with
// the chain's fall-through when a route's stream ends.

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

// Success needs a final response whose httpStatusSuccess is 1. A record without a final response
// or without that key counts as unsuccessful, so a task that ended before any answer is never
// taken for an established stream.
bool isSuccess(const std::shared_ptr<OVNURLResponse>& record) {
  auto final = record->finalResponse();
  const Value* success = final ? final->find("httpStatusSuccess") : nullptr;
  return success && success->integerValue() == 1;
}

}  // namespace

std::uint64_t OVNURLSessionHandler::sseState() {
  // The state belongs to the queue, so the read waits its turn there instead of taking a lock.
  return taskQueue_->sync([&] { return sseState_; });
}

void OVNURLSessionHandler::connectToPushServer(const pn::URLRequest& request,
                                               const std::string& brokerID,
                                               OVNURLBrokerPushHandler handler) {
  withRouteChain(brokerID, OrvaneLogger::push(), [request, handler](auto& self, auto& container) {
    // State and handler are set before the first task starts, so its events find both. State 1
    // also makes didReceiveData drop whatever comes before a successful response.
    self.sseState_ = 1;
    container->setConnectionHandler(handler);
    self.connectToPushServerOn(request, container, container->firstSession());
  });
}

// Serves the first attempt as well as each later route, which pushTaskCompleted starts through it.
void OVNURLSessionHandler::connectToPushServerOn(
    const pn::URLRequest& request, const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session) {
  auto task = newStreamTask(container, session, OrvaneLogger::push(),
                            [&] { return session->dataTaskWithRequest(request); });
  if (!task) {
    return;
  }
  // The chain must hold the task before it is resumed: the session events look up their container
  // by task and give up when none is found.
  container->addPushTask(task);
  task->resume();
}

// Decides on the queue whether the stream is established. The session holds the body back until
// the completion is called, so each path through here has to call it exactly once.
void OVNURLSessionHandler::didReceiveResponse(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
    const pn::HTTPURLResponse& response,
    std::function<void(pn::URLSessionResponseDisposition)> completion) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, response, completion] {
    auto container = self->containerOf(task.get());
    if (!container) {
      // Its broker's chain has gone: nobody would read the stream.
      OrvaneLogger::push().log("Push response for a task no container holds; cancelled");
      completion(pn::URLSessionResponseDisposition::Cancel);
      return;
    }
    auto record = std::make_shared<OVNURLResponse>();
    // A new record for this one answer, so the handler sees the route that succeeded and not the
    // attempts before it.
    record->addResultWithProxy(container->proxyDetailsForSession(session), response, std::nullopt,
                               std::nullopt);
    if (isSuccess(record)) {
      const auto& push = OrvaneLogger::push();
      push.log("Communication via session %016lX successful", keyOf(session));
      container->reportSuccessForSession(session);
      push.log("Connection with push server has been established");
      self->sseState_ = 2;
      if (auto handler = container->connectionHandler()) {
        handler(OVNURLBrokerPushEvent::Established, record, std::nullopt, std::nullopt);
      }
    }
    // Called after the handler, so Established reaches the broker before any data. An unsuccessful
    // response is allowed too: its body is dropped in didReceiveData, and the route is given up
    // when the task completes.
    completion(pn::URLSessionResponseDisposition::Allow);
  });
}

void OVNURLSessionHandler::didReceiveData(const std::shared_ptr<URLSession>& session,
                                          const std::shared_ptr<pn::URLSessionTask>& task,
                                          const Data& data) {
  if (data.empty()) {
    return;
  }
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, data] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    const auto& push = OrvaneLogger::push();
    // States 0 and 1 drop the data. State 3 passes like 2, because the state is shared by all
    // brokers: one broker's exhausted chain must not silence another broker's running stream.
    if (self->sseState_ != 2 && self->sseState_ != 3) {
      push.log("Connection not yet established. Not parsing data");
      return;
    }
    auto record = std::make_shared<OVNURLResponse>();
    // The data event carries no response, so the task's own one is used to judge the route again
    // for each chunk.
    record->addResultWithProxy(container->proxyDetailsForSession(session), task->response(),
                               std::nullopt, std::nullopt);
    if (!isSuccess(record)) {
      // The state is the channel's, not the route's: after a stream moved on, the next route's
      // unsuccessful answer is not the channel's data either. Its route fails when it ends.
      push.log("Connection not yet established. Not parsing data");
      return;
    }
    push.log("Received data via session: %016lX", keyOf(session));
    container->reportSuccessForSession(session);
    if (auto handler = container->connectionHandler()) {
      handler(OVNURLBrokerPushEvent::Data, record, data, std::nullopt);
    }
  });
}

// Push and web-socket tasks both end here, and the task's kind picks the path. A task that no
// chain holds any more is ignored, so the end of a dropped chain's stream starts no new attempt.
void OVNURLSessionHandler::didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                                const std::shared_ptr<pn::URLSessionTask>& task,
                                                const std::optional<Error>& error) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, error] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    if (task->kind() == pn::URLSessionTask::Kind::WebSocket) {
      auto socket = std::static_pointer_cast<pn::URLSessionWebSocketTask>(task);
      // A socket that has closed ends here: its completion is not a failure of the route, and
      // never a push attempt.
      if (container->webSocketTask() != socket &&
          socket->closeCode() != pn::URLSessionWebSocketCloseCodeInvalid) {
        OrvaneLogger::websocket().log("Websocket task ended after its close: %{public}@",
                                      describeTask(task));
        return;
      }
      self->webSocketTaskCompleted(container, session, socket, error);
      return;
    }
    self->pushTaskCompleted(container, session, task, error);
  });
}

// Any end of the stream moves the channel on, even one without an error. With routes A, B and C,
// the end of A opens B, the end of B opens C, and only the end of C tells the handler Exhausted.
void OVNURLSessionHandler::pushTaskCompleted(
    const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
    const std::optional<Error>& error) {
  taskQueue_->assertCurrent();
  const auto& push = OrvaneLogger::push();
  Dictionary details = container->proxyDetailsForSession(session);
  auto record = std::make_shared<OVNURLResponse>();
  // Holds this route's attempt alone, so Exhausted reports the last route and not the whole chain.
  record->addResultWithProxy(details, task->response(), std::nullopt, error);
  // Called for each ended route, before the next one is tried and with no check of the route's
  // type here.
  reportRelayFailure(details);
  auto next = container->nextSession(session);
  if (next) {
    push.log("Communication via session %{public}016lX failed, trying next session %{public}016lX",
             keyOf(session), keyOf(next));
    // The original request, not the one a redirect may have led to, so the next route starts from
    // the caller's own URL. sseState_ stays as it was; a stream that had been established remains
    // at 2 meanwhile.
    connectToPushServerOn(task->originalRequest(), container, next);
    return;
  }
  push.log("Communication via session %016lX failed, failing communication", keyOf(session));
  if (auto handler = container->connectionHandler()) {
    handler(OVNURLBrokerPushEvent::Exhausted, record, std::nullopt, error);
  }
  // Set after the handler has returned, so while it handles Exhausted the state still has its
  // earlier value.
  sseState_ = 3;
}
