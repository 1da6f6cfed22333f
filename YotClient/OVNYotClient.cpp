#include "YotClient/OVNYotClient.h"

#include <cmath>
#include <filesystem>
#include <system_error>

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

constexpr const char* kYot = "yot";
constexpr const char* kPushTag = "yot push";
constexpr const char* kTrailsTag = "trails";

// The integer value of a number, as "%d" shows it (nothing counts as 0).
int intValue(std::optional<double> number) {
  if (!number || !std::isfinite(*number)) return 0;
  if (*number >= 2147483647.0) return 2147483647;
  if (*number <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(*number);
}

// Seconds for the trigger: nothing for a missing, non-finite or non-positive value.
std::optional<std::uint64_t> triggerSeconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 1) return std::nullopt;
  if (*seconds >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*seconds);
}

// A bounded setter's test: nothing, not a finite number, or below the bound.
bool invalid(std::optional<double> number, double bound) {
  return !number || !std::isfinite(*number) || *number < bound;
}

bool hasContent(const std::optional<std::string>& text) { return text && !text->empty(); }

// Hands the facade's token service calls on while the facade lives: the service helper keeps its
// handler object, and must not keep the facade alive.
class TokenServiceForwarder : public OVNYotJWTokenXPCProtocol {
 public:
  explicit TokenServiceForwarder(std::weak_ptr<OVNYotClient> client) : client_(std::move(client)) {}
  void requestJWToken(platform::xpc::Reply<std::optional<Value>> reply) override {
    if (auto client = client_.lock()) {
      client->requestJWToken(std::move(reply));
    } else if (reply) {
      reply(std::nullopt);
    }
  }
  void requestJWTokenRefresh(platform::xpc::Reply<> reply) override {
    if (auto client = client_.lock()) {
      client->requestJWTokenRefresh(std::move(reply));
    } else if (reply) {
      reply();
    }
  }

 private:
  std::weak_ptr<OVNYotClient> client_;
};

}  // namespace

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

std::shared_ptr<OVNYotClient> OVNYotClient::initWithDelegate(
    std::weak_ptr<OVNYotClientDelegate> delegate, const std::vector<std::string>& certificatePaths,
    const std::string& revocationList, Options options) {
  auto client = std::make_shared<OVNYotClient>(Key{}, std::move(delegate), options);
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
  c.dataFeedHandler_ =
      DataFeedHandler::initWithDelegate(self, c.clock_, c.helper_, options.dataFeedCounter);
  c.commandResponseHandler_ = CommandResponseHandler::initWithDelegate(self, c.helper_);
  c.updateSettingsProxy_ = options.updateSettings
                               ? options.updateSettings()
                               : ZelGlobalSettingsClient::updateSettingsClientWithDelegate(nullptr);
  c.trigger_ = OVNYotCommunicationsTrigger::init(c.clock_);
  c.serverAuthenticator_ = std::make_shared<OVNYotServerAuthenticator>();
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
  if (thrumlineSettingsFactory_) return thrumlineSettingsFactory_();
  return ZelGlobalSettingsClient::thrumlineSettingsClientWithDelegate(nullptr);
}

// Configuration

void OVNYotClient::setTheServerUrl(const std::optional<std::string>& url) {
  if (!hasContent(url)) {
    OrvaneDiagnostics(kYot, "Ignoring nil serverUrl");
    return;
  }
  std::optional<std::string> endpoint, secret;
  {
    std::lock_guard lock(mutex_);
    if (serverUrl_ == url) return;
    serverUrl_ = url;
    endpoint = endpointId_;
    secret = password_;
  }
  OrvaneDiagnostics(kYot, "Setting the preferred server: %@", *url);
  commandHandler_->setPreferredServer(url, endpoint, secret);
  statusHandler_->setPreferredServer(url, endpoint, secret);
  eventHandler_->setPreferredServer(url, endpoint, secret);
  tokenHandler_->setPreferredServer(url, endpoint, secret);
  pushCommandHandler_->setYotServer(url, endpoint, secret);
  dataFeedHandler_->setPreferredServerWithUrl(*url);
  // Command responses follow the server too, so that a roll-over does not leave them behind.
  commandResponseHandler_->setPreferredServerWithUrl(*url);
  registered_ = isRegistered();
}

