/*
 * Asks the update service which suites and release groups a device gets. A RuxHandler holds a JSON
 * body rendered from RuxRequestParameters and a token, and passes both to a shared RuxRequester,
 * which posts them over its own HTTP session. The reply text comes back to the handler and goes
 * through RuxUtils::parseRUXResponse into a RuxResponseContents. A request goes out only once the
 * token, the base URL and both identifiers are set. Parameters and response contents guard their
 * fields with a mutex of their own, while the requester and the handler take no lock.
 */
#include "distribution/Rux.h"

#include "platform/foundation/UTF8.h"

#include <nlohmann/json.hpp>

#include "distribution/TARN3Errors.h"
#include "foundation/OrvaneLogger.h"

using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// Callers may pass a null out when they do not want details, so failure paths can call this
// without a check. An absent description leaves the info dictionary empty, and the error then
// carries just its domain and code.
void setError(Error* out, std::int64_t code, std::optional<std::string> description) {
  if (!out) return;
  Value::Dictionary info;
  if (description) info.set(platform::foundation::NSLocalizedDescriptionKey, Value(*description));
  *out = Error(kTARN3ErrorDomain, code, info);
}

// Treats an absent text and an empty one alike, for values where an empty one is of no use, such
// as the token.
bool isNilOrEmpty(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

// RuxRequestParameters

std::shared_ptr<RuxRequestParameters> RuxRequestParameters::initWithProduct(
    std::optional<std::string> product, std::optional<std::string> platform,
    Dictionary subscriptions, std::optional<std::string> fixedVersionToken, bool isServer) {
  // The fields are filled without the lock because no other thread can hold the new object yet.
  auto p = std::make_shared<RuxRequestParameters>();
  p->product_ = std::move(product);
  p->platform_ = std::move(platform);
  p->subscriptions_ = std::move(subscriptions);
  p->fixedVersionToken_ = std::move(fixedVersionToken);
  p->isServer_ = isServer;
  return p;
}

// Renders the fields into the text that RuxHandler stores and later posts. The lock is held to the
// end, so no setter can change a field halfway through one body.
std::string RuxRequestParameters::getRequestBodyForParameters() const {
  std::lock_guard lock(mutex_);
  // nlohmann's objects keep their keys sorted, as the platform writer does with sorted keys.
  nlohmann::json body = nlohmann::json::object();
  body["schema_version"] = 1;
  // An absent product leaves the key out, while a present but empty one is sent as an empty text.
  // The platform token follows the same rule, but the fixed version token is left out in both
  // cases.
  if (product_) body["product"] = *product_;
  body["server"] = isServer_;
  if (platform_) body["platform_token"] = *platform_;
  // Set before the loop so that a device without subscriptions sends an empty array and not a
  // missing key.
  body["subscriptions"] = nlohmann::json::array();
  if (!isNilOrEmpty(fixedVersionToken_)) body["fixed_version_token"] = *fixedVersionToken_;
  for (const auto& [id, entry] : subscriptions_) {
    // Both lookups may give null: an entry that is not a dictionary has no d, and a dictionary
    // without the key has no tag. Either way the identifier is still sent, so the array has as
    // many elements as subscriptions_.
    const Value::Dictionary* d = entry.asDictionary();
    const Value* tag = d ? d->find("tag") : nullptr;
    // An entry without a text tag is sent with an empty one: the service refuses it visibly.
    body["subscriptions"].push_back(
        {{"id", id}, {"tag", tag && tag->asString() ? *tag->asString() : std::string()}});
  }
  // Text that is not valid UTF-8 (a parameter from a broken configuration) is sent with U+FFFD in
  // place of the bad bytes: building the body never throws.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The platform's writer escapes "/"; JSON allows it, so the service sees the same bytes.
  std::string escaped;
  // Covers the text when it has no slash; each slash adds one byte and may make the string grow.
  escaped.reserve(text.size());
  // A slash can occur in JSON only inside a string, so escaping needs no parsing: "a/b" becomes
  // "a\/b". dump() leaves slashes bare, so none is escaped twice.
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Two separate objects that both lack a fixed version token are unequal even when their other
// fields match, so a caller that compares to detect a change will see one.
bool RuxRequestParameters::isEqual(const RuxRequestParameters& other) const {
  // Must come before the lock: with the same object on both sides, the line below would lock one
  // mutex twice. It also makes an object with absent values equal to itself.
  if (this == &other) return true;
  // Takes both mutexes with deadlock avoidance, so a.isEqual(b) and b.isEqual(a) may run at the
  // same time on two threads.
  std::scoped_lock lock(mutex_, other.mutex_);
  // An absent value on this side never compares equal (a message to nil answers NO).
  return product_ && platform_ && fixedVersionToken_ && product_ == other.product_ &&
         platform_ == other.platform_ && fixedVersionToken_ == other.fixedVersionToken_ &&
         subscriptions_ == other.subscriptions_ && isServer_ == other.isServer_;
}

// Generates a locked getter and setter for one field. The getter returns a copy, so no reference
// to guarded state leaves the lock. Each call locks for itself: a body built between two setter
// calls contains the first change and not the second.
#define ORV_RUX_ACCESSOR(Type, name, Name)           \
  Type RuxRequestParameters::name() const {          \
    std::lock_guard lock(mutex_);                    \
    return name##_;                                  \
  }                                                  \
  void RuxRequestParameters::set##Name(Type value) { \
    std::lock_guard lock(mutex_);                    \
    name##_ = std::move(value);                      \
  }
ORV_RUX_ACCESSOR(std::optional<std::string>, product, Product)
ORV_RUX_ACCESSOR(std::optional<std::string>, platform, Platform)
ORV_RUX_ACCESSOR(RuxRequestParameters::Dictionary, subscriptions, Subscriptions)
ORV_RUX_ACCESSOR(std::optional<std::string>, fixedVersionToken, FixedVersionToken)
ORV_RUX_ACCESSOR(bool, isServer, IsServer)
#undef ORV_RUX_ACCESSOR

// RuxResponseContents

std::shared_ptr<RuxResponseContents> RuxResponseContents::initWithSuites(
    std::set<std::string> suites, std::set<std::string> releaseGroups) {
  auto c = std::make_shared<RuxResponseContents>();
  // Goes through the locking setters, which is uncontended here because the object is not shared
  // yet.
  c->setSuites(std::move(suites));
  c->setReleaseGroups(std::move(releaseGroups));
  return c;
}
// Returns a copy made under the lock, so the caller can iterate over it while another thread
// replaces the set.
std::set<std::string> RuxResponseContents::suites() const {
  std::lock_guard lock(mutex_);
  return suites_;
}
void RuxResponseContents::setSuites(std::set<std::string> value) {
  std::lock_guard lock(mutex_);
  suites_ = std::move(value);
}
std::set<std::string> RuxResponseContents::releaseGroups() const {
  std::lock_guard lock(mutex_);
  return releaseGroups_;
}
void RuxResponseContents::setReleaseGroups(std::set<std::string> value) {
  std::lock_guard lock(mutex_);
  releaseGroups_ = std::move(value);
}

// RuxUtils

std::string RuxUtils::getUserAgent(const std::optional<std::string>& tenantId,
                                   const std::optional<std::string>& deviceId) {
  // Only an absent identifier becomes "?": tenant "t1" without a device gives t="t1" d="?", while
  // an empty tenant gives t="".
  return "OrvaneUpdate/TARN/3.0 (t=\"" + tenantId.value_or("?") + "\" d=\"" +
         deviceId.value_or("?") + "\" os=\"macOS\")";
}

std::string RuxUtils::getFullRuxUrl(const std::string& baseUrl, const std::string& tenantId,
                                    const std::string& deviceId) {
  // Joins the parts as they stand, without trimming or encoding: base "B", tenant "t1" and device
  // "d1" give "B/v3/t1/d1". The base should therefore come without a trailing slash.
  return baseUrl + "/v3/" + tenantId + "/" + deviceId;
}

std::shared_ptr<RuxResponseContents> RuxUtils::parseRUXResponse(const std::string& reply) {
  // With exceptions switched off, malformed text yields a discarded value. That is not an object,
  // so it ends in the first error branch below.
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  // Lenient about content: something other than an array gives an empty set, elements that are not
  // strings are skipped and duplicates merge. For example, ["a", 3, "a"] gives {"a"}.
  auto strings = [](const nlohmann::json& array) {
    std::set<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array) {
      if (e.is_string()) out.insert(e.get<std::string>());
    }
    return out;
  };
  if (!json.is_object() || !json.contains("suites")) {
    OrvaneLogger::orvaneupdater().log(
        "Error: failed to parse RUX response, expected %{public}s to contain a 'suites' element",
        reply);
    return nullptr;
  }
  // The key has to be checked with contains() first, because operator[] on a const json object
  // does not insert a missing key and its behaviour is then undefined. The same holds for
  // "release-groups" below.
  std::set<std::string> suites = strings(json["suites"]);
  if (!json.contains("release-groups")) {
    OrvaneLogger::orvaneupdater().log(
        "Error: failed to parse RUX response, expected %{public}s to contain a 'release-groups' "
        "element",
        reply);
    return nullptr;
  }
  return RuxResponseContents::initWithSuites(std::move(suites), strings(json["release-groups"]));
}

