/*
 * Builds compressed JSON uploads for the service and turns its replies into results or thrown
 * errors. Requests get their headers from the helper's tokens and ids. For a reply, checkV2Reply
 * takes the status code from the final dictionary, passes on the helper's re-registration mark and
 * throws a YotV2Error unless the code is 200 to 299. The functions at the end read the HTTP
 * response, the error and the proxy details from that same dictionary.
 */
#include "YotClient/YotV2.h"

#include <zlib.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/OrvaneLogger.h"
#include "platform/foundation/JSON.h"

using platform::foundation::Data;
using platform::foundation::Value;

// verifyDataFeedResponse also uses this table backwards, to find the kind for a received code, so
// no two kinds may share a code. The unknown kind gives -1.
std::int64_t YotV2Error::statusCode() const {
  switch (kind_) {
    case Kind::tooManyRequests:
      return 429;
    case Kind::badRequest:
      return 400;
    case Kind::incorrectAuthHeader:
      return 401;
    case Kind::missingJWTFeatureCode:
      return 403;
    case Kind::contentTooLarge:
      return 413;
    case Kind::serviceUnavailable:
      return 503;
    case Kind::internalServerError:
      return 500;
    case Kind::unknown:
      break;
  }
  return -1;
}

// Returns literals, so the pointer stays valid even after the error object is gone.
const char* YotV2Error::what() const noexcept {
  switch (kind_) {
    case Kind::tooManyRequests:
      return "Too many requests";
    case Kind::badRequest:
      return "Bad request";
    case Kind::incorrectAuthHeader:
      return "Incorect auth header";
    case Kind::missingJWTFeatureCode:
      return "Missing JWT feature code";
    case Kind::contentTooLarge:
      return "Content too large";
    case Kind::serviceUnavailable:
      return "Service unavailable";
    case Kind::internalServerError:
      return "Internal Server Error";
    case Kind::unknown:
      break;
  }
  return "Unknown";
}

std::string YotV2Error::errorDescription() const { return what(); }

