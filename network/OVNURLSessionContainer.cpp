/*
 * Holds the ordered chain of URL sessions for a broker, each with its route configuration, and
 * decides which session a request tries after one has failed. Sessions are added in order of
 * preference; a request starts with firstSession, moves on through nextSession and ends with
 * reportSuccessForSession once a route works. The shared state is read and changed on one serial
 * queue, mostly through blocking calls. Code already running on that queue must therefore use the
 * fields directly, since a public getter would wait for itself.
 */
#include "network/OVNURLSessionContainer.h"

#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"

#include <algorithm>

namespace {

using platform::foundation::Value;

// Gives 0 for a null session, so log lines can print a session without checking it first.
unsigned long keyOf(const OVNURLSessionContainer::Session& session) {
  return session ? static_cast<unsigned long>(session->key()) : 0UL;
}

}  // namespace

OVNURLSessionContainer::OVNURLSessionContainer(
    std::shared_ptr<OVNURLBrokerConfiguration> configuration)
    : initialConfiguration_(std::move(configuration)),
      taskQueue_(
          platform::dispatch::Queue::serial("com.orvane.ovnurlsession.container.taskqueue")) {
  OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
}

OVNURLSessionContainer::~OVNURLSessionContainer() {
  // Blocks queued by addTask run first; then no other reference exists, so the fields are read
  // without the queue.
  taskQueue_->sync([] {});
  // Long-lived connections are cancelled before the sessions are invalidated, because
  // finishTasksAndInvalidate lets running tasks finish and an open socket or stream may not end by
  // itself.
  if (webSocketTask_) {
    webSocketTask_->cancelWithCloseCode(platform::net::URLSessionWebSocketCloseCodeGoingAway,
                                        std::nullopt);
  }
  for (const auto& weak : pushTasks_) {
    if (auto push = weak.lock()) {
      push->cancel();
    }
  }
  // Discarded sessions are invalidated only here, not at the moment nextSession sets them aside,
  // so other tasks still running on them can go on.
  for (const auto& session : invalidSessions_) {
    session->finishTasksAndInvalidate();
  }
  for (const auto& session : sessions_) {
    session->finishTasksAndInvalidate();
  }
}