// RuxRequester

std::shared_ptr<RuxRequester> RuxRequester::initWithRuxUrl(std::string baseRuxUrl,
                                                           bool sslEnabled) {
  // Leaves both identifiers absent; requests are refused until setTenantId supplies them.
  return initWithRuxUrl(std::move(baseRuxUrl), std::nullopt, std::nullopt, sslEnabled);
}

std::shared_ptr<RuxRequester> RuxRequester::initWithRuxUrl(std::string baseRuxUrl,
                                                           std::optional<std::string> tenantId,
                                                           std::optional<std::string> deviceId,
                                                           bool sslEnabled) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<RuxRequester> r(new RuxRequester());
  r->baseRuxUrl_ = std::move(baseRuxUrl);
  r->tenantId_ = std::move(tenantId);
  r->deviceId_ = std::move(deviceId);
  // Reads the identifiers from the members, since the parameters have already been moved from.
  r->httpSession_ = std::make_unique<utilities::MacHttpClient::Session>(
      RuxUtils::getUserAgent(r->tenantId_, r->deviceId_), utilities::MacHttpClient::Proxy{},
      sslEnabled);
  r->httpSession_->SetTimeouts(60000, 60000, 60000, 60000);
  return r;
}

// The user agent contains the identifiers and is given to the session at construction, so new
// identifiers need a new session. The SSL and certificate store settings are read from the old
// session first and carried over; the proxy starts from the default again.
void RuxRequester::setTenantId(std::optional<std::string> tenantId,
                               std::optional<std::string> deviceId) {
  auto ssl = httpSession_->ssl();
  auto store = httpSession_->useOrvaneCertificateStore();
  httpSession_ = std::make_unique<utilities::MacHttpClient::Session>(
      RuxUtils::getUserAgent(tenantId, deviceId), utilities::MacHttpClient::Proxy{}, ssl);
  // The timeouts belong to the session and are not constructor arguments, so they are set again
  // after each rebuild.
  httpSession_->SetTimeouts(60000, 60000, 60000, 60000);
  httpSession_->SetUseOrvaneCertificateStore(store);
  // Moved only now, because the user agent above is still built from the parameters.
  tenantId_ = std::move(tenantId);
  deviceId_ = std::move(deviceId);
}

