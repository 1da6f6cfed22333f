#pragma once

// The long-running client of the management service for an agent program. One facade owns one
// handler per kind of exchange (registration, token, commands, push channel, events, statuses,
// data feed, command responses), holds the endpoint's server and credentials, and drives the
// handlers through the polling cycle that its communications trigger paces. The owning program is
// its delegate: it configures the facade, receives policies, flags, actions, fragments,
// registration results and token availability, and posts events, statuses and command responses
// through it. The facade also offers the token service "com.orvane.YotJWToken" to other product
// processes, switches message trails on and off and purges old trails.
//
// Threads: the trigger's ticks, the push channel's callbacks and the queued worker runs come on the
// main queue; every other handler callback runs the worker on the thread the handler calls it on.
// So every field is read and written whole: the phase and the flags are atomics, everything else
// sits behind short locked accessors, and no lock is held across a call out of the facade.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/CommandResponse.h"
#include "YotClient/DataFeed.h"
#include "YotClient/MigrationBroker.h"
#include "YotClient/OVNYotAuthenticationProtocol.h"
#include "YotClient/OVNYotClock.h"
#include "YotClient/OVNYotCommandHandler.h"
#include "YotClient/OVNYotCommunicationsTrigger.h"
#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/OVNYotEventHandler.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "YotClient/OVNYotJWTokenHandler.h"
#include "YotClient/OVNYotJWTokenXPCProtocol.h"
#include "YotClient/OVNYotPushCommandHandler.h"
#include "YotClient/OVNYotRegistration.h"
#include "YotClient/OVNYotServerAuthenticator.h"
#include "YotClient/OVNYotStatusHandler.h"
#include "ipc/ZelGlobalSettingsProtocol.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class OVNXPCServiceHelper;
class OVNYotClient;

using OVNYotSettingsFactory = std::function<std::shared_ptr<ZelGlobalSettingsProtocol>()>;

// Who hears that the service refused the endpoint's authorisation.
class OVNYotAuthFailureProtocol {
 public:
  virtual ~OVNYotAuthFailureProtocol() = default;
  virtual void authorisationFailure() = 0;
};

// The owner of the facade. The registration results and the three acknowledgements (policy,
// flags, action) must be answered by every owner; every other selector is optional: its default
// does nothing (the fragment getter answers nothing).
class OVNYotClientDelegate {
 public:
  using Data = platform::foundation::Data;
  virtual ~OVNYotClientDelegate() = default;

  virtual void registrationdidComplete(OVNYotClient& client, const std::string& endpointId,
                                       const std::string& password, bool isReregistration) = 0;
  virtual void registrationdidFail(OVNYotClient& client, std::uint64_t retries) = 0;
  virtual bool yotClientDidReceivePolicy(OVNYotClient& client, const std::string& policy,
                                         const std::string& appId) = 0;
  virtual bool yotClientDidReceiveFlags(OVNYotClient& client,
                                        const platform::foundation::Value::Dictionary& flags) = 0;
  virtual bool yotClientDidReceiveAction(OVNYotClient& client, const std::string& body,
                                         const std::string& correlationId,
                                         const std::string& appId) = 0;

  virtual void setJwtTokenAvailability(bool available) { (void)available; }
  // Error nothing on success.
  virtual void yotClientDidProcessCommands(
      OVNYotClient& client, const std::optional<platform::foundation::Error>& error) {
    (void)client, (void)error;
  }
  virtual void yotClientWillSerializeStatusCache(
      OVNYotClient& client, const platform::foundation::Value::Dictionary& cache) {
    (void)client, (void)cache;
  }
  virtual void authorisationFailed(OVNYotClient& client) { (void)client; }
  virtual void didReceiveFragment(const Data& fragment, const std::string& key,
                                  const std::string& appId) {
    (void)fragment, (void)key, (void)appId;
  }
  virtual std::optional<Data> getFragmentWithKey(const std::string& key, const std::string& appId) {
    (void)key, (void)appId;
    return std::nullopt;
  }
  virtual void updateFragmentList(const std::vector<std::string>& list, const std::string& appId) {
    (void)list, (void)appId;
  }
  virtual void updateProxyUsage(const std::string& route, const std::string& user,
                                std::uint64_t brokerConfigType) {
    (void)route, (void)user, (void)brokerConfigType;
  }

