/*
 * Sends the computer status to another server and turns the JSON reply into four identity strings
 * for the delegate. The status text and the URL are checked before sending, and a failure there is
 * reported at once; later outcomes arrive through handleReply, called from the request's reply
 * block. Both paths end in report, which chooses the success or the failure callback. The fields
 * are filled by initWithServerUrl and only read afterwards.
 */
#include "YotClient/MigrationBroker.h"

#include <algorithm>
#include <cctype>

#include "YotClient/CommandResponse.h"
#include "YotClient/YotV2.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/URL.h"

using platform::foundation::Data;
using platform::foundation::Value;

namespace {
// Position counts here: decode fills its array by this index and encode pairs it with its own list
// of values, so a key moved here must move in both. Index 3, "password", is the constructor's
// fourth argument.
const char* const kKeys[] = {"endpoint_id", "device_id", "tenant_id", "password"};
}  // namespace

std::optional<MigrationResponse> MigrationResponse::decode(const Data& json) {
  auto value = platform::foundation::JSONSerialization::JSONObjectWithData(json);
  // Text that does not parse and valid JSON of another shape, such as an array, both end here.
  if (!value || !value->asDictionary()) return std::nullopt;
  std::string fields[4];
  for (int k = 0; k < 4; ++k) {
    const Value* member = value->asDictionary()->find(kKeys[k]);
    // A missing member and one of another type are refused alike, so a number under "device_id"
    // gives nothing rather than a partly filled identity. An empty string passes.
    if (!member || !member->isString()) return std::nullopt;
    fields[k] = *member->asString();
  }
  return MigrationResponse(fields[0], fields[1], fields[2], fields[3]);
}

Data MigrationResponse::encode() const {
  // Written by hand so that the members keep their order.
  const std::string* values[] = {&endpointId_, &deviceId_, &tenantId_, &password_};
  std::string text = "{";
  for (int k = 0; k < 4; ++k) {
    // A lone string is not a top-level object or array, so it needs FragmentsAllowed. The
    // serializer supplies the quotes and escapes; if it fails, the member is written as an empty
    // string.
    auto quoted = platform::foundation::JSONSerialization::dataWithJSONObject(
        Value(*values[k]), platform::foundation::JSONSerialization::FragmentsAllowed);
    text += std::string(k ? "," : "") + "\"" + kKeys[k] +
            "\":" + (quoted ? std::string(quoted->begin(), quoted->end()) : std::string("\"\""));
  }
  text += "}";
  return Data(text.begin(), text.end());
}

std::shared_ptr<MigrationBroker> MigrationBroker::initWithServerUrl(
    const std::string& serverUrl, const std::string& token,
    std::weak_ptr<MigrationBrokerDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> httpHelper) {
  // The constructor is private, so std::make_shared cannot reach it. The shared pointer must exist
  // before shared_from_this is used for a request.
  std::shared_ptr<MigrationBroker> broker(new MigrationBroker());
  broker->serverUrl_ = serverUrl;
  broker->registrationToken_ = token;
  broker->delegate_ = std::move(delegate);
  broker->httpHelper_ = std::move(httpHelper);
  return broker;
}

void MigrationBroker::report(const std::optional<std::map<std::string, std::string>>& identity,
                             const std::string& error) const {
  // The delegate is held weakly; once it is gone, the outcome is dropped.
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (identity) {
    delegate->migrationDidSucceedWithResponse(*identity, registrationToken_, serverUrl_);
  } else {
    delegate->migrationDidFailWithError(error, registrationToken_);
  }
}

void MigrationBroker::performEndpointMigrationWithComputerStatus(
    const std::string& computerStatus) {
  if (computerStatus.empty() || !OVNYotIsValidUTF8(computerStatus)) {
    OrvaneLogger::yot().log("Migration Failed: Unable to get computer status");
    report(std::nullopt, kMigrationStatusFailure);
    return;
  }
  auto sessionBroker = httpHelper_->sessionBroker();
  const auto headers = OVNYotHttpHelperV2::yotMigrationAPIHeaders(
      *httpHelper_, registrationToken_, static_cast<std::int64_t>(computerStatus.size()));
  // The new server's identity is checked by the pinned trust, which protects only TLS: the
  // token and the status go to an https server or nowhere.
  auto base = platform::foundation::URL::URLWithString(serverUrl_);
  // An unparsable URL gets the same failure text as an empty reply, although nothing was sent.
  if (!base || base->scheme() != "https") {
    OrvaneLogger::yot().log("Error: No response data available");
    report(std::nullopt, kMigrationNoDataFailure);
    return;
  }
  platform::net::URLRequest request(
      base->URLByAppendingPathComponent("/v2/migrate").absoluteString());
  request.cachePolicy = platform::net::URLRequestCachePolicy::UseProtocolCachePolicy;
  request.timeoutInterval = 60;
  request.httpMethod = "POST";
  for (const auto& [name, value] : headers) request.setValueForHTTPHeaderField(value, name);
  request.httpBody = Data(computerStatus.begin(), computerStatus.end());
  // The reply block owns the broker, so it lives until the reply even if its creator lets go of
  // it.
  auto self = shared_from_this();
  sessionBroker->dataWithRequest(
      request, [self](std::shared_ptr<OVNURLResponse> response, std::optional<Data> data) {
        self->handleReply(response, data);
      });
}

void MigrationBroker::handleReply(const std::shared_ptr<OVNURLResponse>& response,
                                  const std::optional<Data>& data) const {
  const auto final = response ? response->finalResponse() : std::nullopt;
  const auto status = static_cast<std::int64_t>(
      httpHelper_->extractStatusCode(final.value_or(Value::Dictionary{})));
  // Both are needed: a success status without a body and an error status with one end in the
  // no-data failure below.
  if (data && OVNYotHttpStatusV2::isSuccess(status)) {
    auto decoded = MigrationResponse::decode(*data);
    if (!decoded) {
      OrvaneLogger::yot().log("Error serializing migration response body");
      report(std::nullopt, kMigrationSerializingFailure);
      return;
    }
    report(std::map<std::string, std::string>{{"endpoint_id", decoded->endpointId()},
                                              {"device_id", decoded->deviceId()},
                                              {"tenant_id", decoded->tenantId()},
                                              {"password", decoded->password()}},
           {});
    return;
  }
  OrvaneLogger::yot().log("Error: No response data available");
  report(std::nullopt, kMigrationNoDataFailure);
}