void OVNURLSessionContainer::addSession(
    const Session& session, const std::shared_ptr<OVNURLBrokerConfiguration>& configuration) {
  taskQueue_->sync([&] {
    // The session must not be null, as its key is read here; the configuration may be null, which
    // proxyDetailsForSession reports as system settings.
    sessionConfigType_[session->key()] = configuration;
    sessions_.push_back(session);
    OrvaneLogger::session_dup().log("container::addSession(session %016lX)", keyOf(session));
    // One configuration with the flag turns the behaviour on for the whole container, and adding a
    // later session without it does not turn it off. The same holds for the smart reset below.
    if (configuration && configuration->discardIfInvalid()) {
      discardInvalidSession_ = true;
    }
    if (configuration && configuration->enableSmartReset()) {
      enableSmartReset_ = true;
    }
  });
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLSessionContainer::findConfigurationForSession(
    const Session& session) const {
  return taskQueue_->sync([&]() -> std::shared_ptr<OVNURLBrokerConfiguration> {
    if (!session) {
      return nullptr;
    }
    // A session that nextSession has discarded is no longer in the map and gives nullptr, like an
    // unknown one. Whoever needs the route of a failed session has to ask before calling
    // nextSession.
    auto it = sessionConfigType_.find(session->key());
    return it == sessionConfigType_.end() ? nullptr : it->second;
  });
}

OVNURLSessionContainer::Session OVNURLSessionContainer::firstSession() const {
  return taskQueue_->sync([&]() -> Session {
    Session first = sessions_.empty() ? nullptr : sessions_.front();
    OrvaneLogger::session_dup().log(
        "Acquired 'firstSession' on container's serial taskQueue: %016lX, index 0", keyOf(first));
    return first;
  });
}

void OVNURLSessionContainer::reset(const Session& session, bool logged) {
  std::uint64_t key = session->key();
  // The completion handler captures the key and not the session, so it does not keep the session
  // alive. Nothing here touches the task queue, which is why blocks running on that queue may call
  // this method.
  session->resetWithCompletionHandler([key, logged] {
    if (logged) {
      OrvaneLogger::session().log("Session %016lX reset", static_cast<unsigned long>(key));
    }
  });
}

OVNURLSessionContainer::Session OVNURLSessionContainer::nextSession(const Session& failed) {
  const auto& dup = OrvaneLogger::session_dup();
  dup.log("Entering nextSession() for session %016lX", keyOf(failed));
  Session next = taskQueue_->sync([&]() -> Session {
    dup.log("Executing nextSession() block on container's serial taskQueue for session %016lX",
            keyOf(failed));
    // Several requests can share one session. With discarding on and the chain [A, B, C], the
    // first failure on A returns B and leaves [B, C]; a second request failing on A no longer
    // finds it in the list. Without this check that request would be told the chain has ended;
    // instead it continues with B, the new front.
    if (std::find(invalidSessions_.begin(), invalidSessions_.end(), failed) !=
        invalidSessions_.end()) {
      Session first = sessions_.empty() ? nullptr : sessions_.front();
      dup.log(
          "Session %016lX was discarded; acquiring first session as next session: %016lX, "
          "index 0",
          keyOf(failed), keyOf(first));
      return first;
    }
    auto at = std::find(sessions_.begin(), sessions_.end(), failed);
    unsigned long n = sessions_.size();
    // True for an unknown session and for the last one: with three sessions, index 2 gives 3 >= 3
    // and ends the chain, while index 1 goes on to index 2. As the last session leaves here, it is
    // neither discarded nor reset, and discarding cannot empty the list.
    if (at == sessions_.end() || static_cast<unsigned long>(at - sessions_.begin()) + 1 >= n) {
      if (at != sessions_.end()) {
        dup.log("Current session %016lX index: %lu", keyOf(failed),
                static_cast<unsigned long>(at - sessions_.begin()));
        dup.log("Session container session count: %lu", n);
      }
      dup.log("No next session available - end of container reached");
      return nullptr;
    }
    unsigned long i = static_cast<unsigned long>(at - sessions_.begin());
    dup.log("Current session %016lX index: %lu", keyOf(failed), i);
    dup.log("Session container session count: %lu", n);
    // Copied before the erase below, which shifts the later sessions down by one and would make i
    // + 1 point at the wrong element.
    Session result = sessions_[i + 1];
    dup.log("Acquired next session in container: %016lX, index %lu", keyOf(result), i + 1);
    // Discarding takes precedence: when both flags are on, the failed session is set aside and the
    // smart reset branch is not reached.
    if (discardInvalidSession_) {
      auto configuration = sessionConfigType_[failed->key()];
      // The text has to be made before the map entry is erased. It comes from the report form, so
      // a password appears only as its placeholder.
      std::string description = configuration ? configuration->description() : "(null)";
      OrvaneLogger::session().log("Discarding invalid URL session: %{public}@", description);
      sessions_.erase(sessions_.begin() + static_cast<long>(i));
      invalidSessions_.push_back(failed);
      sessionConfigType_.erase(failed->key());
    } else if (enableSmartReset_) {
      dup.log("Last successful session = %016lX", keyOf(lastSuccessfulSession_));
      // Only a session that was the last to succeed is reset on failure. The field is not cleared,
      // so each further failure of this session, while it has a successor, resets it again until
      // another session reports success.
      if (failed == lastSuccessfulSession_) {
        dup.log("Last successful session was this failed session, %016lX - will be reset",
                keyOf(failed));
        OrvaneLogger::session().log("Resetting session %016lX due to failure", keyOf(failed));
        reset(failed, true);
      } else {
        dup.log("Last successful session was NOT this failed session, %016lX - will not be reset",
                keyOf(failed));
      }
    }
    return result;
  });
  dup.log("Exiting nextSession()");
  if (next) {
    dup.log("Next session acquired: %016lX", keyOf(next));
  }
  return next;
}

void OVNURLSessionContainer::reportSuccessForSession(const Session& session) {
  const auto& dup = OrvaneLogger::session_dup();
  dup.log("Entering reportSuccessForSession() for session %016lX", keyOf(session));
  taskQueue_->sync([&] {
    if (!enableSmartReset_) {
      return;
    }
    dup.log(
        "Executing reportSuccessForSession() block on container's serial taskQueue for "
        "session %016lX",
        keyOf(session));
    // Repeated successes on the same route stop here, so the sessions behind it are reset only
    // when the successful route changes.
    if (session == lastSuccessfulSession_) {
      dup.log("Last successful session: no change; remains session %016lX", keyOf(session));
      return;
    }
    auto at = std::find(sessions_.begin(), sessions_.end(), session);
    unsigned long n = sessions_.size();
    if (at != sessions_.end()) {
      unsigned long i = static_cast<unsigned long>(at - sessions_.begin());
      dup.log("Will reset all subsequent sessions in session container: [%lu,%lu]", i, n - 1);
      // Gives the fallbacks behind the working route a fresh start. With [A, B, C] and C
      // successful before, a success on A resets B and C; a success on C resets nothing, as no
      // session follows it.
      for (unsigned long j = i + 1; j < n; ++j) {
        dup.log("Resetting session %016lX, index %lu", keyOf(sessions_[j]), j);
        reset(sessions_[j], false);
      }
      dup.log("Subsequent sessions reset");
    }
    // Also reached when the session is not in the list; it is then remembered without any resets.
    lastSuccessfulSession_ = session;
    dup.log("New last successful session set - %016lX", keyOf(session));
  });
  dup.log("Leaving reportSuccessForSession() for session %016lX", keyOf(session));
}

void OVNURLSessionContainer::addTask(const Task& task) {
  std::weak_ptr<platform::net::URLSessionTask> weak = task;
  // The caller does not wait, yet a hasTask call made afterwards on the same thread sees the task,
  // because the serial queue runs blocks in order. The block uses a plain this pointer, which
  // holds only because the destructor drains the queue first.
  taskQueue_->async([this, weak] {
    std::erase_if(availableTasks_, [](const auto& w) { return w.expired(); });
    availableTasks_.push_back(weak);
  });
}

bool OVNURLSessionContainer::hasTask(const platform::net::URLSessionTask* task) const {
  return taskQueue_->sync([&] {
    return std::any_of(availableTasks_.begin(), availableTasks_.end(), [&](const auto& w) {
      // Locking before comparing matters: an expired entry gives null, so a new task placed at the
      // address of a dead one is not mistaken for it.
      auto held = w.lock();
      return held && held.get() == task;
    });
  });
}

Value::Dictionary OVNURLSessionContainer::proxyDetailsForSession(const Session& session) const {
  // This waits on the task queue, so the method must not be called from a block running there.
  auto configuration = findConfigurationForSession(session);
  Value::Dictionary details;
  std::uint64_t type = configuration ? configuration->proxyConfigType() : 0;
  if (configuration && (type == 2 || type == 4)) {
    std::string user = configuration->proxyUsername().value_or("(null)");
    std::string address =
        configuration->proxyHostname() + ":" + std::to_string(configuration->proxyPort());
    // Host h, port 3128 and no user name give "h:3128, username: '(null)' ", while proxyUsername
    // in the nested dictionary is then the null object, not that text.
    details.set("proxyUsageDescription", address + ", username: '" + user + "' ");
    details.set("brokerConfigType", type);
    Value::Dictionary custom;
    custom.set("proxyAddress", address);
    custom.set("proxyHost", configuration->proxyHostname());
    custom.set("proxyUsername", configuration->proxyUsername() ? Value(user) : Value());
    details.set("customProxyDetails", std::move(custom));
  } else if (!configuration || type == 0) {
    details.set("proxyUsageDescription", "Using system settings");
    details.set("brokerConfigType", static_cast<std::uint64_t>(0));
  } else {
    details.set("proxyUsageDescription", "No proxy used");
    // The fixed number 3 is reported for whatever type reaches this branch, so a type above 4 also
    // appears as 3.
    details.set("brokerConfigType", static_cast<std::uint64_t>(3));
  }
  return details;
}

std::vector<OVNURLSessionContainer::Session> OVNURLSessionContainer::sessions() const {
  // Returns a snapshot: the caller can loop over it off the queue, but sessions added or discarded
  // later do not show in it.
  return taskQueue_->sync([&] { return sessions_; });
}

std::vector<OVNURLSessionContainer::Session> OVNURLSessionContainer::invalidSessions() const {
  return taskQueue_->sync([&] { return invalidSessions_; });
}

OVNURLBrokerAuthenticationHandler OVNURLSessionContainer::authHandler() const {
  // Returns a copy, so the caller can run the handler off the queue, where it may call back into
  // the container.
  return taskQueue_->sync([&] { return authHandler_; });
}

void OVNURLSessionContainer::setAuthHandler(OVNURLBrokerAuthenticationHandler handler) {
  taskQueue_->sync([&] { authHandler_ = std::move(handler); });
}

OVNURLBrokerPushHandler OVNURLSessionContainer::connectionHandler() const {
  return taskQueue_->sync([&] { return connectionHandler_; });
}

void OVNURLSessionContainer::setConnectionHandler(OVNURLBrokerPushHandler handler) {
  taskQueue_->sync([&] { connectionHandler_ = std::move(handler); });
}

OVNURLBrokerWebSocketHandler OVNURLSessionContainer::webSocketHandler() const {
  return taskQueue_->sync([&] { return webSocketHandler_; });
}

void OVNURLSessionContainer::setWebSocketHandler(OVNURLBrokerWebSocketHandler handler) {
  taskQueue_->sync([&] { webSocketHandler_ = std::move(handler); });
}

std::shared_ptr<platform::net::URLSessionWebSocketTask> OVNURLSessionContainer::webSocketTask()
    const {
  return taskQueue_->sync([&] { return webSocketTask_; });
}

void OVNURLSessionContainer::setWebSocketTask(
    std::shared_ptr<platform::net::URLSessionWebSocketTask> task) {
  // Replaces the stored task without cancelling the previous one; the destructor closes only the
  // task stored last.
  taskQueue_->sync([&] { webSocketTask_ = std::move(task); });
}

std::vector<OVNURLSessionContainer::Task> OVNURLSessionContainer::pushTasks() const {
  return taskQueue_->sync([&] {
    std::vector<Task> live;
    for (const auto& weak : pushTasks_) {
      // The lock yields a strong pointer, so the tasks returned stay alive while the caller holds
      // the list. A completed task is left out even if something else still owns it.
      if (auto task = weak.lock();
          task && task->state() != platform::net::URLSessionTask::State::Completed) {
        live.push_back(task);
      }
    }
    return live;
  });
}

void OVNURLSessionContainer::addPushTask(const Task& task) {
  taskQueue_->sync([&] {
    // Streams that have ended (and the tasks that went with them) are forgotten.
    std::erase_if(pushTasks_, [](const auto& weak) {
      auto t = weak.lock();
      return !t || t->state() == platform::net::URLSessionTask::State::Completed;
    });
    // Stored weakly, so the container does not prolong the task's life, but the destructor can
    // still cancel it.
    pushTasks_.push_back(task);
  });
}

bool OVNURLSessionContainer::discardInvalidSession() const {
  return taskQueue_->sync([&] { return discardInvalidSession_; });
}

bool OVNURLSessionContainer::enableSmartReset() const {
  return taskQueue_->sync([&] { return enableSmartReset_; });
}

OVNURLSessionContainer::Session OVNURLSessionContainer::lastSuccessfulSession() const {
  // Empty until a success is reported with smart reset on. The session may since have left the
  // chain, because discarding does not clear this field.
  return taskQueue_->sync([&] { return lastSuccessfulSession_; });
}
