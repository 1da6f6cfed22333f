/*
 * Obtains an endpoint id and password by posting a computer-status document to a server's
 * /register path, and repeats a failed first attempt after a pause. The handler stores the server,
 * credentials and document, then hands copies to its broker, which runs one exchange at a time.
 * The broker turns the reply into a state, goes back to idle and calls the handler, which updates
 * its retry state before telling the owner's delegate. Each class guards its strings and buffers
 * with its own mutex and releases it before calling the other or a delegate, because a callback
 * can lead straight back into the same object.
 */
#include "YotClient/OVNYotRegistration.h"

#include "YotClient/OVNYotMessageTrails.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/dispatch/Time.h"

using platform::foundation::Data;

OVNYotRegistrationBroker::OVNYotRegistrationBroker(std::weak_ptr<OVNYotRegisterDelegate> delegate,
                                                   std::shared_ptr<OVNYotHttpHelper> helper)
    : delegate_(std::move(delegate)), helper_(std::move(helper)) {}

void OVNYotRegistrationBroker::registerWithServer(const std::string& server,
                                                  const std::string& endpointId,
                                                  const std::string& password,
                                                  const std::string& status) {
  std::int32_t idle = Idle;
  // Claims the broker in one atomic step: of two threads calling together, one changes Idle (0) to
  // Registering (1) and goes on, while the other finds 1 and returns without any delegate call.
  if (!currentState_.compare_exchange_strong(idle, Registering)) return;
  {
    std::lock_guard lock(mutex_);
    endpointId_ = endpointId;
    password_ = password;
  }
  auto request = helper_->makeRequest(server, "/register", "POST", endpointId, password);
  if (!request) {
    // Only TLS is pinned: anything else fails as a transport error, before any credential.
    OrvaneDiagnostics("registration proxy error",
                      "Broker encountered connection error: %@ | proxy: %@",
                      std::string("the server address is not an https URL"), std::string());
    currentState_ = Failed;
    // On this path the delegate is called before registerWithServer returns, so a caller must not
    // hold a lock that its failure callback also takes.
    fail(false);
    return;
  }
  request->httpBody = Data(status.begin(), status.end());
  if (persistMsgTrails_) OVNYotMessageTrails().persistMessage(*request->httpBody, "registration");
  dataRequest(*request);
}

void OVNYotRegistrationBroker::dataRequest(const platform::net::URLRequest& request) {
  // The completion holds the broker weakly, so a pending request does not keep it alive; if the
  // broker is gone when the reply comes, the reply is dropped and nobody is told. weak_from_this
  // needs a broker owned by a shared_ptr: otherwise the pointer is empty and each reply would be
  // dropped.
  std::weak_ptr<OVNYotRegistrationBroker> weak = weak_from_this();
  helper_->sessionBroker()->dataWithRequest(
      request, [weak](std::shared_ptr<OVNURLResponse> response, std::optional<Data> body) {
        auto self = weak.lock();
        if (!self) return;
        OVNYotReply reply =
            self->helper_->readReply(response, "Registration broker: set-cookie header found = %@");
        // A reply from the server first sets the state and leaves the ending to
        // finishedWithProxyInfo, which switches on it. If the server was not reached there is no
        // state to interpret, so fail is called directly.
        if (reply.reachedServer) {
          // Readable through httpStatus() only until setIdleState puts it back to 0, which happens
          // before the delegate is called.
          self->httpStatus_ = static_cast<std::int32_t>(reply.status);
          if (!reply.error) {
            if (!OVNYotHttpStatus::isSuccess(static_cast<std::int32_t>(reply.status))) {
              // The session is reset before the delegate hears of the failure, so an exchange
              // started from the callback begins after the reset.
              self->helper_->resetSession();
              self->currentState_ = Failed;
            } else if (body) {
              self->currentState_ = ReplyReceived;
              std::lock_guard lock(self->mutex_);
              // Appending gives exactly this body, because setIdleState emptied the buffer at the
              // end of the previous exchange.
              self->currentData_.insert(self->currentData_.end(), body->begin(), body->end());
            }
          } else {
            OrvaneDiagnostics("registration proxy error",
                              "Broker encountered connection error: %@ | proxy: %@",
                              reply.error->localizedDescription(), reply.proxyText);
            self->helper_->resetSession();
            self->currentState_ = Failed;
          }
          self->finishedWithProxyInfo(reply.proxyText, reply.needsReregistration);
        } else {
          self->helper_->resetSession();
          self->currentState_ = Failed;
          self->fail(reply.needsReregistration);
          OrvaneDiagnostics(
              "registration proxy error", "Broker encountered connection error: %@ | proxy: %@",
              reply.error ? reply.error->localizedDescription() : std::string(), reply.proxyText);
        }
        OrvaneDiagnostics("registration proxy", "Proxy Usage description: %@",
                          reply.compactDescription);
      });
}