  // Migration.
  virtual void refreshAgentStatus() {}
  // "endpoint_id", "device_id", "tenant_id" and "password"; the migration token; the new server.
  virtual void yotClientDidMigrateEndpointWithCredentials(
      OVNYotClient& client, const std::map<std::string, std::string>& credentials,
      const std::string& token, const std::string& serverUrl) {
    (void)client, (void)credentials, (void)token, (void)serverUrl;
  }

  // Data feed.
  virtual void sendScheduledQueryDataDidComplete(OVNYotClient& client, const std::string& fileId) {
    (void)client, (void)fileId;
  }
  virtual void sendScheduledQueryDataDidFail(OVNYotClient& client, const std::string& fileId,
                                             bool deleteFile) {
    (void)client, (void)fileId, (void)deleteFile;
  }
  virtual void sendDataWillBePostponed(OVNYotClient& client, const std::string& fileId,
                                       platform::foundation::Date postponedUntil) {
    (void)client, (void)fileId, (void)postponedUntil;
  }
  virtual void purgeUploads(OVNYotClient& client) { (void)client; }
  virtual void setNeedsBackoffFor(OVNYotClient& client, double seconds) {
    (void)client, (void)seconds;
  }
};

// What the facade of a program leaves at its defaults and a test replaces.
struct OVNYotClientOptions {
  std::shared_ptr<OVNYotClock> clock;                  // the system's when null
  std::shared_ptr<OVNYotHttpHelper> helper;            // the shared helper when null
  std::shared_ptr<OVNXPCServiceHelper> serviceHelper;  // the shared helper when null
  OVNYotRegistrationHandler::RetryInterval registrationRetryInterval;  // the handler's default
  // The push channel's own sessions and configuration; the push handler's defaults when null.
  std::shared_ptr<OVNURLSessionHandler> pushSessionHandler;
  std::shared_ptr<OVNURLBrokerConfiguration> pushConfiguration;
  // The settings clients of the update domain (read during migration) and of the Thrumline
  // domain ("PrepareForReRegistering"); made on the configuration daemon when null.
  OVNYotSettingsFactory updateSettings;
  OVNYotSettingsFactory thrumlineSettings;
  // The data feed's counter of uploaded bytes; the live-query settings when not given.
  std::optional<DataFeedUploadCounter> dataFeedCounter;
  // Seconds between a migration's success and the owner's notice.
  double migrationNoticeDelay = 5;
  // Whether the token service is offered at construction.
  bool offerTokenService = true;
};

// The polling phases.
enum OVNYotClientPhase : std::int64_t {
  OVNYotPhaseIdle = 0,
  OVNYotPhaseIdleToo = 1,
  OVNYotPhaseReregistered = 2,
  OVNYotPhaseToken = 3,
  OVNYotPhasePushCheck = 4,
  OVNYotPhasePushDone = 5,
  OVNYotPhaseFetchingCommands = 7,
  OVNYotPhaseCommandsDone = 8,
  OVNYotPhaseSendingEvents = 9,
  OVNYotPhaseEventsDone = 10,
  OVNYotPhaseSendingStatuses = 11,
  OVNYotPhaseStatusesDone = 12,
  OVNYotPhaseMigrating = 13,
};