void OVNYotClient::setEndpointId(const std::optional<std::string>& endpoint,
                                 const std::optional<std::string>& secret) {
  std::optional<std::string> url;
  {
    std::lock_guard lock(mutex_);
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
  const int value = intValue(seconds);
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
  std::lock_guard lock(mutex_);
  flagPollingInterval_ = seconds;
}

void OVNYotClient::setThePollingIntervals(std::optional<double> policyPolling,
                                          std::optional<double> flagPolling) {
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
  registeredAppIds_ = appIds;
}

void OVNYotClient::setPushServer(const std::optional<std::string>& server,
                                 std::optional<double> timeout,
                                 std::optional<double> fallbackPollInterval) {
  if (hasContent(server) && timeout && fallbackPollInterval) {
    {
      std::lock_guard lock(mutex_);
      pushServer_ = server;
      pushFallbackPollInterval_ = fallbackPollInterval;
      pushPingTimeoutInterval_ = timeout;
    }
    hasPushConfiguration_ = true;
    OrvaneDiagnostics(kPushTag, "Set the push server configurations to:");
    OrvaneDiagnostics(kPushTag, "server: %@ ; timeout interval: %d and polling interval: %d",
                      *server, intValue(timeout), intValue(fallbackPollInterval));
  } else {
    hasPushConfiguration_ = false;
    OrvaneDiagnostics(kPushTag, "Push server configuration has been removed.");
  }
  resetPushConnection();
}

// Operations

void OVNYotClient::registerWithServer(const std::optional<std::string>& server,
                                      const std::optional<std::string>& endpoint,
                                      const std::optional<std::string>& token,
                                      std::shared_ptr<OVNYotComputerStatus> status) {
  registered_ = false;
  started_ = false;
  {
    std::lock_guard lock(mutex_);
    registrationEndpointId_ = endpoint;
    registrationToken_ = token;
    computerStatus_ = std::move(status);
  }
  setTheServerUrl(server);
  performRegistration(needsReregistering_);
}

bool OVNYotClient::isRegistered() const {
  std::optional<std::string> url, endpoint, secret;
  {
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
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return false;
  return parsed->host() && !parsed->host()->empty();
}

bool OVNYotClient::startUp() {
  if (started_) return true;
  if (registered_) {
    // Two owners' threads starting at once start the trigger and the events once.
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) return true;
    if (!trigger_->started()) {
      eventHandler_->startHandlingEvents();
      phase_ = OVNYotPhaseIdle;
      trigger_->startWithDelegate(weak_from_this());
    }
  } else {
    OrvaneDiagnostics("registration", "Registration incomplete, cannot start yet");
  }
  return started_;
}

bool OVNYotClient::postEvent(const std::optional<std::string>& event, const std::string& appId) {
  if (event && registered_) {
    eventHandler_->sendEvent(*event, appId);
    return true;
  }
  if (!event) {
    OrvaneDiagnostics("events", "Nil event, cannot post event for appId: %@", appId);
  } else {
    OrvaneDiagnostics("events", "Registration incomplete, cannot post event for appId: %@", appId);
  }
  return false;
}

bool OVNYotClient::postStatus(const std::optional<std::string>& status, const std::string& appId) {
  if (registered_) {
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
  const bool known = appIds && std::find(appIds->begin(), appIds->end(), *appId) != appIds->end();
  if (registered_ && known) {
    OrvaneDiagnostics("commands", "%@ requested commands, polling immediately", *appId);
    commandHandler_->handleCommandsForAppIds(*appIds);
    return true;
  }
  OrvaneDiagnostics("commands", "Registration incomplete, cannot request commands: %@", *appId);
  return false;
}

void OVNYotClient::clearStatusCache() { statusHandler_->clearStatusCache(); }

void OVNYotClient::deserializeStatusCache(const std::optional<Dictionary>& cache) {
  statusHandler_->deserializeStatusCache(cache);
}

void OVNYotClient::purgeEvents() { eventHandler_->purgeEvents(); }

void OVNYotClient::resetPushConnection() {
  if (!connectedToPushServer_.exchange(false)) return;
  OrvaneDiagnostics(kPushTag, "Reset push connection.");
  pushCommandHandler_->disconnectFromPushServer();
  if (const auto seconds = triggerSeconds(pollInterval())) trigger_->resetIntervalTo(*seconds);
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
  return serverAuthenticator_->verifyServerAuthForChallenge(challenge, user, secret);
}

void OVNYotClient::authorisationFailure() {
  registered_ = false;
  if (auto d = delegate()) d->authorisationFailed(*this);
}

void OVNYotClient::triggerHandler(OVNYotCommunicationsTrigger& trigger) {
  (void)trigger;
  triggerWorker();
}

// The polling cycle

void OVNYotClient::queueTriggerWorker() {
  platform::dispatch::Queue::main()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->triggerWorker();
  });
}

