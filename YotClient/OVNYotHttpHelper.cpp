/*
 * Builds authenticated HTTPS requests, answers the authentication challenges met while they run,
 * and turns a broker response into a flat reply, with small functions for credentials, status
 * codes, retry delays and path encoding. makeRequest() hands the endpoint ID and password to the
 * helper, where both the headers and the challenge handler pick them up. A challenge in the
 * "register" realm raises a flag that readReply() reports as status 401 and then clears. The
 * identity values are read under mutex_, while the getters, setter and reset for the broker
 * configuration go through a serial queue that start() creates.
 */
#include "YotClient/OVNYotHttpHelper.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "foundation/NSData+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/net/HTTPStatus.h"

using platform::foundation::Value;

namespace {

constexpr const char* kHelperTag = "YotHttpHelper";

std::uint32_t randomBelow2To29() {
  std::uint32_t r = 0;
  // If the random source fails, r becomes 0 and the retry delay is simply its base value, without
  // any spread.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 0;
  return r & ((1u << 29) - 1);
}

// A missing entry and one that is not a string both give an empty string, so readReply() can pass
// the result of find() straight in.
std::string text(const Value* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

}  // namespace

// Joins three fields with two colons before encoding. An empty field keeps its colon, so "id",
// "pw" and no token encode "id:pw:".
std::string OVNYotAuthentication::authStringForId(const std::string& endpointId,
                                                  const std::string& password,
                                                  const std::string& regToken) {
  const std::string credentials = endpointId + ":" + password + ":" + regToken;
  return "Basic " + NSData::base64EncodedStringWithoutLineBreaks(
                        platform::foundation::Data(credentials.begin(), credentials.end()));
}

// Decodes Base64 text into a pair, accepting exactly one colon. "a:b" gives ("a", "b") and ":"
// gives two empty strings, while "a:b:c" and empty input give nullopt. The three-field text made
// by authStringForId() is therefore not accepted here.
std::optional<std::pair<std::string, std::string>> OVNYotAuthentication::credentialsFromData(
    const platform::foundation::Data& data) {
  const platform::foundation::Data decoded =
      NSData::dataFromBase64String(std::string(data.begin(), data.end()));
  const std::string textValue(decoded.begin(), decoded.end());
  if (textValue.empty() || std::count(textValue.begin(), textValue.end(), ':') != 1) {
    return std::nullopt;
  }
  const auto colon = textValue.find(':');
  return std::make_pair(textValue.substr(0, colon), textValue.substr(colon + 1));
}

bool OVNYotAuthentication::canAuthenticateAgainstProtectionSpace(
    const platform::net::URLProtectionSpace& space) {
  return space.authenticationMethod == platform::net::NSURLAuthenticationMethodHTTPBasic ||
         space.authenticationMethod == platform::net::NSURLAuthenticationMethodServerTrust;
}

bool OVNYotHttpStatus::isSuccess(std::int32_t status) {
  return status == 200 || status == 201 || status == 204;
}
bool OVNYotHttpStatus::isNotFound(std::int32_t status) { return status == 404; }
// Returns 0 for success, 3 for 404 and 1 for everything else, including the 0 that
// extractStatusCode() returns when there is no usable status.
int OVNYotHttpStatus::errorType(std::int32_t status) {
  return isSuccess(status) ? 0 : isNotFound(status) ? 3 : 1;
}

std::uint64_t OVNYotUtils::retryIntervalSeconds(std::uint64_t retryCount) {
  return retryIntervalSeconds(retryCount, randomBelow2To29);
}

// The base doubles from 20 seconds and is capped at 1800: counts 1 to 8 give 20, 40, 80, 160, 320,
// 640, 1280 and 1800. A count of 0 acts as 1 and anything above 8 as 8, which also keeps the shift
// small. The result lies from base up to, but not including, twice base.
std::uint64_t OVNYotUtils::retryIntervalSeconds(std::uint64_t retryCount,
                                                const RandomSource& random) {
  const std::uint64_t k = std::min<std::uint64_t>(std::max<std::uint64_t>(retryCount, 1), 8) - 1;
  const std::uint64_t base = std::min<std::uint64_t>(20ull << k, 1800);
  // A caller's random source may return more than 29 bits; the mask keeps the factor below 2.
  const std::uint64_t r = random() & ((1u << 29) - 1);
  // Fixed-point form of base * (1 + r / 2^29), multiplied first so the fraction is not lost. With
  // count 3 and r = 2^28, 80 becomes 120. The largest product, just under 1800 * 2^30, fits easily
  // in 64 bits.
  return base * ((1ull << 29) + r) / (1ull << 29);
}

platform::foundation::Error yotConnectionError(std::int64_t status) {
  return platform::foundation::Error(
      "YotConnectionErrorDomain", status,
      {{platform::foundation::NSLocalizedDescriptionKey,
        Value(platform::net::localizedStringForStatusCode(status))}});
}

// Percent-encodes byte by byte, so "a/b" becomes "a%2Fb" and a multi-byte UTF-8 character becomes
// several escapes. "%" is escaped too, so encoding a text twice changes it again.
std::string OVNYotPathSegment(const std::string& textValue) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum() and would index
  // outside digits.
  for (unsigned char c : textValue) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ';') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::shared_ptr<OVNYotHttpHelper> OVNYotHttpHelper::sharedHelper() {
  // Made on first use and never destroyed: it owns a broker and threads that outlive main().
  static const std::shared_ptr<OVNYotHttpHelper>* shared = [] {
    // The shared_ptr must exist before start() runs, because start() calls weak_from_this(), which
    // is empty until a shared_ptr owns the object. create() keeps the same order.
    auto* helper = new std::shared_ptr<OVNYotHttpHelper>(new OVNYotHttpHelper());
    auto configuration = OVNURLBrokerConfiguration::defaultConfiguration();
    configuration->setEnableSmartReset(true);
    (*helper)->start(nullptr, configuration);
    return helper;
  }();
  return *shared;
}

