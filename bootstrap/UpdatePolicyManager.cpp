/*
 * Obtains a device token and then the update policy from the management service, turning the
 * brokers' callbacks into calls that wait. Each fetch stores a continuation, starts a broker
 * request and awaits; the delegate callbacks take that continuation and resume it with a result or
 * an error. fetchPrereqs() runs the token fetch first, then polls until a policy with
 * subscriptions is stored. mutex_ guards the results, the continuations and the lazily made
 * brokers, and is not held across a request or a wait.
 */
#include "bootstrap/UpdatePolicyManager.h"

#include "foundation/NSArray+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Queue.h"

using platform::foundation::Value;

namespace {

// A missing key and a value that is not a string both give "", so callers cannot tell them apart.
std::string stringFor(const Value::Dictionary& dictionary, const char* key) {
  const Value* value = dictionary.find(key);
  const std::string* text = value ? value->asString() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::shared_ptr<ALCPolicyManaging> ALCPolicyManagerProvider::make(
    const std::string& endpointId, const std::string& password,
    const std::string& serverUrl) const {
  return ALCPolicyManager::init(endpointId, password, serverUrl);
}

// Waits on a block delivered through the main queue, so that queue must keep running while the
// caller waits here.
void ALCPolicyManager::defaultPause(std::chrono::nanoseconds duration) {
  auto done = platform::dispatch::Continuation<bool>::make();
  platform::dispatch::Queue::main()->after(duration, [done] { done->resume(true); });
  done->await();
}

std::shared_ptr<ALCPolicyManager> ALCPolicyManager::init(std::string endpointId,
                                                         std::string password,
                                                         std::string serverUrl, Options options) {
  return std::make_shared<ALCPolicyManager>(Key{}, std::move(endpointId), std::move(password),
                                            std::move(serverUrl), std::move(options));
}

// The brokers are copied from the options_ member, as the parameter has been moved from by then;
// options_ must therefore stay declared before them in the class.
ALCPolicyManager::ALCPolicyManager(Key, std::string endpointId, std::string password,
                                   std::string serverUrl, Options options)
    : options_(std::move(options)),
      endpointId_(std::move(endpointId)),
      password_(std::move(password)),
      serverUrl_(std::move(serverUrl)),
      tokenBroker_(options_.tokenBroker),
      yotBroker_(options_.yotBroker) {
  if (!options_.pause) options_.pause = &ALCPolicyManager::defaultPause;
}

std::shared_ptr<JWTokenBrokering> ALCPolicyManager::tokenBroker() {
  std::lock_guard lock(mutex_);
  // Made on first use and not in the constructor, where weak_from_this() would still be empty. A
  // broker supplied through the options is used as it is.
  if (!tokenBroker_) {
    tokenBroker_ = OVNYotJWTokenBroker::initWithDelegate(
        weak_from_this(),
        options_.httpHelper ? options_.httpHelper : OVNYotHttpHelper::sharedHelper());
  }
  return tokenBroker_;
}

std::shared_ptr<YOTBrokering> ALCPolicyManager::yotBroker() {
  std::lock_guard lock(mutex_);
  if (!yotBroker_) {
    yotBroker_ = OVNYotCommandBroker::initWithDelegate(
        weak_from_this(),
        options_.httpHelper ? options_.httpHelper : OVNYotHttpHelper::sharedHelper());
  }
  return yotBroker_;
}

// Taking clears the field under the lock, so one continuation is resumed at most once: a second
// callback for the same request gets null and does nothing. Callers resume after the lock is
// released.
std::shared_ptr<ALCPolicyManager::TokenPending> ALCPolicyManager::takeToken() {
  std::lock_guard lock(mutex_);
  return std::exchange(tokenFetchContinuation_, nullptr);
}

std::shared_ptr<ALCPolicyManager::PolicyPending> ALCPolicyManager::takePolicy() {
  std::lock_guard lock(mutex_);
  return std::exchange(alcPolicyFetchContinuation_, nullptr);
}

bool ALCPolicyManager::tokenRequestPending() const {
  std::lock_guard lock(mutex_);
  return tokenFetchContinuation_ != nullptr;
}

bool ALCPolicyManager::policyRequestPending() const {
  std::lock_guard lock(mutex_);
  return alcPolicyFetchContinuation_ != nullptr;
}

std::string ALCPolicyManager::jwtToken() const {
  std::lock_guard lock(mutex_);
  return jwtToken_;
}

std::string ALCPolicyManager::deviceId() const {
  std::lock_guard lock(mutex_);
  return deviceId_;
}

std::string ALCPolicyManager::tenantId() const {
  std::lock_guard lock(mutex_);
  return tenantId_;
}

ALCPolicy ALCPolicyManager::alcPolicy() const {
  std::lock_guard lock(mutex_);
  return alcPolicy_;
}

void ALCPolicyManager::fetchPrereqs() {
  // A failed token request does not throw: it gives an empty dictionary, the three fields become
  // "", and the poll still runs, since fetchAlcPolicy() sends the endpoint id and password and not
  // the token.
  const Value::Dictionary token = fetchJWToken();
  {
    std::lock_guard lock(mutex_);
    jwtToken_ = stringFor(token, "access_token");
    deviceId_ = stringFor(token, "device_id");
    tenantId_ = stringFor(token, "tenant_id");
  }
  pollForPolicy();
}

Value::Dictionary ALCPolicyManager::fetchJWToken() {
  auto pending = TokenPending::make();
  {
    std::lock_guard lock(mutex_);
    // Stored before the request starts, so that a callback arriving during request() already finds
    // it. The lock must end first, because tokenBroker() and takeToken() lock mutex_ themselves.
    tokenFetchContinuation_ = pending;
  }
  tokenBroker()->request(serverUrl_, endpointId_, password_);
  return pending->await();
}

// Returns at once if a policy with subscriptions is already stored. Otherwise each failed exchange
// is followed by a pause, the last one included: were kAttempts 3, attempts 0, 1 and 2 would each
// run and pause before noPolicyRecieved is thrown.
void ALCPolicyManager::pollForPolicy() {
  long attempt = 0;
  for (;;) {
    if (!alcPolicy().subscriptions.empty()) return;
    if (attempt >= kAttempts) throw ALCPolicyManagerError(ALCPolicyManagerError::noPolicyRecieved);
    OrvaneLogger::install().log("Polling for policy, attempt %{public}ld", attempt);
    // Success does not leave the loop here: the stored policy is seen by the check at the top of
    // the next round. Exceptions other than ALCPolicyManagerError and types derived from it end
    // the poll without a retry.
    try {
      ALCPolicy policy = fetchAlcPolicy();
      // Locked only after the fetch has returned, because the callbacks that complete the fetch
      // need mutex_.
      std::lock_guard lock(mutex_);
      alcPolicy_ = std::move(policy);
    } catch (const ALCPolicyManagerError&) {
      // An exchange without a policy: pause, then the next attempt. A pause that throws (it was
      // cancelled) ends the poll with its error.
      options_.pause(kPause);
      ++attempt;
    }
  }
}

ALCPolicy ALCPolicyManager::fetchAlcPolicy() {
  auto pending = PolicyPending::make();
  {
    std::lock_guard lock(mutex_);
    // Set before the request for the same reason as in fetchJWToken(). The await below either
    // returns the policy text or throws what a callback passed to resumeThrowing().
    alcPolicyFetchContinuation_ = pending;
  }
  yotBroker()->administrateCommands(serverUrl_, endpointId_, password_, {kAppId});
  const std::string document = pending->await();
  ALCPolicyParser parsed(platform::foundation::Data(document.begin(), document.end()));

  Value::Array features;
  for (const auto& feature : parsed.features) features.emplace_back(feature);
  const auto& log = OrvaneLogger::install();
  log.log("Features recieved from ALC policy: %{public}s",
          NSArray::singleLineDescription(features));
  log.log("Subscriptions recieved from ALC policy: %{public}s", parsed.subscriptionTag);

  ALCPolicy policy;
  // There is one entry even if the parsed tag is empty, and this non-empty list is what ends
  // pollForPolicy().
  policy.subscriptions = {ALCPolicy::Subscription{kSubscriptionId, parsed.subscriptionTag}};
  policy.features = parsed.features;
  policy.ruxLocation = parsed.ruxLocation;
  policy.cdnLocation = parsed.cdnLocation;
  policy.telemetryServer = parsed.telemetryServer.value_or("");
  policy.updateCacheDict = parsed.updateCacheDict;
  policy.fixedVersionToken = parsed.fixedVersionToken;
  return policy;
}

void ALCPolicyManager::tokenHandlerDidCompleteTokenRequest(
    OVNYotJWTokenBroker&, const std::optional<Value::Dictionary>& token) {
  // An absent token is reported like a failure, as an empty dictionary, so fetchJWToken() has a
  // single result type to handle.
  if (auto pending = takeToken()) pending->resume(token.value_or(Value::Dictionary{}));
}

void ALCPolicyManager::tokenHandlerDidFail(OVNYotJWTokenBroker&, bool) {
  if (auto pending = takeToken()) pending->resume(Value::Dictionary{});
}

void ALCPolicyManager::yotCommandDidComplete(OVNYotCommandBroker&) {
  // Reaches the waiter only if no policy or error came first: after yotCommandDidRecievePolicy()
  // has taken the continuation, completion finds null and is ignored.
  if (auto pending = takePolicy()) {
    pending->resumeThrowing(std::make_exception_ptr(ALCPolicyManagerError()));
  }
}

void ALCPolicyManager::yotCommandAdministrateCommandDidFailWithError(OVNYotCommandBroker&,
                                                                     std::int32_t code) {
  if (auto pending = takePolicy()) {
    // The bare code is wrapped in an Error with the kOVNYOTErrorDomain domain, so service failures
    // and communication failures reach the waiter as the same exception type.
    pending->resumeThrowing(std::make_exception_ptr(
        ALCPolicyExchangeError(platform::foundation::Error(kOVNYOTErrorDomain, code))));
  }
}

void ALCPolicyManager::yotCommandAdministrateCommandDidFailWithCommunicationError(
    OVNYotCommandBroker&, const platform::foundation::Error& error, bool) {
  if (auto pending = takePolicy()) {
    pending->resumeThrowing(std::make_exception_ptr(ALCPolicyExchangeError(error)));
  }
}

bool ALCPolicyManager::yotCommandDidRecievePolicy(OVNYotCommandBroker&, const std::string& policy,
                                                  const std::string&) {
  // Only the text is handed over; parsing happens in fetchAlcPolicy() on the waiting side, so a
  // parser exception does not pass through the broker's callback.
  if (auto pending = takePolicy()) pending->resume(policy);
  // Not acknowledged: the policy command stays with the management service.
  return false;
}

bool ALCPolicyManager::yotCommandDidReceiveFlags(OVNYotCommandBroker&, const Value::Dictionary&) {
  return false;
}

bool ALCPolicyManager::yotCommandDidRecieveAction(OVNYotCommandBroker&, const std::string&,
                                                  const std::string&, const std::string&) {
  return false;
}

// Answers true without using the arguments, whereas the policy, flags and action callbacks answer
// false.
bool ALCPolicyManager::yotCommandDidReceiveMigrationRequestWithConclaveURL(
    OVNYotCommandBroker&, const std::optional<std::string>&, const std::optional<std::string>&) {
  return true;
}

// Fragments are not kept: this method and updateFragmentList() drop what they are given, so
// getFragmentWithKey() answers nullopt for every key.
void ALCPolicyManager::didReceiveFragment(const Data&, const std::string&, const std::string&) {}

std::optional<OVNYotCommandDelegate::Data> ALCPolicyManager::getFragmentWithKey(
    const std::string&, const std::string&) {
  return std::nullopt;
}

void ALCPolicyManager::updateFragmentList(const std::vector<std::string>&, const std::string&) {}

void ALCPolicyManager::updateProxyUsage(const std::string&, const std::string&, std::uint64_t) {}

std::optional<platform::net::URLCredential> ALCPolicyManager::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  // Chooses the helper by the same rule as the brokers made above, so a helper given in the
  // options also supplies the authenticator. Without an authenticator no credential is returned.
  const auto helper = options_.httpHelper ? options_.httpHelper : OVNYotHttpHelper::sharedHelper();
  auto authenticator = helper->serverAuthenticator();
  if (!authenticator) return std::nullopt;
  return authenticator->verifyServerAuthForChallenge(challenge, user, password);
}
