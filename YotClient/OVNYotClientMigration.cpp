// The facade's migration to another management server and its pass-through to the data feed and
// the command responses of the version 2 interface.

#include "YotClient/OVNYotClient.h"
#include "YotClient/OVNYotCommandBroker.h"
#include "YotClient/OVNYotMigrationEvent.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Queue.h"

namespace {

std::vector<std::string> productNames(
    const std::optional<platform::foundation::Value::Array>& list) {
  std::vector<std::string> names;
  if (!list) return names;
  for (const auto& item : *list) {
    if (const std::string* name = item.asString()) names.push_back(*name);
  }
  return names;
}

}  // namespace

// Migration

bool OVNYotClient::commandHandlerDidReceiveMigrationRequestWithConclaveURL(
    OVNYotCommandHandler& handler, const std::optional<std::string>& url,
    const std::optional<std::string>& registrationToken) {
  (void)handler;
  setIsEndpointMigrating(true);
  phase_ = OVNYotPhaseMigrating;
  // A command without a server or a token fails as a migration to nowhere (the broker answers
  // "Error: No response data available"), so the service hears of it.
  performConclaveMigrationWithServerURL(url.value_or(""), registrationToken.value_or(""));
  return true;
}

void OVNYotClient::performConclaveMigrationWithServerURL(const std::string& url,
                                                         const std::string& token) {
  OrvaneLogger::migration().log("Starting conclave migration...");
  auto broker = MigrationBroker::initWithServerUrl(url, token, weak_from_this(), helper_);
  setMigrationBroker(broker);
  std::optional<platform::foundation::Value::Array> products;
  if (auto settings = updateSettingsProxy()) products = settings->arrayForKey("Products");
  if (auto d = delegate()) d->refreshAgentStatus();
  // The record is replaced whole: a registration may be reading the current one.
  std::optional<std::string> statusText;
  if (auto current = computerStatus()) {
    auto updated = std::make_shared<OVNYotComputerStatus>(*current);
    updated->products = productNames(products);
    setComputerStatus(updated);
    statusText = updated->computerStatus();
  }
  broker->performEndpointMigrationWithComputerStatus(statusText.value_or(""));
}

void OVNYotClient::migrationDidSucceedWithResponse(
    const std::map<std::string, std::string>& response, const std::string& token,
    const std::string& serverUrl) {
  OrvaneLogger::migration().log("Endpoint migration succeeded");
  setFlagsLastFetched(platform::foundation::Date::dateWithTimeIntervalSince1970(0));
  postEvent(getMigrationEventXMLStringForResult(true, token, std::nullopt),
            OVNYotMigrationEvent::kAppId);
  eventHandler_->sendEventsToServer();
  const auto delay = std::chrono::duration<double>(migrationNoticeDelay());
  platform::dispatch::Queue::main()->after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(delay),
      [weak = weak_from_this(), response, token, serverUrl] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) {
          d->yotClientDidMigrateEndpointWithCredentials(*self, response, token, serverUrl);
        }
      });
}

void OVNYotClient::migrationDidFailWithError(const std::string& error, const std::string& token) {
  OrvaneLogger::migration().error("Endpoint migration failed with error: %s", error.c_str());
  postEvent(getMigrationEventXMLStringForResult(false, token, error), OVNYotMigrationEvent::kAppId);
  phase_ = OVNYotPhaseCommandsDone;
  setIsEndpointMigrating(false);
  // While the command run that asked for the migration is still going (always so for a failure
  // found before anything was sent), its end carries the cycle on at phase 8: a worker run here
  // as well would start a second event step beside the first. The command broker is idle before
  // it reports the run's end.
  if (commandHandler_->commandBroker()->currentState() != OVNYotCommandBroker::Idle) return;
  triggerWorker();
}

std::string OVNYotClient::getMigrationEventXMLStringForResult(
    bool success, const std::string& token, const std::optional<std::string>& error) {
  return OVNYotMigrationEvent::xmlString(success, token, error, clock_->now());
}

void OVNYotClient::purgeDataForMigration() {
  resetPushConnection();
  trigger_->stop();
  clearStatusCache();
  purgeEvents();
  if (auto settings = thrumlineSettings()) settings->executeCommand("PrepareForReRegistering");
  requestJWTokenRefresh(nullptr);
}

void OVNYotClient::yotAgentDidFinishMigrating() {
  phase_ = OVNYotPhaseIdle;
  setIsEndpointMigrating(false);
  trigger_->startWithDelegate(weak_from_this());
  triggerWorker();
}

// Data feed

void OVNYotClient::sendScheduledQueryResultsWithData(const std::vector<Data>& data,
                                                     const std::vector<std::string>& fileIds) {
  const auto token = jwtToken();
  if (token && !token->empty()) {
    dataFeedHandler_->sendData(data, fileIds);
    return;
  }
  OrvaneDiagnostics("datafeed", "No JWT token, can't upload.");
  for (const auto& fileId : fileIds) sendDataDidFailWithFileId(fileId, false, false);
}

void OVNYotClient::sendDataDidCompleteWithFileId(const std::string& fileId) {
  if (auto d = delegate()) d->sendScheduledQueryDataDidComplete(*this, fileId);
}

void OVNYotClient::sendDataDidFailWithFileId(const std::string& fileId, bool deleteFile,
                                             bool needsReregistration) {
  flagReregistration(needsReregistration, "Re-registration has been set by DataFeedHandler.");
  if (auto d = delegate()) d->sendScheduledQueryDataDidFail(*this, fileId, deleteFile);
}

void OVNYotClient::sendDataWillBePostponedWithFileId(const std::string& fileId,
                                                     platform::foundation::Date postponedUntil) {
  if (auto d = delegate()) d->sendDataWillBePostponed(*this, fileId, postponedUntil);
}

void OVNYotClient::purgeUploads() {
  if (auto d = delegate()) d->purgeUploads(*this);
}

void OVNYotClient::setNeedsBackoffFor(double seconds) {
  if (auto d = delegate()) d->setNeedsBackoffFor(*this, seconds);
}

// Command responses

bool OVNYotClient::postCommandResponse(const std::string& response,
                                       const std::string& correlationId, const std::string& appId) {
  if (!registered()) {
    OrvaneDiagnostics("status",
                      "Registration incomplete, cannot post command response for appId: %@", appId);
    return false;
  }
  commandResponseHandler_->sendCommandResponse(response, deviceId().value_or(""), appId,
                                               correlationId);
  return true;
}

void OVNYotClient::commandResponseDidFailWithNeedsReregistration(bool needsReregistration) {
  if (needsReregistration) setNeedsReregistering(true);
}
