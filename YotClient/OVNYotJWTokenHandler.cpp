/*
 * Keeps the endpoint's token lifecycle going: it passes the stored credentials to the token
 * broker, checks the reply, records the lifetime in the configuration daemon and runs a one-shot
 * expiry timer. A valid reply goes through setLifetime, which queues the timer's restart on the
 * main queue, and then reaches the delegate. The daemon's change notification leads to the same
 * restart, where the stored lifetime takes precedence. One mutex guards the credentials and the
 * current timer, and delegates are called without holding it.
 */
#include "YotClient/OVNYotJWTokenHandler.h"

#include "YotClient/OVNYotAuthenticationProtocol.h"
#include "foundation/OVNDispatchExtensions.h"
#include "foundation/OrvaneDiagnostics.h"
#include "ipc/OVNConfigData.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"

using platform::foundation::Value;

namespace {

constexpr const char* kConfigService = "com.orvane.configxpc";

std::mutex gTimingMutex;
OVNYotJWTokenHandler::Timing gTiming;

// The interface is built once and its holder is deliberately never freed, so it stays usable
// during static destruction at exit.
const std::shared_ptr<const platform::xpc::XPCInterface>& configInterface() {
  static const auto& interface = *new std::shared_ptr<const platform::xpc::XPCInterface>(
      platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
  return interface;
}

// False for a missing key, a value that is not a string, and an empty string.
bool hasContent(const Value::Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->asString() && !v->asString()->empty();
}

// Gives an absolute deadline counted from the call, so it must be computed right before each wait.
// With the default timing that is five seconds ahead.
platform::dispatch::Time waitBound() {
  return platform::dispatch::dispatchTime(
      platform::dispatch::DISPATCH_TIME_NOW,
      std::chrono::duration<double>(OVNYotJWTokenHandler::timing().configServiceWait));
}

}  // namespace

// Applies to waits that start afterwards; a deadline already computed keeps its old value.
void OVNYotJWTokenHandler::setTiming(Timing timing) {
  std::lock_guard lock(gTimingMutex);
  gTiming = timing;
}

OVNYotJWTokenHandler::Timing OVNYotJWTokenHandler::timing() {
  std::lock_guard lock(gTimingMutex);
  return gTiming;
}

std::shared_ptr<OVNYotJWTokenHandler> OVNYotJWTokenHandler::initWithDelegate(
    std::weak_ptr<OVNYotJWTokenHandlerDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper,
    std::shared_ptr<OVNYotClock> clock) {
  std::shared_ptr<OVNYotJWTokenHandler> handler(new OVNYotJWTokenHandler());
  handler->xpcClientHelper_ = std::make_unique<OVNXPCClientHelper>();
  handler->clock_ = clock ? std::move(clock) : OVNYotClock::system();
  // The handler owns the broker and the broker refers back weakly, which avoids an ownership
  // cycle.
  handler->tokenBroker_ = OVNYotJWTokenBroker::initWithDelegate(
      std::weak_ptr<OVNYotJWTokenDelegate>(handler), std::move(helper));
  handler->delegate_ = std::move(delegate);
  std::weak_ptr<OVNYotJWTokenHandler> weak = handler;
  // The raw handler pointer is the key under which the destructor removes the observer. The block
  // captures a weak pointer so that a late notification cannot reach a destroyed handler.
  OVNDistributedNotificationCenter::addObserver(
      handler.get(),
      [weak](const OVNDistributedNotificationCenter::Notification& note) {
        if (auto self = weak.lock()) self->handleGlobalSettingsDidChange(note);
      },
      std::string(kZelGlobalSettingsDidChangeNotification));
  return handler;
}

OVNYotJWTokenHandler::~OVNYotJWTokenHandler() {
  OVNDistributedNotificationCenter::removeObserver(this);
  if (expirationTimer_) expirationTimer_->invalidate();
}

// Credentials are replaced as a set under one lock, so request() cannot see a mixture of old and
// new. When validation fails, the previous set stays in force.
bool OVNYotJWTokenHandler::setPreferredServer(const std::optional<std::string>& server,
                                              const std::optional<std::string>& endpointId,
                                              const std::optional<std::string>& password) {
  if (!OVNYotValidateServerCredentials(server, endpointId, password)) return false;
  std::lock_guard lock(mutex_);
  server_ = server;
  endpointId_ = endpointId;
  password_ = password;
  return true;
}

// The broker reads this flag when a reply arrives, so a change also affects requests already under
// way.
void OVNYotJWTokenHandler::enableMessageTrails(bool value) {
  tokenBroker_->setPersistMsgTrails(value);
}

void OVNYotJWTokenHandler::request() {
  // Whatever the outcome: the token request goes on without the daemon too.
  xpcClientHelper_->connectAndWaitForFirstConnectionForService(kConfigService, configInterface(),
                                                               timing().configServiceWait);
  // The credentials are copied out so that the broker is called without the lock. It may report a
  // failure synchronously, and a delegate that then calls setPreferredServer would deadlock on the
  // held mutex. Unset values are passed on as empty strings.
  std::string server, endpoint, secret;
  {
    std::lock_guard lock(mutex_);
    server = server_.value_or("");
    endpoint = endpointId_.value_or("");
    secret = password_.value_or("");
  }
  tokenBroker_->request(server, endpoint, secret);
}

void OVNYotJWTokenHandler::tokenHandlerDidCompleteTokenRequest(
    OVNYotJWTokenBroker&, const std::optional<Value::Dictionary>& token) {
  const Value* expiresIn = token ? token->find("expires_in") : nullptr;
  // All three texts must be present and the lifetime must be a real number: "3600" as a string or
  // true as a boolean is refused. A reply that fails here is reported as a failure without a
  // request to reregister, although the broker counted it as completed.
  const bool valid = token && hasContent(*token, "access_token") &&
                     hasContent(*token, "device_id") && hasContent(*token, "tenant_id") &&
                     expiresIn && expiresIn->isNumber() && !expiresIn->isBoolean() &&
                     expiresIn->asDouble();
  if (!valid) {
    OrvaneDiagnostics("jwtoken", "Nil or empty jwt token info received.");
    if (auto d = delegate_.lock()) d->tokenHandlerDidFail(*this, false);
    return;
  }
  const double lifetime = *expiresIn->asDouble();
  // May block this callback thread until the daemon answers or the wait runs out; the delegate
  // gets the token only afterwards.
  setLifetime(lifetime);
  const auto expiry = clock_->now() + lifetime;
  if (auto d = delegate_.lock()) {
    d->tokenHandlerDidCompleteTokenRequest(*this, *token->find("access_token")->asString(),
                                           *token->find("device_id")->asString(),
                                           *token->find("tenant_id")->asString(), expiry);
  }
}

void OVNYotJWTokenHandler::tokenHandlerDidFail(OVNYotJWTokenBroker&, bool needsReregistration) {
  if (auto d = delegate_.lock()) d->tokenHandlerDidFail(*this, needsReregistration);
}

void OVNYotJWTokenHandler::setLifetime(double seconds) {
  OrvaneDiagnostics("jwtoken", "Set JWToken lifetime to %lf", seconds);
  // The group turns the daemon's asynchronous answer into a bounded wait. It is entered before the
  // proxy is requested, because either the error block or the reply block may leave it. Both
  // blocks share ownership, so an answer after the deadline still finds a live group.
  auto group = std::make_shared<platform::dispatch::Group>();
  dispatch_group_safe_enter(group);
  auto proxy = std::dynamic_pointer_cast<OVNConfigXPCProtocol>(
      xpcClientHelper_->remoteObjectProxyForService(kConfigService, [group](const std::string& e) {
        OrvaneDiagnostics("jwtoken xpc", "Failed to connect to ConfigD. Error: %@", e);
        dispatch_group_safe_leave(group);
      }));
  if (proxy) {
    proxy->setObjectForServiceTypeNotify(
        OVNConfigServiceTypeYot, kOVNYotJWTokenLifetimeKey,
        OVNConfigData::initWithPayload(Value(seconds)), true,
        [group](OVNConfigXPCProtocol::ErrorPtr error) {
          if (error) {
            OrvaneDiagnostics("jwtoken xpc", "Failed to set %@ in ConfigD. Error: %@",
                              std::string(kOVNYotJWTokenLifetimeKey),
                              error->localizedDescription());
          } else {
            OrvaneDiagnostics("jwtoken xpc", "Successfully set %@ in ConfigD.",
                              std::string(kOVNYotJWTokenLifetimeKey));
          }
          dispatch_group_safe_leave(group);
        });
  }
  // The outcome of the wait is not examined: a failed or late write still leads to a timer
  // restart, which can fall back on the value passed here.
  dispatch_group_safe_wait(group, waitBound());
  std::weak_ptr<OVNYotJWTokenHandler> weak = weak_from_this();
  platform::dispatch::Queue::main()->async([weak, seconds] {
    if (auto self = weak.lock()) self->resetExpirationTimerToInterval(seconds);
  });
}

double OVNYotJWTokenHandler::getLifetime() {
  // Shared and atomic because a reply may arrive after the wait has ended and write while, or
  // after, this method reads the result.
  auto result = std::make_shared<std::atomic<double>>(0.0);
  auto group = std::make_shared<platform::dispatch::Group>();
  dispatch_group_safe_enter(group);
  auto proxy = std::dynamic_pointer_cast<OVNConfigXPCProtocol>(
      xpcClientHelper_->remoteObjectProxyForService(kConfigService, [group](const std::string& e) {
        OrvaneDiagnostics("jwtoken xpc", "Failed to connect to ConfigD. Error: %@", e);
        dispatch_group_safe_leave(group);
      }));
  if (proxy) {
    proxy->objectForServiceType(OVNConfigServiceTypeYot, kOVNYotJWTokenLifetimeKey,
                                [group, result](OVNConfigXPCProtocol::Envelope envelope) {
                                  if (envelope) {
                                    auto payload = envelope->payload();
                                    auto value = payload ? payload->asDouble() : std::nullopt;
                                    // Zero, negative and NaN values fail this comparison and leave
                                    // the result at 0, which callers read as nothing stored.
                                    if (value && *value > 0) *result = *value;
                                  }
                                  dispatch_group_safe_leave(group);
                                });
  }
  dispatch_group_safe_wait(group, waitBound());
  const double lifetime = *result;
  OrvaneDiagnostics("jwtoken", "JWToken expiration lifetime is %lf", lifetime);
  return lifetime;
}

void OVNYotJWTokenHandler::resetExpirationTimerToInterval(double seconds) {
  const double stored = getLifetime();
  // The daemon's value wins: stored 1800 with an argument of 3600 gives 1800, while stored 0 with
  // 3600 gives 3600.
  const double value = stored > 0 ? stored : seconds;
  // Written as a negation so that NaN is rejected too. Returning here leaves the current timer as
  // it was.
  if (!(value > 0)) {
    OrvaneDiagnostics("jwtoken", "Invalid jwtoken lifetime.");
    return;
  }
  OrvaneDiagnostics("jwtoken",
                    "JWToken lifetime has changed to %lf. Creating a new JWToken expiration timer.",
                    value);
  // The block must know which timer it belongs to, but that timer exists only once scheduleTimer
  // has returned, so the holder is filled in afterwards. It holds the timer weakly to keep the
  // block from owning its own timer.
  auto holder = std::make_shared<std::weak_ptr<OVNYotTimer>>();
  std::weak_ptr<OVNYotJWTokenHandler> weak = weak_from_this();
  auto timer = clock_->scheduleTimer(value, false, [weak, holder] {
    if (auto self = weak.lock()) self->expirationTimerFired(holder->lock());
  });
  *holder = timer;
  std::shared_ptr<OVNYotTimer> old;
  {
    std::lock_guard lock(mutex_);
    // The swap makes the new timer current before the old one is invalidated, so a firing of the
    // old one that is already under way fails the identity check in expirationTimerFired.
    old = std::exchange(expirationTimer_, timer);
  }
  if (old) old->invalidate();
}

void OVNYotJWTokenHandler::expirationTimerFired(const std::shared_ptr<OVNYotTimer>& timer) {
  {
    std::lock_guard lock(mutex_);
    // The null test matters because expirationTimer_ may be null as well, and two null pointers
    // would compare equal. Clearing the field under the same lock lets each timer report expiry at
    // most once.
    if (!timer || timer != expirationTimer_) return;
    expirationTimer_.reset();
  }
  OrvaneDiagnostics("jwtoken", "JWToken expiration timer fired and is invalidated.");
  timer->invalidate();
  // Called with the lock released and the field already cleared, so the delegate may ask for a new
  // token from inside this callback.
  if (auto d = delegate_.lock()) d->tokenHandlerExpiredToken(*this);
}

void OVNYotJWTokenHandler::handleGlobalSettingsDidChange(
    const OVNDistributedNotificationCenter::Notification& note) {
  // Changes to other settings are ignored, as is a note that does not name the modified key.
  if (OVNDistributedNotificationCenter::userInfoString(note, kZelGlobalSettingsKeyModified) !=
      std::optional<std::string>(kOVNYotJWTokenLifetimeKey)) {
    return;
  }
  // The stored lifetime decides.
  std::weak_ptr<OVNYotJWTokenHandler> weak = weak_from_this();
  // The argument 0.0 offers no fallback: if the stored lifetime reads as 0, no new timer is made.
  // This is also the second restart after setLifetime's own write.
  platform::dispatch::Queue::main()->async([weak] {
    if (auto self = weak.lock()) self->resetExpirationTimerToInterval(0.0);
  });
}

// Returns a shared reference taken under the lock, so the timer stays valid for the caller even if
// it is replaced meanwhile.
std::shared_ptr<OVNYotTimer> OVNYotJWTokenHandler::expirationTimer() const {
  std::lock_guard lock(mutex_);
  return expirationTimer_;
}