// Ends the exchange as a failure. The error code is fixed at 1, since the handler ignores 0 as no
// error. A delegate that no longer exists is skipped, but the broker still becomes idle.
void OVNYotRegistrationBroker::fail(bool needsReregistration) {
  // Idle before the delegate hears of it, so that it may start the next exchange at once.
  setIdleState();
  if (auto delegate = delegate_.lock())
    delegate->registrarDidFailWithError(*this, 1, needsReregistration);
}

// Ends an exchange that reached the server, by the state dataRequest left: Failed reports the
// failure, ReplyReceived tries to read credentials from the body, and a state still at Registering
// falls to the default case. Each path goes through setIdleState once and makes at most one
// delegate call.
void OVNYotRegistrationBroker::finishedWithProxyInfo(const std::string& proxy,
                                                     bool needsReregistration) {
  // A case that logs is a block of its own: Clang 14 otherwise destroys the tag it makes for
  // the log at the end of the switch, on every path, also for cases that never ran
  // (docs/ci-budget.md, "What Clang's sanitizers found").
  switch (currentState_) {
    case Failed: {
      OrvaneDiagnostics("registration error", "Broker failed to register");
      fail(needsReregistration);
      return;
    }
    case ReplyReceived: {
      Data data;
      {
        std::lock_guard lock(mutex_);
        // Works on a copy so that parsing and the delegate call run without the mutex, which
        // setIdleState takes again further down.
        data = currentData_;
      }
      auto credentials = OVNYotAuthentication::credentialsFromData(data);
      if (credentials) {
        OrvaneDiagnostics("registration", "Broker received credentials");
        // Registered lasts only until setIdleState below; by the time the delegate is called,
        // currentState() gives Idle again.
        currentState_ = Registered;
        OrvaneDiagnostics("registration proxy",
                          "Registration completed successfully proxying via: %@", proxy);
        setIdleState();
        if (auto delegate = delegate_.lock()) {
          delegate->registrarDidCompleteWithEndpointId(*this, credentials->first,
                                                       credentials->second);
        }
      } else {
        OrvaneDiagnostics("registration error", "Broker received invalid credentials");
        currentState_ = Failed;
        fail(needsReregistration);
      }
      return;
    }
    default: {
      // A success status that brought no body at all: without credentials there is nothing to
      // register with, so it is a failure, never a silence the owner would wait on for ever.
      OrvaneDiagnostics("registration error", "Broker encountered unexpected state");
      currentState_ = Failed;
      fail(needsReregistration);
    }
  }
}

// Idle is stored last because it opens the gate in registerWithServer: if it came first, another
// thread could start an exchange whose state and data the clean-up here would then wipe.
void OVNYotRegistrationBroker::setIdleState() {
  OrvaneDiagnostics("registration", "Broker now idle");
  {
    std::lock_guard lock(mutex_);
    currentData_.clear();
  }
  httpStatus_ = 0;
  currentState_ = Idle;
}

// Builds the handler in two steps: the broker needs a weak pointer to the handler, which exists
// only once a shared_ptr owns it. The handler owns the broker and the broker refers back weakly,
// so the two do not keep each other alive.
std::shared_ptr<OVNYotRegistrationHandler> OVNYotRegistrationHandler::initWithDelegate(
    std::weak_ptr<OVNYotRegistrationHandlerDelegate> delegate,
    std::shared_ptr<OVNYotHttpHelper> helper, RetryInterval retryInterval) {
  std::shared_ptr<OVNYotRegistrationHandler> handler(new OVNYotRegistrationHandler());
  handler->delegate_ = std::move(delegate);
  // An empty function selects the default, which turns whole seconds into milliseconds: 30 becomes
  // 30000 ms.
  handler->retryInterval_ = retryInterval ? std::move(retryInterval) : [](std::uint64_t n) {
    return std::chrono::milliseconds(OVNYotUtils::retryIntervalSeconds(n) * 1000);
  };
  handler->registrar_ = std::make_shared<OVNYotRegistrationBroker>(
      std::weak_ptr<OVNYotRegisterDelegate>(handler), std::move(helper));
  return handler;
}

// True means that a document existed and the values were stored, not that the server accepted them
// or that anything was sent: a broker still busy ignores the call. The outcome comes through the
// delegate, and later retries use the values stored here.
bool OVNYotRegistrationHandler::registerWithServer(const std::string& server,
                                                   const std::string& endpointId,
                                                   const std::string& password,
                                                   const OVNYotComputerStatus& status) {
  auto document = status.computerStatus();
  if (!document) return false;
  {
    std::lock_guard lock(mutex_);
    server_ = server;
    endpointId_ = endpointId;
    password_ = password;
    computerStatus_ = document;
  }
  registerEndpoint();
  return true;
}

