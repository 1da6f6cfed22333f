/*
 * Collects the outcome of every route tried for a request and renders it as dictionaries or as log
 * text. addResultWithProxy appends one element to each of the parallel arrays under the lock, and
 * the readers copy or combine them under the same lock. The dictionaries are built on demand by
 * index, so an attempt is complete only because the arrays grow together.
 */
#include "network/OVNURLResponse.h"

#include "foundation/NSArray+Orvane.h"
#include "foundation/OVNProductInfo.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/net/HTTPStatus.h"

using platform::foundation::Value;

namespace {

constexpr const char* kProxyUsageDescription = "proxyUsageDescription";
constexpr const char* kBrokerConfigType = "brokerConfigType";
constexpr const char* kCustomProxyDetails = "customProxyDetails";
constexpr const char* kStatusCode = "statusCode";
constexpr const char* kStatusDescription = "statusDescription";
constexpr const char* kError = "error";
constexpr const char* kHttpStatusSuccess = "httpStatusSuccess";
constexpr const char* kResponses = "responses";
constexpr const char* kDownloadedFileLocation = "downloadedFileLocation";
constexpr const char* kHttpHeaders = "httpHeaders";

// Turns a failed lookup into the null object, so that a detail the caller left out still takes up
// its place in the array.
Value ValueOrNull(const Value* value) { return value ? *value : Value(); }

}  // namespace

Value::Dictionary OVNHTTPURLResponse::allHeaderFields() const {
  Value::Dictionary fields;
  for (const auto& [name, value] : response_.allHeaderFields.all()) fields.set(name, value);
  return fields;
}

void OVNHTTPURLResponse::encodeWithCoder(platform::foundation::Coder& coder) const {
  coder.encodeObject(Value(response_.url), "URL");
  coder.encodeInt64(response_.statusCode, "statusCode");
  coder.encodeObject(Value(allHeaderFields()), "allHeaderFields");
}

std::string OVNHTTPURLResponse::description() const {
  return "<NSHTTPURLResponse> { URL: " + response_.url +
         " } { Status Code: " + std::to_string(response_.statusCode) + " }";
}

void OVNURLResponse::addResultWithProxy(
    const Dictionary& details, const std::optional<platform::net::HTTPURLResponse>& response,
    const std::optional<platform::foundation::Data>& /*data*/,
    const std::optional<std::string>& downloadedFileLocation,
    const std::optional<platform::foundation::Error>& error) {
  const Value* custom = details.find(kCustomProxyDetails);
  // A missing entry, one that is not a dictionary and an empty dictionary are all recorded as the
  // null object.
  const bool customHasContent = custom && custom->isDictionary() && custom->count() > 0;
  const std::int64_t status = response ? response->statusCode : 0;
  // An error outweighs the status: 204 without an error is a success, 200 with an error is not.
  // Without a response the status is 0, which falls outside the range.
  const bool success = !error && status >= 200 && status <= 299;

  // One lock spans all the appends. If it were released between them, a reader could find arrays
  // of different lengths and index past the end of a shorter one.
  std::lock_guard<std::mutex> guard(lock_);
  proxyUsageDescription_.push_back(ValueOrNull(details.find(kProxyUsageDescription)));
  customProxyDetails_.push_back(customHasContent ? *custom : Value());
  proxyConfigType_.push_back(ValueOrNull(details.find(kBrokerConfigType)));
  // Without a response this stores the number 0, not the null object, while the responses and
  // headers entries do become null.
  statusCode_.push_back(Value(status));
  responses_.push_back(response ? Value(std::make_shared<OVNHTTPURLResponse>(*response)) : Value());
  statusDescription_.push_back(Value(platform::net::localizedStringForStatusCode(status)));
  error_.push_back(error ? Value(std::make_shared<platform::foundation::Error>(*error)) : Value());
  // Stored as the number 1 or 0, not as a boolean.
  httpStatusSuccess_.push_back(Value(std::uint64_t{success ? 1u : 0u}));
  downloadedFileLocation_.push_back(downloadedFileLocation ? Value(*downloadedFileLocation)
                                                           : Value());
  headers_.push_back(response ? Value(OVNHTTPURLResponse(*response).allHeaderFields()) : Value());
}