void OVNYotClient::flagReregistration(bool needsReregistration, const char* text) {
  if (!needsReregistration) return;
  needsReregistering_ = true;
  OrvaneDiagnostics(kYot, "%s", text);
}

void OVNYotClient::endCycleWithError() {
  phase_ = OVNYotPhaseIdle;
  trigger_->reportError();
}

void OVNYotClient::triggerWorker() {
  if (isEndpointMigrating_) {
    phase_ = OVNYotPhaseMigrating;
    OrvaneLogger::yot().log("Trigger worker suspended. Endpoint is migrating");
    return;
  }
  checkIfSupplementalUrlIsNeeded();
  const std::int64_t current = phase_;
  switch (current) {
    case OVNYotPhaseIdle:
    case OVNYotPhaseIdleToo:
      OrvaneDiagnostics(kYot, "Starting polling cycle, checking registration");
      checkRegistration();
      break;
    case OVNYotPhaseReregistered: {
      OrvaneDiagnostics(kYot, "Re-register successful, starting Commands");
      const Dictionary empty;
      deserializeStatusCache(empty);
      if (auto d = delegate()) d->yotClientWillSerializeStatusCache(*this, empty);
      needsReregistering_ = false;
      phase_ = OVNYotPhaseToken;
      queueTriggerWorker();
      break;
    }
    case OVNYotPhaseToken:
      checkJWTokenForExpiry();
      if (!hasContent(jwtToken())) {
        OrvaneDiagnostics(kYot, "Request JWToken.");
        tokenHandler_->request();
      } else {
        OrvaneDiagnostics(kYot, "Already have JWToken.");
        phase_ = OVNYotPhasePushCheck;
        queueTriggerWorker();
      }
      break;
    case OVNYotPhasePushCheck:
      if (hasPushConfiguration_) {
        OrvaneDiagnostics(kYot, "Check connection to push server");
        checkConnectionToPushServer();
      } else {
        phase_ = OVNYotPhasePushDone;
        queueTriggerWorker();
      }
      break;
    case OVNYotPhasePushDone: {
      OrvaneDiagnostics(kYot, "Push commands done. Checking if need to fetch flags");
      const double elapsed = clock_->now() - flagsLastFetched();
      const double limit = flagPollingInterval().value_or(0);
      if (elapsed > limit) {
        OrvaneLogger::yot().log(
            "Time since fetching flags exceeded the polling interval. Fetching flags and commands");
        scheduleFlagPolling();
      } else {
        OrvaneLogger::yot().log("No need to fetch flags. Fetching commands");
      }
      phase_ = OVNYotPhaseFetchingCommands;
      fetchCommands();
      break;
    }
    case OVNYotPhaseCommandsDone:
      OrvaneDiagnostics(kYot, "Commands done, starting Events");
      phase_ = OVNYotPhaseSendingEvents;
      eventHandler_->sendEventsToServer();
      break;
    case OVNYotPhaseEventsDone:
      OrvaneDiagnostics(kYot, "Events done, starting Statuses");
      phase_ = OVNYotPhaseSendingStatuses;
      statusHandler_->sendStatusesToServer();
      break;
    case OVNYotPhaseStatusesDone:
      OrvaneDiagnostics(kYot, "Status complete, setting to Idle");
      trigger_->reportSuccess();
      phase_ = OVNYotPhaseIdle;
      break;
    case OVNYotPhaseMigrating:
      OrvaneLogger::yot().log("Endpoint Migrating");
      break;
    default:
      OrvaneDiagnostics(kYot, "Unexpected phase detected in callback, %i",
                        static_cast<int>(current));
      OrvaneDiagnostics(kYot, "Resetting phase to Idle");
      phase_ = OVNYotPhaseIdle;
      break;
  }
}

