// The facade: construction, its fields, the owner's configuration and operations. The polling
// cycle with the handlers' callbacks, the token with its service, and the message trails are in
// OVNYotClientCycle.cpp, OVNYotClientToken.cpp and OVNYotClientTrails.cpp.

#include "YotClient/OVNYotClient.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "YotClient/OVNYotClientInternal.h"
#include "YotClient/OVNYotMessageTrails.h"
#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileDates.h"
#include "platform/foundation/URL.h"

namespace fs = std::filesystem;
using platform::foundation::Date;
using platform::foundation::Value;
namespace {

// The integer value of a number, as "%d" shows it (nothing counts as 0).
int intValue(std::optional<double> number) {
  // Converting a double outside the range of int is undefined, so NaN and infinities become 0 and
  // large values are clamped: 3e9 gives 2147483647, and 59.9 is cut to 59.
  if (!number || !std::isfinite(*number)) return 0;
  if (*number >= 2147483647.0) return 2147483647;
  if (*number <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(*number);
}

// A bounded setter's test: nothing, not a finite number, or below the bound.
bool invalid(std::optional<double> number, double bound) {
  // The bound itself is accepted: with a bound of 120, 120 passes and 119.9 is refused. NaN needs
  // its own test because every ordered comparison with it is false.
  return !number || !std::isfinite(*number) || *number < bound;
}

}  // namespace

using OVNYotClientDetail::hasContent;
using OVNYotClientDetail::kPushTag;
using OVNYotClientDetail::kYot;
using OVNYotClientDetail::triggerSeconds;

// Construction

OVNYotClient::OVNYotClient(Key, std::weak_ptr<OVNYotClientDelegate> delegate, Options options)
    : migrationNoticeDelay_(options.migrationNoticeDelay),
      delegate_(std::move(delegate)),
      clock_(options.clock ? options.clock : OVNYotClock::system()),
      helper_(options.helper ? options.helper : OVNYotHttpHelper::sharedHelper()),
      serviceHelper_(options.serviceHelper ? options.serviceHelper
                                           : OVNXPCServiceHelper::sharedHelper()),
      thrumlineSettingsFactory_(std::move(options.thrumlineSettings)),
      offerTokenService_(options.offerTokenService) {}

// Building takes two steps because the handlers need a weak reference to the client, which exists
// only once a shared pointer owns it, so the constructor cannot make them. The token service
// starts last, when the handlers and the authenticator are in place.
std::shared_ptr<OVNYotClient> OVNYotClient::initWithDelegate(
    std::weak_ptr<OVNYotClientDelegate> delegate, const std::vector<std::string>& certificatePaths,
    const std::string& revocationList, Options options) {
  // The options are copied, not moved, because their other members are read again below.
  auto client = std::make_shared<OVNYotClient>(Key{}, std::move(delegate), options);
  // The client holds its handlers, so a strong reference back from them would form a cycle and the
  // destructor would not run.
  const std::weak_ptr<OVNYotClient> self = client;
  auto& c = *client;
  c.commandHandler_ = OVNYotCommandHandler::initWithDelegate(self, c.helper_);
  c.pushCommandHandler_ = OVNYotPushCommandHandler::initWithDelegate(
      self, c.helper_, options.pushSessionHandler, options.pushConfiguration);
  c.eventHandler_ = OVNYotEventHandler::initWithDelegate(self, c.helper_, c.clock_);
  c.statusHandler_ = OVNYotStatusHandler::initWithDelegate(self, c.helper_, c.clock_);
  c.registrationHandler_ = OVNYotRegistrationHandler::initWithDelegate(
      self, c.helper_, options.registrationRetryInterval);
  c.tokenHandler_ = OVNYotJWTokenHandler::initWithDelegate(self, c.helper_, c.clock_);
  // Without a counter in the options, the broker this handler makes at first use falls back to the
  // live-query settings.
  c.dataFeedHandler_ =
      DataFeedHandler::initWithDelegate(self, c.clock_, c.helper_, options.dataFeedCounter);
  c.commandResponseHandler_ = CommandResponseHandler::initWithDelegate(self, c.helper_);
  c.updateSettingsProxy_ = options.updateSettings
                               ? options.updateSettings()
                               : ZelGlobalSettingsClient::updateSettingsClientWithDelegate(nullptr);
  c.trigger_ = OVNYotCommunicationsTrigger::init(c.clock_);
  c.serverAuthenticator_ = std::make_shared<OVNYotServerAuthenticator>();
  // The authenticator is filled before the helper receives it, so the helper does not get one
  // whose certificates and revocation list are still to be loaded.
  for (const auto& path : certificatePaths) c.loadCertificatesFromPath(path);
  c.loadRevocationListFrom(revocationList);
  c.helper_->setServerAuthenticator(c.serverAuthenticator_);
  if (c.offerTokenService_) c.startYotJWTokenXPCService();
  return client;
}

OVNYotClient::~OVNYotClient() {
  stopYotJWTokenXPCService();
  std::shared_ptr<OVNYotTimer> timer;
  {
    // The timer is moved out under the lock and invalidated after its release, so no call into the
    // timer is made while the mutex is held.
    std::lock_guard lock(mutex_);
    timer = std::move(purgeMessageTrailsTimer_);
  }
  if (timer) timer->invalidate();
}

// Fields

#define ORV_LOCKED_GETTER(Type, name) \
  Type OVNYotClient::name() const {   \
    std::lock_guard lock(mutex_);     \
    return name##_;                   \
  }
// Each getter returns a copy made under the lock, which stays valid while another thread changes
// the field. Two getters called in a row may straddle a change; code that needs matching values,
// such as isRegistered, takes the lock once and copies them together.
ORV_LOCKED_GETTER(std::shared_ptr<OVNYotComputerStatus>, computerStatus)
ORV_LOCKED_GETTER(std::shared_ptr<MigrationBroker>, migrationBroker)
ORV_LOCKED_GETTER(std::optional<std::string>, registrationEndpointId)
ORV_LOCKED_GETTER(std::optional<std::string>, registrationToken)
ORV_LOCKED_GETTER(std::optional<std::string>, serverUrl)
ORV_LOCKED_GETTER(std::optional<std::string>, endpointId)
ORV_LOCKED_GETTER(std::optional<std::string>, password)
ORV_LOCKED_GETTER(std::optional<std::string>, jwtToken)
ORV_LOCKED_GETTER(std::optional<Date>, jwtTokenTriggerDate)
ORV_LOCKED_GETTER(std::optional<std::string>, deviceId)
ORV_LOCKED_GETTER(std::optional<std::string>, tenantId)
ORV_LOCKED_GETTER(std::optional<std::vector<std::string>>, registeredAppIds)
using SupplementUrls = std::optional<std::map<std::string, std::string>>;
// The alias is needed because the comma between the map's template arguments would split the macro
// argument in two.
ORV_LOCKED_GETTER(SupplementUrls, supplementUrls)
ORV_LOCKED_GETTER(std::shared_ptr<OVNYotTimer>, purgeMessageTrailsTimer)
ORV_LOCKED_GETTER(std::optional<std::string>, pushServer)
ORV_LOCKED_GETTER(std::optional<double>, pushFallbackPollInterval)
ORV_LOCKED_GETTER(std::optional<double>, pollInterval)
ORV_LOCKED_GETTER(std::optional<double>, flagPollingInterval)
ORV_LOCKED_GETTER(Date, flagsLastFetched)
ORV_LOCKED_GETTER(std::optional<double>, pushPingTimeoutInterval)
#undef ORV_LOCKED_GETTER

std::shared_ptr<ZelGlobalSettingsProtocol> OVNYotClient::updateSettingsProxy() const {
  // Read without the lock, unlike the fields above; initWithDelegate assigns it before the client
  // is returned.
  return updateSettingsProxy_;
}

void OVNYotClient::setMigrationBroker(std::shared_ptr<MigrationBroker> broker) {
  std::lock_guard lock(mutex_);
  migrationBroker_ = std::move(broker);
}

void OVNYotClient::setFlagsLastFetched(Date date) {
  std::lock_guard lock(mutex_);
  flagsLastFetched_ = date;
}

void OVNYotClient::setComputerStatus(std::shared_ptr<OVNYotComputerStatus> status) {
  std::lock_guard lock(mutex_);
  computerStatus_ = std::move(status);
}

std::shared_ptr<ZelGlobalSettingsProtocol> OVNYotClient::thrumlineSettings() const {
  // Nothing is cached here: each call asks the factory, or the settings client class when no
  // factory was given.
  if (thrumlineSettingsFactory_) return thrumlineSettingsFactory_();
  return ZelGlobalSettingsClient::thrumlineSettingsClientWithDelegate(nullptr);
}

// Configuration

void OVNYotClient::setTheServerUrl(const std::optional<std::string>& url) {
  // A URL without content leaves the present server in place, so this setter cannot be used to
  // clear it.
  if (!hasContent(url)) {
    OrvaneDiagnostics(kYot, "Ignoring nil serverUrl");
    return;
  }
  std::optional<std::string> endpoint, secret;
  {
    std::lock_guard lock(mutex_);
    // Comparing and storing under one lock lets only one of two threads bringing the same URL go
    // on to the handlers. The early return also skips the update of registered_, so the flag stays
    // false when registerWithServer has just lowered it and names the same server.
    if (serverUrl_ == url) return;
    serverUrl_ = url;
    endpoint = endpointId_;
    secret = password_;
  }
  OrvaneDiagnostics(kYot, "Setting the preferred server: %@", *url);
  // The handlers are called with copies after the lock is released, because isRegistered and the
  // getters take the same mutex and a call back into them would otherwise deadlock.
  commandHandler_->setPreferredServer(url, endpoint, secret);
  statusHandler_->setPreferredServer(url, endpoint, secret);
  eventHandler_->setPreferredServer(url, endpoint, secret);
  tokenHandler_->setPreferredServer(url, endpoint, secret);
  pushCommandHandler_->setYotServer(url, endpoint, secret);
  dataFeedHandler_->setPreferredServerWithUrl(*url);
  // Command responses follow the server too, so that a roll-over does not leave them behind.
  commandResponseHandler_->setPreferredServerWithUrl(*url);
  // registered_ keeps the result of isRegistered for startUp and the posting methods, so it must
  // be worked out again whenever the URL, endpoint id or password changes.
  registered_ = isRegistered();
}

void OVNYotClient::setEndpointId(const std::optional<std::string>& endpoint,
                                 const std::optional<std::string>& secret) {
  std::optional<std::string> url;
  {
    std::lock_guard lock(mutex_);
    // A change of either value is enough to go on. Absent values are stored as well, so passing
    // nothing clears the credentials and the check at the end then lowers registered_.
    if (endpointId_ == endpoint && password_ == secret) return;
    endpointId_ = endpoint;
    password_ = secret;
    url = serverUrl_;
  }
  helper_->setEndpointId(endpoint);
  helper_->setPassword(secret);
  commandHandler_->setPreferredServer(url, endpoint, secret);
  pushCommandHandler_->setYotServer(url, endpoint, secret);
  statusHandler_->setPreferredServer(url, endpoint, secret);
  eventHandler_->setPreferredServer(url, endpoint, secret);
  tokenHandler_->setPreferredServer(url, endpoint, secret);
  // The endpoint id may be set before any server is known. This handler takes plain text rather
  // than an optional, so it is left alone until setTheServerUrl supplies a URL.
  if (url) commandResponseHandler_->setPreferredServerWithUrl(*url);
  registered_ = isRegistered();
}

void OVNYotClient::setTheDeviceId(const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  deviceId_ = value;
}

void OVNYotClient::setTheTenantId(const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  tenantId_ = value;
}

void OVNYotClient::setTheCustomerId(const std::optional<std::string>& customerId) {
  if (!hasContent(customerId)) {
    OrvaneDiagnostics(kYot, "Ignoring nil customer Id");
    return;
  }
  const auto held = helper_->customerId();
  // An unchanged id ends here, so neither the log nor the helper sees a repeat.
  if (held == customerId) return;
  if (!held) {
    OrvaneDiagnostics(kYot, "Setting the customer Id: %@", *customerId);
  } else {
    OrvaneDiagnostics(kYot, "Changing customer Id from %@ to %@", *held, *customerId);
  }
  helper_->setCustomerId(customerId);
}

void OVNYotClient::setTheRegToken(const std::optional<std::string>& regToken) {
  if (!hasContent(regToken)) {
    OrvaneDiagnostics(kYot, "Ignoring nil regToken");
    return;
  }
  const auto held = helper_->regToken();
  if (held == regToken) return;
  // The tokens themselves are never written.
  const std::string mask = "<password>";
  if (!hasContent(held)) {
    OrvaneDiagnostics(kYot, "Setting the regToken: %@", mask);
  } else {
    OrvaneDiagnostics(kYot, "Changing regToken from %@ to %@", mask, mask);
  }
  helper_->setRegToken(regToken);
}

void OVNYotClient::setTheSupplementUrls(
    const std::optional<std::map<std::string, std::string>>& urls) {
  if (!urls || urls->empty()) {
    OrvaneDiagnostics(kYot, "Ignoring nil supplementUrls");
    return;
  }
  std::string text = "{";
  for (const auto& [region, url] : *urls) {
    // The text starts as "{" with length 1, so a greater length means an entry is already there
    // and a comma is due. Two entries come out as "{ a = x, b = y }", in key order because the map
    // is sorted.
    text += (text.size() > 1 ? ", " : " ") + region + " = " + url;
  }
  text += " }";
  OrvaneDiagnostics(kYot, "Set the supplement Urls to %@", text);
  std::lock_guard lock(mutex_);
  supplementUrls_ = urls;
}

void OVNYotClient::setTheVersion(const std::optional<std::string>& version) {
  if (!hasContent(version)) {
    OrvaneDiagnostics(kYot, "Ignoring nil version");
    return;
  }
  OrvaneDiagnostics(kYot, "Setting the version: %@", *version);
  helper_->setVersion(version);
}

void OVNYotClient::setMaxBackoffTime(std::optional<double> seconds) {
  // The whole number serves the log lines only; the trigger is given the result of triggerSeconds.
  const int value = intValue(seconds);
  // Anything under 120 seconds is refused and the trigger keeps the maximum it had.
  if (invalid(seconds, 120)) {
    OrvaneDiagnostics(kYot, "Ignoring invalid maximum backoff value: %d.", value);
    return;
  }
  OrvaneDiagnostics(kYot, "Setting the maximum backoff: %ds", value);
  trigger_->setMaxBackoffTime(*triggerSeconds(seconds));
}

void OVNYotClient::setCooldownTime(std::optional<double> seconds) {
  const int value = intValue(seconds);
  if (invalid(seconds, 60)) {
    OrvaneDiagnostics(kYot, "Ignoring invalid cooldown value: %d.", value);
    return;
  }
  OrvaneDiagnostics(kYot, "Setting the cooldown time: %ds", value);
  // The dereference relies on the check above having turned away absent and non-finite values.
  trigger_->setCooldownTime(*triggerSeconds(seconds));
}

void OVNYotClient::setThePolicyPollingInterval(std::optional<double> seconds) {
  const int value = intValue(seconds);
  if (invalid(seconds, 5)) {
    OrvaneDiagnostics(kYot, "Ignoring invalid interval value: %d.", value);
    return;
  }
  OrvaneDiagnostics(kYot, "Setting the polling interval: %ds", value);
  {
    // The interval is kept as well as passed on, because resetPushConnection reads it to bring the
    // trigger back to normal polling. The lock ends before the trigger is called.
    std::lock_guard lock(mutex_);
    pollInterval_ = seconds;
  }
  trigger_->resetIntervalTo(*triggerSeconds(seconds));
}

void OVNYotClient::setTheFlagPollingInterval(std::optional<double> seconds) {
  if (invalid(seconds, 5)) {
    OrvaneDiagnostics(kYot, "Ignoring invalid flag polling interval value: %d.", intValue(seconds));
    return;
  }
  // This interval is only stored; unlike the policy interval, it does not reset the trigger.
  std::lock_guard lock(mutex_);
  flagPollingInterval_ = seconds;
}

void OVNYotClient::setThePollingIntervals(std::optional<double> policyPolling,
                                          std::optional<double> flagPolling) {
  // Each value is checked on its own, so a refused policy interval does not keep a valid flag
  // interval from being set.
  setThePolicyPollingInterval(policyPolling);
  setTheFlagPollingInterval(flagPolling);
}

void OVNYotClient::setStatusMessageLifetime(std::optional<double> minutes) {
  if (invalid(minutes, 5)) {
    OrvaneDiagnostics(kYot, "Ignoring invalid lifetime value: %d.", intValue(minutes));
    return;
  }
  const auto value = *triggerSeconds(minutes);
  OrvaneDiagnostics(kYot, "Set status message lifetime to %lu", static_cast<unsigned long>(value));
  statusHandler_->setStatusMessageLifetime(value);
}

void OVNYotClient::enableStatusMessageCacheTrails(bool enabled) {
  OrvaneDiagnostics(kYot, "Status Message Cache trails are %@",
                    std::string(enabled ? "enabled" : "disabled"));
  statusHandler_->enableStatusMessageCacheTrails(enabled);
}

void OVNYotClient::registerAppIds(const std::optional<std::vector<std::string>>& appIds) {
  std::lock_guard lock(mutex_);
  // An absent list is stored too, and requestCommandsFromAppId then refuses every app id.
  registeredAppIds_ = appIds;
}

void OVNYotClient::setPushServer(const std::optional<std::string>& server,
                                 std::optional<double> timeout,
                                 std::optional<double> fallbackPollInterval) {
  // All three values are required: a server given without a timeout or a fallback interval counts
  // as removing the configuration.
  if (hasContent(server) && timeout && fallbackPollInterval) {
    {
      std::lock_guard lock(mutex_);
      pushServer_ = server;
      pushFallbackPollInterval_ = fallbackPollInterval;
      pushPingTimeoutInterval_ = timeout;
    }
    // The flag is raised only after the three values have been stored together under the lock.
    hasPushConfiguration_ = true;
    OrvaneDiagnostics(kPushTag, "Set the push server configurations to:");
    OrvaneDiagnostics(kPushTag, "server: %@ ; timeout interval: %d and polling interval: %d",
                      *server, intValue(timeout), intValue(fallbackPollInterval));
  } else {
    // The three fields keep their last values, so this flag alone tells that the configuration is
    // gone.
    hasPushConfiguration_ = false;
    OrvaneDiagnostics(kPushTag, "Push server configuration has been removed.");
  }
  // Needed on both branches, since a live connection still belongs to the earlier configuration.
  // Without a connection the call does nothing.
  resetPushConnection();
}

// Operations

void OVNYotClient::registerWithServer(const std::optional<std::string>& server,
                                      const std::optional<std::string>& endpoint,
                                      const std::optional<std::string>& token,
                                      std::shared_ptr<OVNYotComputerStatus> status) {
  // Both flags are lowered first, so that startUp and the posting methods refuse work while the
  // new registration is under way.
  registered_ = false;
  started_ = false;
  {
    std::lock_guard lock(mutex_);
    registrationEndpointId_ = endpoint;
    registrationToken_ = token;
    computerStatus_ = std::move(status);
  }
  // If the server is absent or empty, the earlier URL stays and registration is still attempted.
  // The token and status are stored before this point, ahead of performRegistration.
  setTheServerUrl(server);
  performRegistration(needsReregistering_);
}

// Judges the stored values alone and asks no server. It can therefore be true while registered_ is
// false, for instance after authorisationFailure, which lowers the flag but keeps the credentials.
bool OVNYotClient::isRegistered() const {
  std::optional<std::string> url, endpoint, secret;
  {
    // The three are copied under one lock so that a URL is not judged beside credentials from
    // another moment; the parsing then runs unlocked.
    std::lock_guard lock(mutex_);
    url = serverUrl_;
    endpoint = endpointId_;
    secret = password_;
  }
  if (NSString::isNilOrWhiteSpace(url) || NSString::isNilOrWhiteSpace(endpoint) ||
      NSString::isNilOrWhiteSpace(secret)) {
    return false;
  }
  // A request the URL loading system can handle: http or https with a host.
  const auto parsed = platform::foundation::URL::URLWithString(*url);
  // A URL with another scheme, or with none, is refused even when both credentials are present.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return false;
  return parsed->host() && !parsed->host()->empty();
}

bool OVNYotClient::startUp() {
  if (started_) return true;
  if (registered_) {
    // Two owners' threads starting at once start the trigger and the events once.
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) return true;
    // The trigger can still be running from an earlier start, because registerWithServer lowers
    // started_ without stopping it. In that case only the flag is raised again and the events are
    // not started twice.
    if (!trigger_->started()) {
      // Event handling and the idle phase are set up before the trigger starts, because the
      // trigger calls back into triggerHandler, which runs the worker at once.
      eventHandler_->startHandlingEvents();
      phase_ = OVNYotPhaseIdle;
      trigger_->startWithDelegate(weak_from_this());
    }
  } else {
    OrvaneDiagnostics("registration", "Registration incomplete, cannot start yet");
  }
  // False here means registration is incomplete; the owner can call again once it is done.
  return started_;
}