std::shared_ptr<OVNYotHttpHelper> OVNYotHttpHelper::create(
    std::shared_ptr<OVNURLSessionHandler> handler,
    std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  std::shared_ptr<OVNYotHttpHelper> helper(new OVNYotHttpHelper());
  helper->start(std::move(handler), std::move(configuration));
  return helper;
}

OVNYotHttpHelper::~OVNYotHttpHelper() = default;

void OVNYotHttpHelper::start(std::shared_ptr<OVNURLSessionHandler> handler,
                             std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  taskQueue_ = platform::dispatch::Queue::serial("com.orvane.yot.httpHelper.taskqueue");
  needsReregistration_ = false;
  sessionConfig_ = configuration;
  // Without a handler, as for the shared helper, the broker is built with its own defaults.
  urlBroker_ = handler ? std::make_shared<OVNURLBroker>(std::move(handler))
                       : std::make_shared<OVNURLBroker>();
  // The callback holds the helper weakly, since the helper owns the broker and a strong reference
  // could keep both alive forever. A challenge arriving after the helper is gone is refused.
  std::weak_ptr<OVNYotHttpHelper> weak = weak_from_this();
  urlBroker_->startWithConfiguration(
      configuration, [weak](const platform::net::URLAuthenticationChallenge& challenge,
                            const platform::net::URLRequest& request) {
        auto helper = weak.lock();
        return helper ? helper->handleAuthenticationChallenge(challenge, request)
                      : OVNAuthenticationAnswer::refuse();
      });
}

// Takes mutex_ for the whole build, so all the headers come from one consistent set of values.
// Customer-Id is left out when unset or empty, while missing credentials become empty fields in
// Authorization.
std::vector<std::pair<std::string, std::string>> OVNYotHttpHelper::yotHttpHeader() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  if (customerId_ && !customerId_->empty()) headers.emplace_back("Customer-Id", *customerId_);
  headers.emplace_back("Authorization", OVNYotAuthentication::authStringForId(
                                            endpointId_.value_or(""), password_.value_or(""),
                                            regToken_.value_or("")));
  headers.emplace_back("User-Agent", "Orvane YOT Client/" + version_.value_or("Unknown") +
                                         " macOS sessions" + (regToken_ ? " regToken" : ""));
  return headers;
}

// Reads on the serial queue, so it cannot overlap the replacement made by setSessionConfig().
std::shared_ptr<OVNURLBroker> OVNYotHttpHelper::sessionBroker() {
  return taskQueue_->sync([this] { return urlBroker_; });
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNYotHttpHelper::sessionConfig() {
  return taskQueue_->sync([this] { return sessionConfig_; });
}

void OVNYotHttpHelper::setSessionConfig(std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  taskQueue_->sync([&] {
    sessionConfig_ = configuration;
    urlBroker_->updateConfiguration(configuration);
  });
}

// Applies the current configuration again without waiting. It is read when the block runs, so a
// change queued earlier is the one applied.
void OVNYotHttpHelper::resetSession() {
  std::weak_ptr<OVNYotHttpHelper> weak = weak_from_this();
  taskQueue_->async([weak] {
    if (auto helper = weak.lock()) helper->urlBroker_->updateConfiguration(helper->sessionConfig_);
  });
}

OVNAuthenticationAnswer OVNYotHttpHelper::handleAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const platform::net::URLRequest&) {
  std::shared_ptr<OVNYotServerAuthenticator> authenticator;
  std::optional<std::string> endpoint, secret;
  {
    // Copies the values out so that the authenticator is called without holding the lock.
    std::lock_guard lock(mutex_);
    authenticator = serverAuthenticator_;
    endpoint = endpointId_;
    secret = password_;
  }
  // This test comes before the realm test, so without an authenticator and both credentials a
  // "register" challenge is refused and does not raise the flag.
  if (!authenticator || !endpoint || !secret) {
    OrvaneDiagnostics(kHelperTag, "Server Authenticator, Endpoint ID and Password cannot be nil.");
    return OVNAuthenticationAnswer::refuse();
  }
  if (challenge.protectionSpace.realm == std::optional<std::string>("register")) {
    OrvaneDiagnostics(kHelperTag, "Re-register needed.");
    // The flag outlives this challenge: extractStatusCode() returns 401 while it is set, whatever
    // status the broker recorded.
    needsReregistration_ = true;
    return OVNAuthenticationAnswer::nullObject();
  }
  auto credential = authenticator->verifyServerAuthForChallenge(challenge, *endpoint, *secret);
  return credential ? OVNAuthenticationAnswer::use(*credential) : OVNAuthenticationAnswer::refuse();
}