void OVNYotClient::scheduleFlagPolling() {
  OrvaneLogger::yot().log("preparing to poll for flags");
  commandHandler_->getFlags();
}

void OVNYotClient::fetchCommands() {
  if (registered_) {
    commandHandler_->handleCommandsForAppIds(
        registeredAppIds().value_or(std::vector<std::string>{}));
  } else {
    OrvaneDiagnostics("commands registration", "Not yet registered, skipping command retrieval");
    trigger_->reportSuccess();
  }
}

void OVNYotClient::checkRegistration() {
  if (registered_ && needsReregistering_) {
    OrvaneDiagnostics(kYot, "Attempting to re-register; prepare Endpoint for the re-registration");
    if (auto settings = thrumlineSettings()) settings->executeCommand("PrepareForReRegistering");
    // Decided here, not read again: a re-registration of an earlier tick may end (and clear the
    // flag) while the settings command runs, and a registration sent then as a first one would
    // register a new endpoint with an empty password.
    performRegistration(true);
    return;
  }
  OrvaneDiagnostics(
      kYot, "Endpoint already registered and doesn't require re-registration; requesting JWToken");
  phase_ = OVNYotPhaseToken;
  queueTriggerWorker();
}

void OVNYotClient::performRegistration(bool reregistering) {
  OrvaneDiagnostics("registration", "Sending registration request as %@",
                    std::string(reregistering ? "re-registration" : "normal registration"));
  std::optional<std::string> token, endpoint, secret;
  {
    std::lock_guard lock(mutex_);
    token = registrationToken_;
    endpoint = reregistering ? endpointId_ : registrationEndpointId_;
    secret = reregistering ? password_ : std::optional<std::string>("");
  }
  if (!helper_->regToken()) helper_->setRegToken(token);
  helper_->setEndpointId(endpoint);
  helper_->setPassword(secret);
  checkIfSupplementalUrlIsNeeded();
  const auto status = computerStatus();
  const bool sent = registrationHandler_->registerWithServer(
      serverUrl().value_or(""), endpoint.value_or(""), secret.value_or(""),
      status ? *status : OVNYotComputerStatus{});
  OrvaneDiagnostics("registration", "Registration request %@ sent",
                    std::string(sent ? "was" : "wasn't"));
}

void OVNYotClient::checkIfSupplementalUrlIsNeeded() {
  if (!serverAuthenticator_->serverAuthFailed()) return;
  const auto urls = supplementUrls();
  if (!urls || urls->empty()) return;
  OrvaneDiagnostics(kYot, "Server auth failed, rolling over to supplemental Urls");
  if (const auto region = detectRegion(serverUrl())) {
    OrvaneDiagnostics(kYot, "Region detected as:%@", *region);
    const auto found = urls->find(*region);
    if (found != urls->end() && !found->second.empty()) {
      OrvaneDiagnostics(kYot, "YOT client set to use supplemental Url");
      setTheServerUrl(found->second);
    } else {
      OrvaneDiagnostics(kYot, "No supplemental Url found for region %@", *region);
    }
  } else {
    OrvaneDiagnostics(kYot, "Region unable to be detected");
  }
  serverAuthenticator_->setServerAuthFailed(false);
}