// The whole text must be one finite number not below zero: "120" gives 120 and "1.5" gives 1.5,
// while "120 s", "-5" and a date give nothing.
std::optional<double> YotV2Error::retryAfterSeconds(const std::string& text) {
  // An embedded NUL ends what strtod sees, so such a text is never read whole.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  // strtod skips leading white space by itself, so the check of the end pointer would not notice
  // it.
  if (std::strchr(" \t\n\v\f\r", text.front())) return std::nullopt;
  // With the C locale the decimal sign is a point, whatever locale the process uses.
  static locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double value = ::strtod_l(text.c_str(), &end, c);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // "inf" or "nan" would stop uploads for ever (or for no time): unreadable, as a negative is.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// True just for a JSON object whose purge is the boolean true; the number 1, the text "true" or an
// unreadable body gives false.
bool YotV2Error::purgeFlag(const std::optional<Data>& body) {
  if (!body) return false;
  auto json = platform::foundation::JSONSerialization::JSONObjectWithData(*body);
  if (!json || !json->asDictionary()) return false;
  const Value* purge = json->asDictionary()->find("purge");
  return purge && purge->isBoolean() && purge->asBool().value_or(false);
}

// A 503 finds its kind in the loop, 429 is handled apart because it carries a wait time and a
// purge flag, and 404 ends as unknown.
void YotV2Error::verifyDataFeedResponse(std::int64_t statusCode,
                                        const std::shared_ptr<OVNURLResponse>& response,
                                        const std::optional<Data>& data) {
  if (statusCode >= 200 && statusCode <= 299) return;
  for (Kind kind : {Kind::badRequest, Kind::incorrectAuthHeader, Kind::missingJWTFeatureCode,
                    Kind::contentTooLarge, Kind::serviceUnavailable, Kind::internalServerError}) {
    if (YotV2Error(kind).statusCode() == statusCode) throw YotV2Error(kind);
  }
  if (statusCode == 429) {
    // Sixty seconds apply when the HTTP response or the header is missing or its value is
    // unreadable, as with a Retry-After given as a date.
    double retryAfter = 60;
    if (auto http = OVNURLResponseV2::httpResponse(response)) {
      if (auto header = http->valueForHTTPHeaderField("Retry-After")) {
        retryAfter = retryAfterSeconds(*header).value_or(60);
      }
    }
    throw tooManyRequests(retryAfter, purgeFlag(data));
  }
  throw YotV2Error(Kind::unknown);
}

std::optional<Data> NSData::compressed(const Data& data) {
  // compressBound gives the largest size the result can have, so compress has enough room. It then
  // sets length to the bytes written, and the buffer is cut to that.
  uLongf length = ::compressBound(static_cast<uLong>(data.size()));
  Data out(length);
  if (::compress(out.data(), &length, data.data(), static_cast<uLong>(data.size())) != Z_OK) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

bool OVNYotHttpStatusV2::isSuccess(std::int64_t statusCode) {
  return statusCode >= 200 && statusCode <= 299;
}

// Ids the helper lacks are left out, not sent blank. Version 1.2 with registration token T gives
// the agent "Orvane YOT Client/1.2 macOS sessions T".
OVNYotHttpHelperV2::Headers OVNYotHttpHelperV2::yotHttpHeadersV2(const OVNYotHttpHelper& helper) {
  Headers headers;
  headers["Content-Type"] = "application/json";
  headers["Authorization"] = "Bearer " + helper.jwtToken().value_or("");
  const auto regToken = helper.regToken();
  // The service reads the registration token from here: it is sent, and never logged.
  headers["User-Agent"] = "Orvane YOT Client/" + helper.version().value_or("Unknown") +
                          " macOS sessions" + (regToken ? " " + *regToken : "");
  headers["accept-encoding"] = "gzip";
  if (auto customer = helper.customerId()) headers["Customer-Id"] = *customer;
  if (auto device = helper.deviceId()) headers["x-device-id"] = *device;
  if (auto tenant = helper.tenantId()) headers["x-tenant-id"] = *tenant;
  return headers;
}

// The token passed in replaces the helper's own. contentLength is taken as given, so it must match
// the body the caller sends.
OVNYotHttpHelperV2::Headers OVNYotHttpHelperV2::yotMigrationAPIHeaders(
    const OVNYotHttpHelper& helper, const std::string& token, std::int64_t contentLength) {
  Headers headers = yotHttpHeadersV2(helper);
  headers.erase("Customer-Id");
  headers["Authorization"] = "Bearer " + token;
  headers["accept"] = "application/json";
  headers["content-length"] = std::to_string(contentLength);
  return headers;
}

std::optional<platform::net::URLRequest> OVNYotHttpHelperV2::compressedUpload(
    const OVNYotHttpHelper& helper, const std::string& url, const Data& payload,
    std::size_t* compressedLength) {
  platform::net::URLRequest request(url);
  request.cachePolicy = platform::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = 60;
  auto body = NSData::compressed(payload);
  if (!body) return std::nullopt;
  request.headers = {};
  for (const auto& [name, value] : yotHttpHeadersV2(helper)) {
    request.setValueForHTTPHeaderField(value, name);
  }
  request.httpMethod = "POST";
  // In HTTP, deflate means the zlib format, which compress writes. A payload of 1000 bytes packed
  // into 300 gives Content-Length 300 and X-Uncompressed-Content-Length 1000.
  request.setValueForHTTPHeaderField("deflate", "Content-Encoding");
  request.setValueForHTTPHeaderField(std::to_string(body->size()), "Content-Length");
  request.setValueForHTTPHeaderField(std::to_string(payload.size()),
                                     "X-Uncompressed-Content-Length");
  // The size must be read before the body is moved into the request.
  if (compressedLength) *compressedLength = body->size();
  request.httpBody = std::move(*body);
  return request;
}

// The mark goes out by reference because the final check may throw, and the caller can still read
// it then.
void OVNYotHttpHelperV2::checkV2Reply(OVNYotHttpHelper& helper,
                                      const std::shared_ptr<OVNURLResponse>& response,
                                      const std::optional<Data>& data, bool& needsReregistration) {
  needsReregistration = helper.needsReregistration();
  const auto final = response ? response->finalResponse() : std::nullopt;
  const auto status =
      static_cast<std::int64_t>(helper.extractStatusCode(final.value_or(Value::Dictionary{})));
  // Reset after the mark was read and before the check that may throw, so a failed reply resets it
  // too.
  helper.resetReregistration();
  YotV2Error::verifyDataFeedResponse(status, response, data);
}

// Gives nothing at the first missing link, including an object of another type under responses.
std::optional<platform::net::HTTPURLResponse> OVNURLResponseV2::httpResponse(
    const std::shared_ptr<OVNURLResponse>& response) {
  if (!response) return std::nullopt;
  const auto final = response->finalResponse();
  if (!final) return std::nullopt;
  const Value* responses = final->find("responses");
  if (!responses || !responses->isObject()) return std::nullopt;
  auto http = responses->asObject<OVNHTTPURLResponse>();
  if (!http) return std::nullopt;
  return http->response();
}

std::optional<platform::foundation::Error> OVNURLResponseV2::error(
    const std::shared_ptr<OVNURLResponse>& response) {
  if (!response) return std::nullopt;
  const auto final = response->finalResponse();
  if (!final) return std::nullopt;
  const Value* e = final->find("error");
  if (!e || !e->isObject()) return std::nullopt;
  if (auto error = e->asObject<platform::foundation::Error>()) return *error;
  return std::nullopt;
}

// A missing response counts as an empty dictionary, so the description line is logged in any case;
// the proxy line needs a text.
void OVNURLResponseV2::logProxyUsed(const std::shared_ptr<OVNURLResponse>& response) {
  const auto final =
      response ? response->finalResponse().value_or(Value::Dictionary{}) : Value::Dictionary{};
  const std::string compact = response ? response->compactDescription() : std::string();
  std::uint64_t type = 0;
  if (const Value* t = final.find("brokerConfigType"); t && t->isInteger() && t->asDouble()) {
    type = static_cast<std::uint64_t>(*t->asDouble());
  }
  std::optional<std::string> text;
  if (const Value* d = final.find("proxyUsageDescription"); d && d->asString()) {
    text = *d->asString();
  }
  // For these two types the custom proxy's address replaces the general description; without an
  // address the proxy line is left out.
  if (type == 2 || type == 4) {
    text.reset();
    if (const Value* details = final.find("customProxyDetails");
        details && details->asDictionary()) {
      if (const Value* address = details->asDictionary()->find("proxyAddress");
          address && address->asString()) {
        text = *address->asString();
      }
    }
  }
  if (text) OrvaneLogger::yot().log("Proxiying via %{public}@", *text);
  OrvaneLogger::yot().log("Proxy Usage description %{public}@", compact);
}