void OVNYotRegistrationHandler::registerEndpoint() {
  std::string server, endpoint, password, status;
  {
    // The four values are copied in one locked step, so they belong to the same registerWithServer
    // call. The lock must end before the broker is called: an unusable server address fails at
    // once, and registrarDidFailWithError then locks this same non-recursive mutex on the same
    // thread.
    std::lock_guard lock(mutex_);
    server = server_;
    endpoint = endpointId_;
    password = password_;
    status = computerStatus_.value_or("");
  }
  if (status.empty()) {
    // A success dropped the document (or none was ever given): an empty computer status would
    // only be refused, and its failure would reach the owner after the success.
    OrvaneDiagnostics("registration error", "No computer status to register with; nothing sent");
    return;
  }
  registrar_->registerWithServer(server, endpoint, password, status);
}

void OVNYotRegistrationHandler::enableMessageTrails(bool enabled) {
  registrar_->setPersistMsgTrails(enabled);
}

bool OVNYotRegistrationHandler::retryPending() const {
  std::lock_guard lock(mutex_);
  return retryTimer_ != nullptr;
}

// The new id and password go to the delegate and are not stored here; endpointId_ and password_
// keep what the owner last supplied.
void OVNYotRegistrationHandler::registrarDidCompleteWithEndpointId(OVNYotRegistrationBroker&,
                                                                   const std::string& endpointId,
                                                                   const std::string& password) {
  retryCount_ = 0;
  {
    // A retry still pending from an earlier failure has nothing left to do.
    std::lock_guard lock(mutex_);
    // Without the document, registerEndpoint sends nothing until registerWithServer supplies a new
    // one.
    computerStatus_.reset();
    if (retryTimer_) retryTimer_->cancel();
    retryTimer_.reset();
  }
  if (auto delegate = delegate_.lock()) {
    delegate->registrationHandlerDidCompleteWithEndpointId(*this, endpointId, password);
  }
}

void OVNYotRegistrationHandler::registrarDidFailWithError(OVNYotRegistrationBroker&,
                                                          std::int32_t error,
                                                          bool needsReregistration) {
  if (error == 0) return;
  // The delegate hears the count before it rises. The retry is armed first, so that the
  // delegate sees it pending.
  const std::uint32_t reported = retryCount_;
  bool firstRegistration = false;
  {
    std::lock_guard lock(mutex_);
    // An empty password marks a first registration, the one case retried here. With a password,
    // the failure is reported, no timer is armed and the count stays as it is.
    firstRegistration = password_.empty();
  }
  // Starting from 0, the first failure arms retry 1 and reports 0; the second arms retry 2 and
  // reports 1. The mutex is already released here, as scheduleRetry takes it.
  if (firstRegistration) scheduleRetry(++retryCount_);
  if (auto delegate = delegate_.lock()) {
    delegate->registrationHandlerDidFail(*this, reported, needsReregistration);
  }
}

void OVNYotRegistrationHandler::scheduleRetry(std::uint32_t count) {
  const auto pause = retryInterval_(count);
  auto timer = platform::dispatch::Source::timer(platform::dispatch::Queue::main());
  std::weak_ptr<OVNYotRegistrationHandler> weak = weak_from_this();
  // The timer holds its own event handler, so capturing the timer strongly would make it keep
  // itself alive. The handler object is captured weakly too, so a waiting retry does not prolong
  // its life.
  std::weak_ptr<platform::dispatch::Source> weakTimer = timer;
  timer->setEventHandler([weak, weakTimer] {
    auto self = weak.lock();
    auto fired = weakTimer.lock();
    if (self && fired) self->timerAction(fired);
  });
  timer->setTimer(platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, pause),
                  std::chrono::nanoseconds::zero());
  {
    // The new timer replaces any earlier one, so at most one retry is pending. It is stored before
    // resume because timerAction accepts only the timer in retryTimer_; one that fired before
    // being stored would be ignored and the retry lost.
    std::lock_guard lock(mutex_);
    if (retryTimer_) retryTimer_->cancel();
    retryTimer_ = timer;
  }
  timer->resume();
  // The cast drops fractions in the log only: a pause of 1500 ms is logged as 1 second but still
  // lasts 1500 ms.
  OrvaneDiagnostics(
      "registration", "error registering endpoint. Retrying in %d seconds.",
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
}

void OVNYotRegistrationHandler::timerAction(
    const std::shared_ptr<platform::dispatch::Source>& timer) {
  {
    std::lock_guard lock(mutex_);
    // A cancelled or replaced timer may already have its event under way. Comparing identity stops
    // it from sending a second request or clearing the timer that took its place.
    if (timer != retryTimer_) return;
    retryTimer_->cancel();
    retryTimer_.reset();
  }
  // Called after the lock ends, since registerEndpoint takes it again. The old timer is already
  // cleared, so a failure during this call can arm the next one.
  registerEndpoint();
}