std::optional<std::string> OVNYotClient::detectRegion(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dash = url->find('-', start);
    parts.push_back(
        url->substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (url->find("trelm") == std::string::npos) {
    if (parts.size() < 6) return std::nullopt;
    return parts[3] + "-" + parts[4] + "-" + parts[5];
  }
  if (parts.size() < 5) return std::nullopt;
  return parts[2] + "-" + parts[3] + "-" + parts[4].substr(0, parts[4].find('.'));
}

void OVNYotClient::checkJWTokenForExpiry() {
  std::optional<Date> expiry;
  const Date limit = clock_->now() + kJWTokenExpiryMargin;
  {
    std::lock_guard lock(mutex_);
    if (!jwtToken_ || !jwtTokenTriggerDate_) return;
    if (!(*jwtTokenTriggerDate_ < limit)) return;
    expiry = jwtTokenTriggerDate_;
    jwtTokenTriggerDate_.reset();
    jwtToken_.reset();
  }
  OrvaneDiagnostics("jwtoken",
                    "JWT expiring at %@. Requesting a new one in the next polling cycle.", *expiry);
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

void OVNYotClient::checkConnectionToPushServer() {
  if (connectedToPushServer_) {
    phase_ = OVNYotPhasePushDone;
    queueTriggerWorker();
  } else if (registered_) {
    OrvaneDiagnostics(kPushTag, "Attempting connection to push server");
    pushCommandHandler_->connectToPushServer(pushServer().value_or(""),
                                             pushPingTimeoutInterval().value_or(0));
  } else {
    OrvaneDiagnostics(kPushTag, "Not yet registered, skipping push connection");
    trigger_->reportSuccess();
  }
}

// Handler callbacks

void OVNYotClient::registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler& handler,
                                                                const std::string& endpoint,
                                                                const std::string& secret) {
  (void)handler;
  const bool reregistering = needsReregistering_;
  if (auto d = delegate()) d->registrationdidComplete(*this, endpoint, secret, reregistering);
  if (reregistering) {
    phase_ = OVNYotPhaseReregistered;
    triggerWorker();
  }
}

void OVNYotClient::registrationHandlerDidFail(OVNYotRegistrationHandler& handler,
                                              std::uint64_t retryCount, bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration,
                     "Re-registration has been set by OVNYotRegistrationHandler.");
  if (auto d = delegate()) d->registrationdidFail(*this, retryCount);
  if (needsReregistering_) endCycleWithError();
}

bool OVNYotClient::commandHandlerDidReceivePolicy(OVNYotCommandHandler& handler,
                                                  const std::string& policy,
                                                  const std::string& appId) {
  (void)handler;
  auto d = delegate();
  return d && d->yotClientDidReceivePolicy(*this, policy, appId);
}

bool OVNYotClient::commandHandlerDidReceiveFlags(OVNYotCommandHandler& handler,
                                                 const Dictionary& flags) {
  (void)handler;
  setFlagsLastFetched(clock_->now());
  auto d = delegate();
  return d && d->yotClientDidReceiveFlags(*this, flags);
}

bool OVNYotClient::commandHandlerDidReceiveAction(OVNYotCommandHandler& handler,
                                                  const std::string& body,
                                                  const std::string& actionId,
                                                  const std::string& appId) {
  (void)handler;
  auto d = delegate();
  return d && d->yotClientDidReceiveAction(*this, body, actionId, appId);
}

void OVNYotClient::commandHandlerDidComplete(OVNYotCommandHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("commands", "Handler did complete");
  if (auto d = delegate()) d->yotClientDidProcessCommands(*this, std::nullopt);
  phase_ = OVNYotPhaseCommandsDone;
  triggerWorker();
}

void OVNYotClient::commandHandlerDidFail(OVNYotCommandHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("commands", "Failed to receive commands, notifying communications trigger");
  endCycleWithError();
}

