// The facade's migration to another management server and its pass-through to the data feed and
// the command responses of the version 2 interface.

#include "YotClient/OVNYotClient.h"

bool OVNYotClient::commandHandlerDidReceiveMigrationRequestWithConclaveURL(
    OVNYotCommandHandler& handler, const std::optional<std::string>& url,
    const std::optional<std::string>& registrationToken) {
  (void)handler, (void)url, (void)registrationToken;
  return true;
}

void OVNYotClient::performConclaveMigrationWithServerURL(const std::string& url,
                                                         const std::string& token) {
  (void)url, (void)token;
}

void OVNYotClient::migrationDidSucceedWithResponse(
    const std::map<std::string, std::string>& response, const std::string& token,
    const std::string& serverUrl) {
  (void)response, (void)token, (void)serverUrl;
}

void OVNYotClient::migrationDidFailWithError(const std::string& error, const std::string& token) {
  (void)error, (void)token;
}

std::string OVNYotClient::getMigrationEventXMLStringForResult(
    bool success, const std::string& token, const std::optional<std::string>& error) {
  (void)success, (void)token, (void)error;
  return {};
}

void OVNYotClient::purgeDataForMigration() {}

void OVNYotClient::yotAgentDidFinishMigrating() {}

void OVNYotClient::sendScheduledQueryResultsWithData(const std::vector<Data>& data,
                                                     const std::vector<std::string>& fileIds) {
  (void)data, (void)fileIds;
}

void OVNYotClient::sendDataDidCompleteWithFileId(const std::string& fileId) { (void)fileId; }

void OVNYotClient::sendDataDidFailWithFileId(const std::string& fileId, bool deleteFile,
                                             bool needsReregistration) {
  (void)fileId, (void)deleteFile, (void)needsReregistration;
}

void OVNYotClient::sendDataWillBePostponedWithFileId(const std::string& fileId,
                                                     platform::foundation::Date postponedUntil) {
  (void)fileId, (void)postponedUntil;
}

void OVNYotClient::purgeUploads() {}

void OVNYotClient::setNeedsBackoffFor(double seconds) { (void)seconds; }

bool OVNYotClient::postCommandResponse(const std::string& response,
                                       const std::string& correlationId, const std::string& appId) {
  (void)response, (void)correlationId, (void)appId;
  return false;
}

void OVNYotClient::commandResponseDidFailWithNeedsReregistration(bool needsReregistration) {
  (void)needsReregistration;
}
