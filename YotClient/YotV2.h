#pragma once

// What the senders of the version 2 (JSON) interface share: the two header sets, the compressed
// upload, the reply check with its error value, and the reply-side readers of the broker's
// record. Nothing here keeps state.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "YotClient/OVNYotHttpHelper.h"
#include "network/OVNURLResponse.h"
#include "platform/foundation/Data.h"
#include "platform/net/URLRequest.h"

// The tag of the data feed's diagnostics lines.
inline constexpr const char* yotDataFeedBrokerDiagnosticsTag = "datafeed";

// The error value of the version 2 interface, thrown by the reply check.
class YotV2Error : public std::exception {
 public:
  enum class Kind {
    tooManyRequests,
    badRequest,
    incorrectAuthHeader,
    missingJWTFeatureCode,
    contentTooLarge,
    serviceUnavailable,
    internalServerError,
    unknown,
  };

  YotV2Error(Kind kind) : kind_(kind) {}  // NOLINT: a case converts, as in the error's enum
  static YotV2Error tooManyRequests(double retryAfter, bool purge) {
    YotV2Error e(Kind::tooManyRequests);
    e.retryAfter_ = retryAfter;
    e.purge_ = purge;
    return e;
  }

  Kind kind() const { return kind_; }
  double retryAfter() const { return retryAfter_; }  // tooManyRequests only
  bool purge() const { return purge_; }              // tooManyRequests only

  std::int64_t statusCode() const;
  std::string errorDescription() const;
  std::string localizedDescription() const { return errorDescription(); }
  const char* what() const noexcept override;

  // Same case and, for tooManyRequests, equal retry-after (NaN equals nothing) and purge flag.
  friend bool operator==(const YotV2Error& a, const YotV2Error& b) {
    if (a.kind_ != b.kind_) return false;
    return a.kind_ != Kind::tooManyRequests ||
           (a.retryAfter_ == b.retryAfter_ && a.purge_ == b.purge_);
  }

  // Returns for a status of 200 to 299; throws the status's error otherwise.
  static void verifyDataFeedResponse(std::int64_t statusCode,
                                     const std::shared_ptr<OVNURLResponse>& response,
                                     const std::optional<platform::foundation::Data>& data);

  // "Retry-After" read as a number of seconds: the whole text as `strtod` reads it in the "C"
  // locale, no leading white space; a value that is not finite or is negative is unreadable.
  static std::optional<double> retryAfterSeconds(const std::string& text);
  // "purge" of a JSON object body when it is a boolean; false otherwise.
  static bool purgeFlag(const std::optional<platform::foundation::Data>& body);

 private:
  Kind kind_;
  double retryAfter_ = 0;
  bool purge_ = false;
};

namespace NSData {
// zlib's one-shot compress() at the default level (RFC 1950 stream); nothing when zlib fails.
std::optional<platform::foundation::Data> compressed(const platform::foundation::Data& data);
}  // namespace NSData

// Additions to OVNYotHttpStatus.
namespace OVNYotHttpStatusV2 {
// 200 to 299 inclusive (the version 1 test accepts only 200, 201 and 204).
bool isSuccess(std::int64_t statusCode);
}  // namespace OVNYotHttpStatusV2

// Additions to OVNYotHttpHelper.
namespace OVNYotHttpHelperV2 {
using Headers = std::map<std::string, std::string>;
// The version 2 header set, built afresh from the helper's current values.
Headers yotHttpHeadersV2(const OVNYotHttpHelper& helper);
// The version 2 set without "Customer-Id", the migration token as the bearer, "accept" and
// "content-length" added.
Headers yotMigrationAPIHeaders(const OVNYotHttpHelper& helper, const std::string& token,
                               std::int64_t contentLength);

// The compressed upload of a payload to a URL: nothing when compression fails. `compressedLength`
// receives the body's length.
std::optional<platform::net::URLRequest> compressedUpload(const OVNYotHttpHelper& helper,
                                                          const std::string& url,
                                                          const platform::foundation::Data& payload,
                                                          std::size_t* compressedLength = nullptr);

// The reply check: the re-registration flag read (into `needsReregistration`), the status
// extracted, the flag reset, then the classification (throws YotV2Error).
void checkV2Reply(OVNYotHttpHelper& helper, const std::shared_ptr<OVNURLResponse>& response,
                  const std::optional<platform::foundation::Data>& data, bool& needsReregistration);
}  // namespace OVNYotHttpHelperV2

// Additions to OVNURLResponse.
namespace OVNURLResponseV2 {
// The HTTP response of the last attempt, when it is one.
std::optional<platform::net::HTTPURLResponse> httpResponse(
    const std::shared_ptr<OVNURLResponse>& response);
// The error of the last attempt, when it is an error object.
std::optional<platform::foundation::Error> error(const std::shared_ptr<OVNURLResponse>& response);
// Logs the route the last attempt took, on the management client's log.
void logProxyUsed(const std::shared_ptr<OVNURLResponse>& response);
}  // namespace OVNURLResponseV2