bool OVNYotClient::postEvent(const std::optional<std::string>& event, const std::string& appId) {
  if (event && registered_) {
    eventHandler_->sendEvent(*event, appId);
    return true;
  }
  // The missing event is named first, so when registration is incomplete as well, only the nil
  // event is logged.
  if (!event) {
    OrvaneDiagnostics("events", "Nil event, cannot post event for appId: %@", appId);
  } else {
    OrvaneDiagnostics("events", "Registration incomplete, cannot post event for appId: %@", appId);
  }
  return false;
}

bool OVNYotClient::postStatus(const std::optional<std::string>& status, const std::string& appId) {
  if (registered_) {
    // An absent status is passed on to the handler, whereas postEvent turns an absent event away.
    statusHandler_->sendStatus(status, appId);
    return true;
  }
  OrvaneDiagnostics("status", "Registration incomplete, cannot post status for appId: %@", appId);
  return false;
}

bool OVNYotClient::requestCommandsFromAppId(const std::optional<std::string>& appId) {
  if (!appId) {
    OrvaneDiagnostics("commands", "Cannot request commands from nil AppId");
    return false;
  }
  const auto appIds = registeredAppIds();
  // The list is a copy, so it cannot change between this search and the poll below. With no list
  // registered, no app id is known.
  const bool known = appIds && std::find(appIds->begin(), appIds->end(), *appId) != appIds->end();
  if (registered_ && known) {
    OrvaneDiagnostics("commands", "%@ requested commands, polling immediately", *appId);
    // One app's request polls for the whole registered list, not just for the app that asked.
    commandHandler_->handleCommandsForAppIds(*appIds);
    return true;
  }
  // Reached when registration is incomplete and also when the app id is not in the registered
  // list.
  OrvaneDiagnostics("commands", "Registration incomplete, cannot request commands: %@", *appId);
  return false;
}