void OVNYotClient::commandHandlerDidFailWithCommunicationError(
    OVNYotCommandHandler& handler, const platform::foundation::Error& error,
    bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotCommandHandler.");
  if (auto d = delegate()) d->yotClientDidProcessCommands(*this, error);
  OrvaneDiagnostics(
      "commands",
      "Failed to receive commands due to communications error, notifying communications trigger");
  endCycleWithError();
}

void OVNYotClient::didReceiveFragment(const Data& fragment, const std::string& key,
                                      const std::string& appId) {
  if (auto d = delegate()) d->didReceiveFragment(fragment, key, appId);
}

std::optional<OVNYotClient::Data> OVNYotClient::getFragmentWithKey(const std::string& key,
                                                                   const std::string& appId) {
  if (auto d = delegate()) return d->getFragmentWithKey(key, appId);
  return std::nullopt;
}

void OVNYotClient::updateFragmentList(const std::vector<std::string>& list,
                                      const std::string& appId) {
  if (auto d = delegate()) d->updateFragmentList(list, appId);
}

void OVNYotClient::updateProxyUsage(const std::string& route, const std::string& user,
                                    std::uint64_t brokerConfigType) {
  if (auto d = delegate()) d->updateProxyUsage(route, user, brokerConfigType);
}

void OVNYotClient::sendEventDidComplete(OVNYotEventHandler& handler) {
  (void)handler;
  if (phase_ == OVNYotPhaseMigrating) return;
  OrvaneDiagnostics("events", "Events sent");
  phase_ = OVNYotPhaseEventsDone;
  triggerWorker();
}

void OVNYotClient::sendEventDidFail(OVNYotEventHandler& handler, bool needsReregistration) {
  (void)handler;
  if (phase_ == OVNYotPhaseMigrating) return;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotEventHandler.");
  OrvaneDiagnostics("events", "Failed to send event");
  endCycleWithError();
}

void OVNYotClient::sendStatusDidComplete(OVNYotStatusHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("status", "Statuses sent");
  phase_ = OVNYotPhaseStatusesDone;
  triggerWorker();
}

void OVNYotClient::sendStatusDidFail(OVNYotStatusHandler& handler, bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotStatusHandler.");
  OrvaneDiagnostics("status", "Failed to send status");
  endCycleWithError();
}

void OVNYotClient::statusMessageCacheWillSerializeStatusCache(OVNYotStatusMessageCache& cache,
                                                              const Dictionary& cacheData) {
  (void)cache;
  if (auto d = delegate()) d->yotClientWillSerializeStatusCache(*this, cacheData);
}

void OVNYotClient::pushCommandHandlerEstablishedConnection(OVNYotPushCommandHandler& handler) {
  (void)handler;
  OrvaneDiagnostics("push commands", "Push Handler connection did complete");
  connectedToPushServer_ = true;
  if (const auto seconds = triggerSeconds(pushFallbackPollInterval())) {
    trigger_->resetIntervalTo(*seconds);
  }
  phase_ = OVNYotPhasePushDone;
  triggerWorker();
}

void OVNYotClient::pushCommandHandlerDidFail(
    OVNYotPushCommandHandler& handler, const std::optional<platform::foundation::Error>& error,
    bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration,
                     "Re-registration has been set by OVNYotPushCommandHandler.");
  OrvaneDiagnostics("push commands",
                    "Failed to receive commands due to communications error with push server; "
                    "error: %@",
                    error ? error->description() : std::string("(null)"));
  connectedToPushServer_ = false;
  if (const auto seconds = triggerSeconds(pollInterval())) trigger_->resetIntervalTo(*seconds);
  phase_ = OVNYotPhasePushDone;
  triggerWorker();
}

bool OVNYotClient::pushCommandHandlerDidReceiveAction(OVNYotPushCommandHandler& handler,
                                                      const std::string& body,
                                                      const std::string& correlationId,
                                                      const std::string& appId) {
  (void)handler;
  auto d = delegate();
  return d && d->yotClientDidReceiveAction(*this, body, correlationId, appId);
}