void RuxRequester::setRuxUrl(std::string baseRuxUrl) { baseRuxUrl_ = std::move(baseRuxUrl); }

void RuxRequester::setSslEnabled(bool enabled) {
  auto store = httpSession_->useOrvaneCertificateStore();
  // The old session stays alive until the assignment, so its user agent and proxy can be handed to
  // the new one.
  httpSession_ = std::make_unique<utilities::MacHttpClient::Session>(
      httpSession_->userAgent(), httpSession_->proxy(), enabled);
  httpSession_->SetTimeouts(60000, 60000, 60000, 60000);
  httpSession_->SetUseOrvaneCertificateStore(store);
}

std::optional<std::string> RuxRequester::performRuxRequestWithRequestBody(
    const std::string& body, const std::string& jwtToken, Error* error) {
  if (baseRuxUrl_.empty()) {
    setError(error, kTARN3ErrorRuxNoURL, "RUX URL address must be set to perform a RUX request");
    return std::nullopt;
  }
  // Tests for presence only: an identifier that is present but empty passes.
  if (!tenantId_ || !deviceId_) {
    setError(error, kTARN3ErrorRuxNoIdentifiers,
             "Tenant (" + tenantId_.value_or("(null)") + ") and Device (" +
                 deviceId_.value_or("(null)") + ") ID must be set to perform a RUX request");
    return std::nullopt;
  }
  // Only the HTTP library's connection exception is turned into an error result; other exceptions
  // pass to the caller.
  try {
    utilities::MacHttpClient::Connection connection(
        *httpSession_, RuxUtils::getFullRuxUrl(baseRuxUrl_, *tenantId_, *deviceId_));
    httpSession_->SetUseOrvaneCertificateStore(false);
    utilities::MacHttpClient::Request request(connection, "POST", "");
    // The token is a credential: it travels in the header and never reaches a log line.
    if (!jwtToken.empty()) request.AddRequestHeader_Authorization("Bearer", jwtToken);
    request.AddRequestHeader_ContentType("application/json");
    request.AddRequestHeader_ContentLength(body.size());
    request.SetRequestPayload(body);
    OrvaneLogger::orvaneupdater().log("HTTP request URL to RUX: %{public}s", request.url());
    const int status = request.Send();
    if (status == 200) {
      // Updated only after a 200, so after a failed request getProxyDescription() still returns
      // the value from the last success.
      proxyDescription_ = request.GetProxyDescription();
      std::string reply = request.Read();
      OrvaneLogger::orvaneupdater().log("HTTP response payload from RUX: %{public}s", reply);
      return reply;
    }
    OrvaneLogger::orvaneupdater().error("Received HTTP response code %{public}u from RUX",
                                        static_cast<unsigned>(status));
  } catch (const utilities::HttpStringUtils::LinuxHttpConnectionException& e) {
    OrvaneLogger::orvaneupdater().error("Failed to communicate with RUX: %{public}s",
                                        std::string(e.what()));
  }
  // Reached by any status other than 200 and by a connection failure. The caller gets the same
  // code for both, without a description; the log tells them apart.
  setError(error, kTARN3ErrorRuxRequest, std::nullopt);
  return std::nullopt;
}