class OVNYotClient : public OVNYotCommandHandlerDelegate,
                     public OVNYotEventHandlerDelegate,
                     public OVNYotStatusHandlerDelegate,
                     public OVNYotRegistrationHandlerDelegate,
                     public OVNYotJWTokenHandlerDelegate,
                     public OVNYotAuthFailureProtocol,
                     public OVNYotCommunicationsTriggerDelegate,
                     public OVNYotPushCommandDelegate,
                     public DataFeedHandlerDelegate,
                     public OVNYotCommandResponseHandlerDelegate,
                     public MigrationBrokerDelegate,
                     public OVNYotJWTokenXPCProtocol,
                     public std::enable_shared_from_this<OVNYotClient> {
 public:
  using Data = platform::foundation::Data;
  using Dictionary = platform::foundation::Value::Dictionary;
  using SettingsFactory = OVNYotSettingsFactory;

  using Options = OVNYotClientOptions;

  static std::shared_ptr<OVNYotClient> initWithDelegate(
      std::weak_ptr<OVNYotClientDelegate> delegate,
      const std::vector<std::string>& certificatePaths, const std::string& revocationList,
      Options options = {});
  // Stops the token service.
  ~OVNYotClient() override;
  OVNYotClient(const OVNYotClient&) = delete;
  OVNYotClient& operator=(const OVNYotClient&) = delete;

  // Configuration.
  void setTheServerUrl(const std::optional<std::string>& serverUrl);
  void setEndpointId(const std::optional<std::string>& endpointId,
                     const std::optional<std::string>& password);
  void setTheDeviceId(const std::optional<std::string>& deviceId);
  void setTheTenantId(const std::optional<std::string>& tenantId);
  void setTheCustomerId(const std::optional<std::string>& customerId);
  void setTheRegToken(const std::optional<std::string>& regToken);
  void setTheSupplementUrls(const std::optional<std::map<std::string, std::string>>& urls);
  void setTheVersion(const std::optional<std::string>& version);
  void setMaxBackoffTime(std::optional<double> seconds);
  void setCooldownTime(std::optional<double> seconds);
  void setThePolicyPollingInterval(std::optional<double> seconds);
  void setTheFlagPollingInterval(std::optional<double> seconds);
  void setThePollingIntervals(std::optional<double> policyPolling,
                              std::optional<double> flagPolling);
  void setStatusMessageLifetime(std::optional<double> minutes);
  void enableStatusMessageCacheTrails(bool enabled);
  void registerAppIds(const std::optional<std::vector<std::string>>& appIds);
  void setPushServer(const std::optional<std::string>& server, std::optional<double> timeout,
                     std::optional<double> fallbackPollInterval);

  // Operations.
  void registerWithServer(const std::optional<std::string>& server,
                          const std::optional<std::string>& endpointId,
                          const std::optional<std::string>& token,
                          std::shared_ptr<OVNYotComputerStatus> status);
  bool isRegistered() const;
  bool startUp();
  bool postEvent(const std::optional<std::string>& event, const std::string& appId);
  bool postStatus(const std::optional<std::string>& status, const std::string& appId);
  bool requestCommandsFromAppId(const std::optional<std::string>& appId);
  void clearStatusCache();
  void deserializeStatusCache(const std::optional<Dictionary>& cache);
  void purgeEvents();
  void resetPushConnection();
  void loadCertificatesFromPath(const std::string& folder);
  void loadRevocationListFrom(const std::string& path);

  // Message trails: on/off in every handler, and the purge of trails older than maxAge seconds,
  // once at once and then every purgeInterval seconds while on.
  void enableMessageTrails(bool enabled, bool showCerts, double maxAge, double purgeInterval);
  void startCheckMsgTrailsAge();
  bool checkMessageTrailsAge();
  bool purgeTrailsFolder(const std::string& path);
  bool deleteTrailAt(const std::string& path);

  // The polling cycle.
  void triggerWorker();
  void checkRegistration();
  // A re-registration sends the stored endpoint id and password, a first one the registration
  // endpoint id and an empty password.
  void performRegistration(bool reregistering);
  void checkIfSupplementalUrlIsNeeded();
  // The region part of a management server URL, or nothing.
  static std::optional<std::string> detectRegion(const std::optional<std::string>& url);
  void checkJWTokenForExpiry();
  void checkConnectionToPushServer();
  void scheduleFlagPolling();
  void fetchCommands();

  // The token service.
  void startYotJWTokenXPCService();
  void stopYotJWTokenXPCService();
  void requestJWToken(
      platform::xpc::Reply<std::optional<platform::foundation::Value>> reply) override;
  void requestJWTokenRefresh(platform::xpc::Reply<> reply) override;

  // Migration, data feed and command responses over the version 2 interface.
  void performConclaveMigrationWithServerURL(const std::string& url, const std::string& token);
  std::string getMigrationEventXMLStringForResult(bool success, const std::string& token,
                                                  const std::optional<std::string>& error);
  void purgeDataForMigration();
  void yotAgentDidFinishMigrating();
  void sendScheduledQueryResultsWithData(const std::vector<Data>& data,
                                         const std::vector<std::string>& fileIds);
  bool postCommandResponse(const std::string& response, const std::string& correlationId,
                           const std::string& appId);

  // OVNYotAuthenticationProtocol (every handler): the pinned server authenticator's answer.
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) override;
  // OVNYotAuthFailureProtocol
  void authorisationFailure() override;
  // OVNYotCommunicationsTriggerDelegate
  void triggerHandler(OVNYotCommunicationsTrigger& trigger) override;

  // OVNYotRegistrationHandlerDelegate
  void registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler& handler,
                                                    const std::string& endpointId,
                                                    const std::string& password) override;
  void registrationHandlerDidFail(OVNYotRegistrationHandler& handler, std::uint64_t retryCount,
                                  bool needsReregistration) override;
  // OVNYotCommandHandlerDelegate
  bool commandHandlerDidReceivePolicy(OVNYotCommandHandler& handler, const std::string& policy,
                                      const std::string& appId) override;
  bool commandHandlerDidReceiveFlags(OVNYotCommandHandler& handler,
                                     const Dictionary& flags) override;
  bool commandHandlerDidReceiveAction(OVNYotCommandHandler& handler, const std::string& body,
                                      const std::string& actionId,
                                      const std::string& appId) override;
  bool commandHandlerDidReceiveMigrationRequestWithConclaveURL(
      OVNYotCommandHandler& handler, const std::optional<std::string>& url,
      const std::optional<std::string>& registrationToken) override;
  void commandHandlerDidComplete(OVNYotCommandHandler& handler) override;
  void commandHandlerDidFail(OVNYotCommandHandler& handler) override;
  void commandHandlerDidFailWithCommunicationError(OVNYotCommandHandler& handler,
                                                   const platform::foundation::Error& error,
                                                   bool needsReregistration) override;
  void didReceiveFragment(const Data& fragment, const std::string& key,
                          const std::string& appId) override;
  std::optional<Data> getFragmentWithKey(const std::string& key, const std::string& appId) override;
  void updateFragmentList(const std::vector<std::string>& list, const std::string& appId) override;
  void updateProxyUsage(const std::string& route, const std::string& user,
                        std::uint64_t brokerConfigType) override;
  // OVNYotEventHandlerDelegate
  void sendEventDidComplete(OVNYotEventHandler& handler) override;
  void sendEventDidFail(OVNYotEventHandler& handler, bool needsReregistration) override;
  // OVNYotStatusHandlerDelegate
  void sendStatusDidComplete(OVNYotStatusHandler& handler) override;
  void sendStatusDidFail(OVNYotStatusHandler& handler, bool needsReregistration) override;
  void statusMessageCacheWillSerializeStatusCache(OVNYotStatusMessageCache& cache,
                                                  const Dictionary& cacheData) override;
  // OVNYotJWTokenHandlerDelegate
  void tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenHandler& handler, const std::string& token,
                                           const std::string& deviceId, const std::string& tenantId,
                                           const platform::foundation::Date& expiry) override;
  void tokenHandlerExpiredToken(OVNYotJWTokenHandler& handler) override;
  void tokenHandlerDidFail(OVNYotJWTokenHandler& handler, bool needsReregistration) override;
  // OVNYotPushCommandDelegate
  bool pushCommandHandlerDidReceiveAction(OVNYotPushCommandHandler& handler,
                                          const std::string& body, const std::string& correlationId,
                                          const std::string& appId) override;
  void pushCommandHandlerEstablishedConnection(OVNYotPushCommandHandler& handler) override;
  void pushCommandHandlerDidFail(OVNYotPushCommandHandler& handler,
                                 const std::optional<platform::foundation::Error>& error,
                                 bool needsReregistration) override;
  void sendCommandResponseDidFail(OVNYotPushCommandHandler& handler,
                                  bool needsReregistration) override;
  // DataFeedHandlerDelegate (requestTokenRefresh is also the token service's drop)
  void sendDataDidCompleteWithFileId(const std::string& fileId) override;
  void sendDataDidFailWithFileId(const std::string& fileId, bool deleteFile,
                                 bool needsReregistration) override;
  void sendDataWillBePostponedWithFileId(const std::string& fileId,
                                         platform::foundation::Date postponedUntil) override;
  void purgeUploads() override;
  void requestTokenRefresh() override;
  void setNeedsBackoffFor(double seconds) override;
  // OVNYotCommandResponseHandlerDelegate
  void commandResponseDidFailWithNeedsReregistration(bool needsReregistration) override;
  // MigrationBrokerDelegate
  void migrationDidSucceedWithResponse(const std::map<std::string, std::string>& response,
                                       const std::string& token,
                                       const std::string& serverUrl) override;
  void migrationDidFailWithError(const std::string& error, const std::string& token) override;

  // Fields (each read and written whole).
  bool registered() const { return registered_; }
  bool started() const { return started_; }
  bool needsReregistering() const { return needsReregistering_; }
  bool isEndpointMigrating() const { return isEndpointMigrating_; }
  bool hasPushConfiguration() const { return hasPushConfiguration_; }
  bool connectedToPushServer() const { return connectedToPushServer_; }
  std::int64_t phase() const { return phase_; }
  void setPhase(std::int64_t value) { phase_ = value; }
  std::shared_ptr<OVNYotClientDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<OVNYotComputerStatus> computerStatus() const;
  std::shared_ptr<MigrationBroker> migrationBroker() const;
  std::optional<std::string> registrationEndpointId() const;
  std::optional<std::string> registrationToken() const;
  std::optional<std::string> serverUrl() const;
  std::optional<std::string> endpointId() const;
  std::optional<std::string> password() const;
  std::optional<std::string> jwtToken() const;
  std::optional<platform::foundation::Date> jwtTokenTriggerDate() const;
  std::optional<std::string> deviceId() const;
  std::optional<std::string> tenantId() const;
  std::optional<std::vector<std::string>> registeredAppIds() const;
  std::optional<std::map<std::string, std::string>> supplementUrls() const;
  double msgTrailsMaxAge() const { return msgTrailsMaxAge_; }
  std::shared_ptr<OVNYotTimer> purgeMessageTrailsTimer() const;
  std::optional<std::string> pushServer() const;
  std::optional<double> pushFallbackPollInterval() const;
  std::optional<double> pollInterval() const;
  std::optional<double> flagPollingInterval() const;
  platform::foundation::Date flagsLastFetched() const;
  std::optional<double> pushPingTimeoutInterval() const;
  double migrationNoticeDelay() const { return migrationNoticeDelay_; }
  void setMigrationNoticeDelay(double seconds) { migrationNoticeDelay_ = seconds; }

  // The owned objects.
  const std::shared_ptr<OVNYotCommandHandler>& commandHandler() const { return commandHandler_; }
  const std::shared_ptr<OVNYotPushCommandHandler>& pushCommandHandler() const {
    return pushCommandHandler_;
  }
  const std::shared_ptr<OVNYotEventHandler>& eventHandler() const { return eventHandler_; }
  const std::shared_ptr<OVNYotStatusHandler>& statusHandler() const { return statusHandler_; }
  const std::shared_ptr<OVNYotRegistrationHandler>& registrationHandler() const {
    return registrationHandler_;
  }
  const std::shared_ptr<OVNYotJWTokenHandler>& tokenHandler() const { return tokenHandler_; }
  const std::shared_ptr<DataFeedHandler>& dataFeedHandler() const { return dataFeedHandler_; }
  const std::shared_ptr<CommandResponseHandler>& commandResponseHandler() const {
    return commandResponseHandler_;
  }
  const std::shared_ptr<OVNYotCommunicationsTrigger>& trigger() const { return trigger_; }
  const std::shared_ptr<OVNYotServerAuthenticator>& serverAuthenticator() const {
    return serverAuthenticator_;
  }
  const std::shared_ptr<OVNYotHttpHelper>& httpHelper() const { return helper_; }
  const std::shared_ptr<OVNYotClock>& clock() const { return clock_; }
  std::shared_ptr<ZelGlobalSettingsProtocol> updateSettingsProxy() const;

  // Tokens are refreshed this many seconds before their expiry.
  static constexpr double kJWTokenExpiryMargin = 240;
  static constexpr double kDefaultMsgTrailsMaxAge = 604800;

 private:
  struct Key {};

 public:
  OVNYotClient(Key, std::weak_ptr<OVNYotClientDelegate> delegate, Options options);

 private:
  // Queues triggerWorker on the main queue without waiting.
  void queueTriggerWorker();
  // Sets needsReregistering and logs the text when the argument is YES.
  void flagReregistration(bool needsReregistration, const char* text);
  // Phase 0 and the trigger's error report.
  void endCycleWithError();
  void setRegisteredFromCredentials();
  std::shared_ptr<ZelGlobalSettingsProtocol> thrumlineSettings() const;
  void dropToken();

  std::atomic<bool> registered_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> needsReregistering_{false};
  std::atomic<bool> isEndpointMigrating_{false};
  std::atomic<bool> hasPushConfiguration_{false};
  std::atomic<bool> connectedToPushServer_{false};
  std::atomic<std::int64_t> phase_{OVNYotPhaseIdle};
  std::atomic<double> msgTrailsMaxAge_{kDefaultMsgTrailsMaxAge};
  std::atomic<double> migrationNoticeDelay_{5};

  std::weak_ptr<OVNYotClientDelegate> delegate_;
  std::shared_ptr<OVNYotClock> clock_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::shared_ptr<OVNXPCServiceHelper> serviceHelper_;
  SettingsFactory thrumlineSettingsFactory_;
  bool offerTokenService_ = true;
  std::atomic<bool> tokenServiceStarted_{false};

  // Made once at construction, never replaced.
  std::shared_ptr<OVNYotCommandHandler> commandHandler_;
  std::shared_ptr<OVNYotPushCommandHandler> pushCommandHandler_;
  std::shared_ptr<OVNYotEventHandler> eventHandler_;
  std::shared_ptr<OVNYotStatusHandler> statusHandler_;
  std::shared_ptr<OVNYotRegistrationHandler> registrationHandler_;
  std::shared_ptr<OVNYotJWTokenHandler> tokenHandler_;
  std::shared_ptr<DataFeedHandler> dataFeedHandler_;
  std::shared_ptr<CommandResponseHandler> commandResponseHandler_;
  std::shared_ptr<OVNYotCommunicationsTrigger> trigger_;
  std::shared_ptr<OVNYotServerAuthenticator> serverAuthenticator_;
  std::shared_ptr<ZelGlobalSettingsProtocol> updateSettingsProxy_;

  // Guards every field below; held only to read or write one of them.
  mutable std::mutex mutex_;
  std::shared_ptr<OVNYotComputerStatus> computerStatus_;
  std::shared_ptr<MigrationBroker> migrationBroker_;
  std::optional<std::string> registrationEndpointId_;
  std::optional<std::string> registrationToken_;
  std::optional<std::string> serverUrl_;
  std::optional<std::string> endpointId_;
  std::optional<std::string> password_;
  std::optional<std::string> jwtToken_;
  std::optional<platform::foundation::Date> jwtTokenTriggerDate_;
  std::optional<std::string> deviceId_;
  std::optional<std::string> tenantId_;
  std::optional<std::vector<std::string>> registeredAppIds_;
  std::optional<std::map<std::string, std::string>> supplementUrls_;
  std::shared_ptr<OVNYotTimer> purgeMessageTrailsTimer_;
  std::optional<std::string> pushServer_;
  std::optional<double> pushFallbackPollInterval_;
  std::optional<double> pollInterval_;
  std::optional<double> flagPollingInterval_;
  platform::foundation::Date flagsLastFetched_ =
      platform::foundation::Date::dateWithTimeIntervalSince1970(0);
  std::optional<double> pushPingTimeoutInterval_;

  // Short locked writers of the fields the migration and pass-through code change.
  void setMigrationBroker(std::shared_ptr<MigrationBroker> broker);
  void setFlagsLastFetched(platform::foundation::Date date);
  void setComputerStatus(std::shared_ptr<OVNYotComputerStatus> status);
  void setIsEndpointMigrating(bool value) { isEndpointMigrating_ = value; }
  void setNeedsReregistering(bool value) { needsReregistering_ = value; }
};