void OVNYotClient::sendCommandResponseDidFail(OVNYotPushCommandHandler& handler,
                                              bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration,
                     "Re-registration has been set by OVNYotPushCommandHandler.");
  trigger_->reportError();
}

// The token

void OVNYotClient::tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenHandler& handler,
                                                       const std::string& token,
                                                       const std::string& device,
                                                       const std::string& tenant,
                                                       const Date& expiry) {
  (void)handler;
  {
    std::lock_guard lock(mutex_);
    jwtToken_ = token;
    jwtTokenTriggerDate_ = expiry;
    deviceId_ = device;
    tenantId_ = tenant;
  }
  helper_->setJwtToken(token);
  helper_->setDeviceId(device);
  helper_->setTenantId(tenant);
  phase_ = OVNYotPhasePushCheck;
  triggerWorker();
  if (auto d = delegate()) d->setJwtTokenAvailability(true);
}

void OVNYotClient::tokenHandlerExpiredToken(OVNYotJWTokenHandler& handler) {
  (void)handler;
  {
    std::lock_guard lock(mutex_);
    if (!jwtToken_) return;
    jwtToken_.reset();
  }
  OrvaneDiagnostics("jwtoken", "JWT token has expired. Request new one in the next polling cycle.");
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

void OVNYotClient::tokenHandlerDidFail(OVNYotJWTokenHandler& handler, bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotJWTokenHandler.");
  OrvaneDiagnostics("jwtoken", "Failed to receive jwt token, notifying communications trigger");
  {
    std::lock_guard lock(mutex_);
    jwtToken_.reset();
  }
  endCycleWithError();
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

void OVNYotClient::dropToken() {
  {
    std::lock_guard lock(mutex_);
    jwtToken_.reset();
  }
  helper_->setJwtToken(std::nullopt);
}

void OVNYotClient::requestTokenRefresh() {
  OrvaneDiagnostics("jwtoken",
                    "Token needs refresh, it will be fetched in the next polling cycle.");
  dropToken();
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

// The token service

void OVNYotClient::startYotJWTokenXPCService() {
  OrvaneLogger::xpc().log("Starting yot JWToken service");
  serviceHelper_->startService<OVNYotJWTokenXPCProtocol>(
      kOVNYotJWTokenServiceName, std::make_shared<TokenServiceForwarder>(weak_from_this()));
  tokenServiceStarted_ = true;
}

void OVNYotClient::stopYotJWTokenXPCService() {
  if (!tokenServiceStarted_.exchange(false)) return;
  OrvaneLogger::xpc().log("Stopping yot JWToken service");
  serviceHelper_->stopService(kOVNYotJWTokenServiceName);
}

void OVNYotClient::requestJWToken(platform::xpc::Reply<std::optional<Value>> reply) {
  std::optional<std::string> token, device, tenant;
  {
    std::lock_guard lock(mutex_);
    token = jwtToken_;
    device = deviceId_;
    tenant = tenantId_;
  }
  std::optional<Value> answer;
  if (!hasContent(token)) {
    OrvaneLogger::xpc().log("JWToken is nil or empty");
  } else if (!hasContent(device)) {
    OrvaneLogger::xpc().log("Device id is nil or empty");
  } else if (!hasContent(tenant)) {
    OrvaneLogger::xpc().log("Tenant id is nil or empty");
  } else {
    Dictionary values;
    values.set(kOVNYotJWTokenKey, Value(*token));
    values.set(kOVNYotJWTokenDeviceIdKey, Value(*device));
    values.set(kOVNYotJWTokenTenantIdKey, Value(*tenant));
    answer = Value(std::move(values));
  }
  if (reply) reply(std::move(answer));
}

void OVNYotClient::requestJWTokenRefresh(platform::xpc::Reply<> reply) {
  requestTokenRefresh();
  if (reply) reply();
}

// Message trails

void OVNYotClient::enableMessageTrails(bool enabled, bool showCerts, double maxAge,
                                       double purgeInterval) {
  msgTrailsMaxAge_ = maxAge;
  registrationHandler_->enableMessageTrails(enabled);
  eventHandler_->enableMessageTrails(enabled);
  pushCommandHandler_->enableMessageTrails(enabled);
  tokenHandler_->enableMessageTrails(enabled);
  commandResponseHandler_->enableMessageTrails(enabled);
  commandHandler_->enableMessageTrails(enabled, showCerts);
  statusHandler_->enableMessageTrails(enabled, showCerts);
  std::shared_ptr<OVNYotTimer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(purgeMessageTrailsTimer_);
  }
  if (old) old->invalidate();
  if (!enabled) return;
  startCheckMsgTrailsAge();
  // A purge interval that is not above zero purges once: a repeating timer of no period would
  // never pause.
  if (!(purgeInterval > 0)) return;
  auto timer = clock_->scheduleTimer(purgeInterval, true, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startCheckMsgTrailsAge();
  });
  std::lock_guard lock(mutex_);
  purgeMessageTrailsTimer_ = std::move(timer);
}

void OVNYotClient::startCheckMsgTrailsAge() {
  if (checkMessageTrailsAge()) {
    OrvaneDiagnostics(kTrailsTag, "Successfully purged old message trails.");
  }
}

bool OVNYotClient::checkMessageTrailsAge() {
  const std::string root = OVNYotMessageTrails::trailsFolder();
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    OrvaneDiagnostics(kTrailsTag, "Error retrieving message trails directory folders:\n %@",
                      ec.message());
    return false;
  }
  if (entries.empty()) {
    OrvaneDiagnostics(kTrailsTag, "There are no message trails directories to be purged.");
    return false;
  }
  bool purged = false;
  for (const auto& entry : entries) {
    std::error_code sec;
    // The entry itself: a link is never followed into another folder.
    const auto status = fs::symlink_status(entry, sec);
    if (sec) {
      OrvaneDiagnostics(kTrailsTag, "Error retrieving attributes for item:\n %@", sec.message());
      continue;
    }
    if (fs::is_directory(status) && purgeTrailsFolder(entry.string())) purged = true;
  }
  if (!purged) OrvaneDiagnostics(kTrailsTag, "There are no trails to be purged.");
  return purged;
}