void OVNYotClient::clearStatusCache() { statusHandler_->clearStatusCache(); }

void OVNYotClient::deserializeStatusCache(const std::optional<Dictionary>& cache) {
  statusHandler_->deserializeStatusCache(cache);
}

void OVNYotClient::purgeEvents() { eventHandler_->purgeEvents(); }

void OVNYotClient::resetPushConnection() {
  // Testing and clearing in one atomic step means that of two callers at once only one
  // disconnects, and a call without a connection has no effect.
  if (!connectedToPushServer_.exchange(false)) return;
  OrvaneDiagnostics(kPushTag, "Reset push connection.");
  pushCommandHandler_->disconnectFromPushServer();
  // Polling returns to the policy interval. If none has been set, the trigger keeps the interval
  // it has.
  if (const auto seconds = triggerSeconds(pollInterval())) trigger_->resetIntervalTo(*seconds);
  // The phase must be set before the worker is called, so that the worker starts from it. The
  // direct call saves waiting for the trigger's next turn.
  phase_ = OVNYotPhasePushDone;
  triggerWorker();
}

void OVNYotClient::loadCertificatesFromPath(const std::string& folder) {
  serverAuthenticator_->loadCertificates(folder);
}

void OVNYotClient::loadRevocationListFrom(const std::string& path) {
  serverAuthenticator_->loadRevocationList(path);
}

std::optional<platform::net::URLCredential> OVNYotClient::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& secret) {
  // This is the same authenticator the helper was given, so challenges that handlers pass to the
  // client and those the helper answers are judged by the same certificates and revocation list.
  return serverAuthenticator_->verifyServerAuthForChallenge(challenge, user, secret);
}

void OVNYotClient::authorisationFailure() {
  // The flag falls before the delegate is told, so a post made from inside the callback is already
  // refused. It rises again in the setters above only when a URL, endpoint id or password
  // different from the stored one arrives.
  registered_ = false;
  if (auto d = delegate()) d->authorisationFailed(*this);
}

void OVNYotClient::triggerHandler(OVNYotCommunicationsTrigger& trigger) {
  (void)trigger;
  // The client has a single trigger, so the argument carries nothing it needs; each firing simply
  // runs the worker.
  triggerWorker();
}