// A pending re-registration wins over the recorded status. Otherwise only a non-negative number
// counts; a boolean, a negative number or a missing entry gives 0.
std::uint64_t OVNYotHttpHelper::extractStatusCode(const Value::Dictionary& finalAttempt) {
  if (needsReregistration_) return 401;
  const Value* status = finalAttempt.find("statusCode");
  if (status && status->isNumber() && !status->isBoolean()) {
    if (auto v = status->asDouble(); v && *v >= 0) return static_cast<std::uint64_t>(*v);
  }
  OrvaneDiagnostics(kHelperTag, "No valid status code in the broker response.");
  return 0;
}

void OVNYotHttpHelper::resetReregistration() {
  if (needsReregistration_.exchange(false)) {
    OrvaneDiagnostics(kHelperTag, "Re-registration was reset.");
  }
}

// The token and password are replaced by fixed text, whether set or not, so this string can be
// logged without revealing them.
std::string OVNYotHttpHelper::description() const {
  std::lock_guard lock(mutex_);
  return "endpointId:" + endpointId_.value_or("") + " regToken:<password> password:<password>" +
         " version:" + version_.value_or("Unknown") + " customerId:" + customerId_.value_or("") +
         " ";
}

// A null response is read as an empty dictionary, giving status 0 unless re-registration is
// pending.
OVNYotReply OVNYotHttpHelper::readReply(const std::shared_ptr<OVNURLResponse>& response,
                                        const char* cookieMessage) {
  OVNYotReply reply;
  if (response) {
    reply.finalAttempt = response->finalResponse().value_or(Value::Dictionary{});
    reply.compactDescription = response->compactDescription();
  }
  const Value* responses = reply.finalAttempt.find("responses");
  if (responses && responses->isObject()) {
    if (auto http = responses->asObject<OVNHTTPURLResponse>()) {
      if (auto cookie = http->response().valueForHTTPHeaderField("Set-Cookie");
          cookie && !cookie->empty()) {
        // Only the presence of a cookie is logged, never its value.
        std::string message(cookieMessage);
        if (auto at = message.find("%@"); at != std::string::npos) {
          message.replace(at, 2, "<password>");
        }
        OrvaneDiagnostics("cookies", "%@", message);
      }
    }
  }
  if (const Value* error = reply.finalAttempt.find("error"); error && error->isObject()) {
    if (auto e = error->asObject<platform::foundation::Error>()) reply.error = *e;
  }
  // The order matters here: the flag is copied, then used for the status, and only then cleared.
  // Clearing it sooner would lose the 401, and leaving it set would turn later replies into 401 as
  // well.
  reply.needsReregistration = needsReregistration_;
  reply.status = extractStatusCode(reply.finalAttempt);
  resetReregistration();
  reply.proxyText = text(reply.finalAttempt.find("proxyUsageDescription"));
  if (const Value* type = reply.finalAttempt.find("brokerConfigType"); type && type->asDouble()) {
    reply.brokerConfigType = static_cast<std::uint64_t>(*type->asDouble());
  }
  // For types 2 and 4 the proxy address replaces the usage description. If the details hold no
  // address, the text becomes empty; if there are no details, the description stays.
  if (reply.brokerConfigType == 4 || reply.brokerConfigType == 2) {
    if (const Value* details = reply.finalAttempt.find("customProxyDetails");
        details && details->asDictionary()) {
      reply.proxyText = text(details->asDictionary()->find("proxyAddress"));
    }
  }
  if (const Value* success = reply.finalAttempt.find("httpStatusSuccess");
      success && success->asDouble()) {
    reply.reachedServer = *success->asDouble() == 1;
  }
  return reply;
}

std::optional<platform::net::URLRequest> OVNYotHttpHelper::makeRequest(
    const std::string& server, const std::string& path, const std::string& method,
    const std::optional<std::string>& endpointId, const std::optional<std::string>& password) {
  std::string lower = server.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != "https://") return std::nullopt;
  platform::net::URLRequest request(server + path);
  request.cachePolicy = platform::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = 60;
  // Both setters come before yotHttpHeader(), which builds Authorization from the helper's values
  // and not from these arguments. The values also remain for challenges that arrive later.
  setPassword(password);
  setEndpointId(endpointId);
  for (const auto& [name, value] : yotHttpHeader()) request.setValueForHTTPHeaderField(value, name);
  request.httpMethod = method;
  return request;
}