bool OVNYotClient::purgeTrailsFolder(const std::string& path) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    OrvaneDiagnostics(kTrailsTag, "No trails deleted at directory: %@\n%@", path, ec.message());
    return false;
  }
  std::size_t deleted = 0;
  for (const auto& entry : entries) {
    if (deleteTrailAt(entry.string())) ++deleted;
  }
  if (deleted == entries.size()) {
    // Not recursive: a trail written meanwhile keeps its folder.
    std::error_code rec;
    fs::remove(path, rec);
    if (rec) {
      OrvaneDiagnostics(kTrailsTag, "Error deleting trail directory: %@\nError: %@", path,
                        rec.message());
    }
  }
  return deleted > 0;
}

bool OVNYotClient::deleteTrailAt(const std::string& path) {
  std::error_code ec;
  if (const auto status = fs::symlink_status(path, ec); ec || !fs::exists(status)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    OrvaneDiagnostics(kTrailsTag,
                      "Error retrieving file attributes of message trail at path: %@\nError: %@",
                      path, ec.message());
    return false;
  }
  const auto created = platform::foundation::fileCreationDate(path);
  if (!created) {
    OrvaneDiagnostics(kTrailsTag, "Creation date of message trail at path: %@ is nil.", path);
    return false;
  }
  if (!(*created < clock_->now() - msgTrailsMaxAge_.load())) return false;
  fs::remove_all(path, ec);
  if (ec) {
    OrvaneDiagnostics(kTrailsTag, "Error removing message trail at path: %@\nError: %@", path,
                      ec.message());
    return false;
  }
  return true;
}