// Generates one getter per array; the parameter has to match both the method name and the member
// name without its trailing underscore. The copy is made before the guard releases the lock.
#define ORV_ARRAY_ACCESSOR(name)                       \
  OVNURLResponse::Array OVNURLResponse::name() const { \
    std::lock_guard<std::mutex> guard(lock_);          \
    return name##_;                                    \
  }
ORV_ARRAY_ACCESSOR(proxyUsageDescription)
ORV_ARRAY_ACCESSOR(proxyConfigType)
ORV_ARRAY_ACCESSOR(customProxyDetails)
ORV_ARRAY_ACCESSOR(statusCode)
ORV_ARRAY_ACCESSOR(statusDescription)
ORV_ARRAY_ACCESSOR(error)
ORV_ARRAY_ACCESSOR(httpStatusSuccess)
ORV_ARRAY_ACCESSOR(responses)
ORV_ARRAY_ACCESSOR(downloadedFileLocation)
ORV_ARRAY_ACCESSOR(headers)
#undef ORV_ARRAY_ACCESSOR

OVNURLResponse::Array OVNURLResponse::resultOfSessionsLocked() const {
  // Headers are recorded for every attempt and filtered only here. The edition is asked once per
  // call, so all entries of one result have the same keys.
  const bool withHeaders = OVNProductInfo::isOrvaneKinfold();
  Array sessions;
  // The caller must hold lock_. The length of one array serves for all of them, which relies on
  // addResultWithProxy appending to each.
  for (std::size_t i = 0; i < proxyUsageDescription_.size(); ++i) {
    Dictionary entry;
    entry.set(kProxyUsageDescription, proxyUsageDescription_[i]);
    entry.set(kBrokerConfigType, proxyConfigType_[i]);
    entry.set(kCustomProxyDetails, customProxyDetails_[i]);
    entry.set(kStatusCode, statusCode_[i]);
    entry.set(kStatusDescription, statusDescription_[i]);
    entry.set(kError, error_[i]);
    entry.set(kHttpStatusSuccess, httpStatusSuccess_[i]);
    entry.set(kResponses, responses_[i]);
    entry.set(kDownloadedFileLocation, downloadedFileLocation_[i]);
    if (withHeaders) entry.set(kHttpHeaders, headers_[i]);
    sessions.emplace_back(std::move(entry));
  }
  return sessions;
}

OVNURLResponse::Array OVNURLResponse::resultOfSessions() const {
  // The mutex is not recursive, so the helper called under it must read the members directly and
  // not go through the public getters.
  std::lock_guard<std::mutex> guard(lock_);
  return resultOfSessionsLocked();
}

std::optional<OVNURLResponse::Dictionary> OVNURLResponse::finalResponse() const {
  // Takes no lock of its own, because resultOfSessions locks; the rest works on the local copy.
  Array sessions = resultOfSessions();
  if (sessions.empty()) return std::nullopt;
  // Each element was built from a Dictionary, so the pointer from asDictionary is not null here.
  return *sessions.back().asDictionary();
}

std::string OVNURLResponse::description() const {
  return NSArray::singleLineDescription(resultOfSessions());
}

std::string OVNURLResponse::compactDescription() const {
  Array compact;
  {
    // The inner scope ends the lock before the text is formatted, so slow formatting does not hold
    // up threads that add results.
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < proxyUsageDescription_.size(); ++i) {
      compact.emplace_back(Dictionary{{kBrokerConfigType, proxyConfigType_[i]},
                                      {kProxyUsageDescription, proxyUsageDescription_[i]},
                                      {kStatusDescription, statusDescription_[i]},
                                      {kStatusCode, statusCode_[i]},
                                      {kError, error_[i]}});
    }
  }
  return NSArray::singleLineDescription(compact);
}