// RuxHandler

std::shared_ptr<RuxHandler> RuxHandler::initWithRequestParameters(
    const RuxRequestParameters& parameters, std::shared_ptr<RuxRequester> requester) {
  std::shared_ptr<RuxHandler> h(new RuxHandler());
  h->ruxRequester_ = std::move(requester);
  h->setRequestParameters(parameters);
  return h;
}

// Stores the rendered text, not the parameters: later changes to the parameters object have no
// effect until this is called again.
void RuxHandler::setRequestParameters(const RuxRequestParameters& parameters) {
  requestBody_ = parameters.getRequestBodyForParameters();
}
void RuxHandler::setJwt(std::optional<std::string> jwt) { jwt_ = std::move(jwt); }
void RuxHandler::setTenantId(std::optional<std::string> tenantId,
                             std::optional<std::string> deviceId) {
  // The requester is shared, so the change reaches whoever else holds it. It must not be null, as
  // the forwarding methods here do not check.
  ruxRequester_->setTenantId(std::move(tenantId), std::move(deviceId));
}
void RuxHandler::setRuxUrl(std::string url) { ruxRequester_->setRuxUrl(std::move(url)); }
void RuxHandler::setSslEnabled(bool enabled) { ruxRequester_->setSslEnabled(enabled); }
std::optional<std::string> RuxHandler::getProxyDescription() const {
  return ruxRequester_->getProxyDescription();
}

std::shared_ptr<RuxResponseContents> RuxHandler::performRuxRequest(Error* error) {
  // An empty token counts as missing. The requester would post without an Authorization header in
  // that case, so the request is stopped here.
  if (isNilOrEmpty(jwt_)) {
    setError(error, kTARN3ErrorRuxNoJWT, "JWT must be set to communicate with rux");
    return nullptr;
  }
  // Collects the requester's error apart from the caller's, so that an old value in *error is not
  // mistaken for a new failure. A non-empty domain after the call means the requester failed.
  Error stored("", 0);
  auto body = ruxRequester_->performRuxRequestWithRequestBody(requestBody_, *jwt_,
                                                              error ? &stored : nullptr);
  const bool requesterFailed = error && !stored.domain().empty();
  if (requesterFailed) *error = stored;
  // A reply that is not UTF-8 text is no reply: it is neither parsed nor passed on.
  if (!body || body->empty() || !platform::foundation::isValidUTF8(*body)) {
    // Covers a 200 whose body is empty or not valid text. The requester reported nothing then, so
    // the error is made here; an error it did report is kept.
    if (error && !requesterFailed) {
      setError(
          error, kTARN3ErrorRuxRequest,
          "Empty response string returned from RuxRequester.performRuxRequestWithRequestBody()");
    }
    return nullptr;
  }
  // A null result from here leaves *error untouched, so callers must check the returned pointer
  // and not only the error.
  return RuxUtils::parseRUXResponse(*body);
}
