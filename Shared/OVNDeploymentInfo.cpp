/*
 * Builds one HTTPS POST that describes this computer, sends it through the URL broker, and turns
 * the JSON answer into either a dictionary of deployment values or an error text. The send method
 * drives the rest in order: broker routes from the configuration, then the computer status, the
 * request, the wait for the answer and the parsing. While the connection is being made, the broker
 * calls back into the same object to judge the server's certificate against pinned anchors read
 * from disk. The configuration dictionary is the shared input of these steps, and failures reach
 * the caller through the reply callback rather than as exceptions or return values.
 */
#include "Shared/OVNDeploymentInfo.h"

#include <pthread.h>

#include <algorithm>
#include <future>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Shared/OVNFilePermissionsChecker.h"
#include "foundation/NSData+Orvane.h"
#include "foundation/NSProcessInfo+Orvane.h"
#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/URL.h"
#include "platform/sys/Paths.h"
#include "trust/OVNSigningValidator.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

// The zero-filled buffer keeps the name terminated, and a failed lookup gives an empty string, so
// a log line shows empty brackets rather than failing.
std::string threadName() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// The format must be a string literal, because it is joined to the prefix by literal
// concatenation. The thread and function names fill the first two placeholders, so the caller's
// arguments start at the third. __VA_OPT__ drops the comma when there are none.
#define DEPLOYMENT_LOG(tag, format, ...)                                     \
  OrvaneDiagnostics(tag, "<%@>[OVNDeploymentInfo.%@] " format, threadName(), \
                    std::string(__func__) __VA_OPT__(, ) __VA_ARGS__)

std::string fieldMessage(const char* field) {
  return std::string("The data does not contain the required '") + field + "' field";
}

// Also false for arrays, strings and null, so callers may use asDictionary() without a further
// check once this returns true.
bool isNonEmptyObject(const Value& value) {
  return value.isDictionary() && !value.asDictionary()->empty();
}

// Counts the UTF-16 units that UTF-8 text would take, without converting it. Each lead byte counts
// once, and a lead of 0xF0 or above counts twice, because such characters need a surrogate pair. A
// two-byte accented letter gives 1, a four-byte emoji gives 2. The input is assumed to be valid
// UTF-8.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

// Splits the comma-separated "Products" setting. A missing or non-string value gives an empty
// list, while an empty string gives a list with one empty part. Parts are neither trimmed nor
// checked against known codes.
std::vector<std::string> OVNDeploymentInfo::validateProducts() const {
  DEPLOYMENT_LOG("install deploymentInfo", "");
  std::vector<std::string> parts;
  const Value* products = config_.find("Products");
  if (!products || !products->isString()) return parts;
  const std::string& text = *products->asString();
  std::size_t start = 0;
  // Empty parts are kept: "a,,b" finds commas at 1 and 2 and gives "a", "" and "b". The last part
  // is added before the loop ends, so text without a comma comes back whole.
  while (true) {
    auto end = text.find(',', start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // "all" anywhere overrides the other entries, so "x,all" becomes just "all". The match is exact:
  // " all" with a leading space does not count.
  for (const auto& part : parts)
    if (part == "all") return {"all"};
  return parts;
}

// Returns nothing on failure and, when errorText is not null, stores the reason there. The body is
// taken as it is; the caller has already checked that it is not empty.
std::optional<platform::net::URLRequest> OVNDeploymentInfo::deploymentRequest(
    const std::string& body, std::string* errorText) const {
  auto fail = [&](std::string text) -> std::optional<platform::net::URLRequest> {
    DEPLOYMENT_LOG("install deploymentInfo error", "%@", text);
    if (errorText) *errorText = std::move(text);
    return std::nullopt;
  };
  const Value* server = config_.find("RegistrationServerURL");
  const std::string serverText = server && server->isString() ? *server->asString() : "";
  const std::string url = serverText + kOVNDeploymentInfoPath;
  auto parsed = platform::foundation::URL::URLWithString(url);
  if (!parsed || parsed->scheme() != "https")
    return fail(
        "The deployment server is not an https location; the customer token is not "
        "sent to it: " +
        url);
  const Value* token = config_.find("CustomerToken");
  if (!token || !token->isString() || token->asString()->empty())
    return fail("No customer token for the deployment request");

  platform::net::URLRequest request(url);
  request.httpMethod = "POST";
  request.setValueForHTTPHeaderField("application/json", "Content-Type");
  const std::string& tokenText = *token->asString();
  // The token is sent as the whole Basic credential, without a user:password pair being formed
  // here. The encoding must be free of line breaks, since a line break would end the header field
  // early.
  request.setValueForHTTPHeaderField(
      "Basic " + NSData::base64EncodedStringWithoutLineBreaks(
                     platform::foundation::Data(tokenText.begin(), tokenText.end())),
      "Authorization");
  // The user id is optional. Without a string value the header is left out and "(null)" appears
  // only in the log; an empty string still sets the header.
  const Value* userId = config_.find("UserId");
  std::optional<std::string> userIdText;
  if (userId && userId->isString()) {
    userIdText = *userId->asString();
    request.setValueForHTTPHeaderField(*userIdText, "X-User-Id");
  }
  DEPLOYMENT_LOG("install deploymentInfo", "X-User-Id: %@", userIdText.value_or("(null)"));
  request.httpBody = platform::foundation::Data(body.begin(), body.end());
  return request;
}

// Accepts 1 to kOVNMaximumRegistrationTokenLength units, both ends included, and alphanumeric text
// only. The length is measured in UTF-16 units, not bytes. The log gets a fixed placeholder, so
// the token itself is not written there.
bool OVNDeploymentInfo::tokenIsValid(const std::optional<std::string>& token) {
  const std::size_t length = token ? utf16Length(*token) : 0;
  const bool valid = token && length >= 1 && length <= kOVNMaximumRegistrationTokenLength &&
                     NSString::isAlphaNumeric(*token);
  DEPLOYMENT_LOG("install deploymentInfo", "Registration Token: '%@' is %@",
                 std::string("<password>"), std::string(valid ? "valid" : "not valid"));
  return valid;
}

// Nothing returned means the list is malformed; an empty vector means it is well formed but no
// product is supported. The parser treats only the first as an error. One malformed entry rejects
// the whole list, even if the entries before it were good.
std::optional<std::vector<std::string>> OVNDeploymentInfo::fetchLicensedProducts(
    const Value& products) {
  DEPLOYMENT_LOG("install deploymentInfo", "");
  if (!products.isArray() || products.asArray()->empty()) return std::nullopt;
  std::vector<std::string> licensed;
  for (const Value& entry : *products.asArray()) {
    if (!entry.isDictionary()) return std::nullopt;
    const Value* code = entry.asDictionary()->find("product");
    const Value* supported = entry.asDictionary()->find("supported");
    if (!code || !code->isString() || !supported || !supported->isBoolean()) return std::nullopt;
    // The reasons are only logged. They are optional and have no effect on the result.
    const Value* reasons = entry.asDictionary()->find("reasons");
    DEPLOYMENT_LOG("install deploymentInfo", "Product: %@ supported: %@ reasons: %@",
                   *code->asString(), std::string(*supported->asBool() ? "YES" : "NO"),
                   reasons ? reasons->description() : std::string("(null)"));
    if (*supported->asBool()) licensed.push_back(*code->asString());
  }
  return licensed;
}

// The reply as text for the error messages, with every registration token it carries masked:
// the messages are logged and handed on, and the token is a secret.
static std::string maskedBody(const platform::foundation::Data& data,
                              const std::optional<Value>& json) {
  std::string text(data.begin(), data.end());
  std::vector<std::string> tokens;
  auto collect = [&](const Value& element) {
    if (!element.isDictionary()) return;
    const Value* token = element.asDictionary()->find("registrationToken");
    // An empty token is not collected, because a search for empty text matches at every position.
    if (token && token->isString() && !token->asString()->empty())
      tokens.push_back(*token->asString());
  };
  if (json && json->isArray())
    for (const Value& element : *json->asArray()) collect(element);
  else if (json)
    collect(*json);
  for (const std::string& token : tokens) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, token.size(), "<password>");
  }
  return text;
}

// Accepts a single object or a non-empty array of objects, and takes the values from the first one
// only. On failure the result carries an "error" key, possibly beside fields that were read
// successfully, so callers must test for that key before using the rest.
Dictionary OVNDeploymentInfo::parseDeploymentInfo(const platform::foundation::Data& data) {
  DEPLOYMENT_LOG("install deploymentInfo", "");
  Dictionary result;
  std::string error;
  auto json = platform::foundation::JSONSerialization::JSONObjectWithData(data);
  // Every message that quotes the reply is built from this masked text, because those messages are
  // logged and passed to the reply callback.
  const std::string bodyText = maskedBody(data, json);
  const std::string notCorrect =
      "The specified data to get the deployment info is not correct. Data: " + bodyText;
  const bool usable =
      json && ((json->isArray() && !json->asArray()->empty()) || isNonEmptyObject(*json));
  if (!usable) {
    error = notCorrect;
  } else {
    // Later elements are checked for shape although their contents are not used. A valid first
    // object followed by a number still yields an error, while an array whose first element is an
    // empty object gets its message replaced by the format error below.
    if (json->isArray()) {
      for (const Value& element : *json->asArray()) {
        if (!isNonEmptyObject(element)) {
          error = notCorrect;
          break;
        }
      }
    }
    const Value& first = json->isArray() ? json->asArray()->front() : *json;
    if (!isNonEmptyObject(first)) {
      error = "The deployment info data is not in correct format. Data: " + bodyText;
    } else {
      // The three fields are checked independently and each failure overwrites the previous
      // message, so the last one is reported. If both dciFileName and products are wrong, the text
      // names products.
      const Dictionary& object = *first.asDictionary();
      const Value* dci = object.find("dciFileName");
      // Exactly 32 hexadecimal characters are required; a value of 31 characters, or one with a
      // file extension, is refused.
      if (dci && dci->isString() && dci->asString()->size() == 32 &&
          NSString::isHexadecimalCharacters(*dci->asString()))
        result.set("DciFileName", *dci->asString());
      else
        error = fieldMessage("dciFileName");
      const Value* token = object.find("registrationToken");
      if (token && token->isString() && tokenIsValid(*token->asString()))
        result.set("RegistrationToken", *token->asString());
      else
        error = fieldMessage("registrationToken");
      const Value* products = object.find("products");
      auto licensed = products ? fetchLicensedProducts(*products) : std::nullopt;
      if (licensed) {
        Array codes;
        for (const auto& code : *licensed) codes.emplace_back(code);
        result.set("LicensedProducts", std::move(codes));
      } else {
        error = fieldMessage("products");
      }
    }
  }
  if (!error.empty()) {
    result.set("error", error);
    OrvaneDiagnostics("install deploymentInfo error", "%@", error);
  }
  return result;
}

// Reads from the helper without fetching, so the helper's status must have been fetched before
// this call.
OVNYotComputerStatus OVNDeploymentInfo::generateComputerStatus(
    const ComputerStatusHelping& helper) const {
  // A non-empty string in the configuration wins over the detected value; an empty or non-string
  // override falls back to it. The fallback is an ordinary argument, so the helper is asked even
  // when an override exists.
  auto overrideOr = [&](const char* key, std::string fallback) {
    const Value* value = config_.find(key);
    return value && value->isString() && !value->asString()->empty() ? *value->asString()
                                                                     : fallback;
  };
  OVNYotComputerStatus status;
  status.products = validateProducts();
  status.isInDomain = helper.isInDomain();
  status.domainName = overrideOr("domainNameOverride", helper.domainName());
  status.computerName = overrideOr("computerNameOverride", helper.computerName());
  status.computerDescription =
      overrideOr("computerDescriptionOverride", helper.computerDescription());
  const Value* group = config_.find("DeviceGroup");
  status.deviceGroup = group && group->isString() ? *group->asString() : std::string();
  status.operatingSystem = helper.operatingSystem();
  status.fqdn = helper.fqdn();
  status.processorArchitecture = helper.processorArchitecture();
  const auto version = NSProcessInfo::osVersion();
  status.osMajorVersion = std::to_string(version.majorVersion);
  status.osMinorVersion = std::to_string(version.minorVersion);
  status.bugFixVersion = std::to_string(version.patchVersion);
  status.osName = NSProcessInfo::osName();
  return status;
}

// Returns nothing when the "certificates" subfolder cannot be opened, and an empty vector when it
// opens but holds no usable certificate. Files that cannot be opened or decoded are skipped, so
// one bad file does not discard the others.
std::optional<std::vector<platform::trust::Certificate>> OVNDeploymentInfo::loadCertificatesFrom(
    const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path certificates = fs::path(folder) / "certificates";
  std::error_code code;
  fs::directory_iterator it(certificates, code);
  if (code) {
    OrvaneDiagnostics("install deploymentInfo error",
                      "Failed to load certs for pinning. No contents at path: %@",
                      certificates.string());
    return std::nullopt;
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(code)) files.push_back(it->path());
  // Directory order is unspecified, so sorting gives the same load and log order on each run.
  std::sort(files.begin(), files.end());
  std::vector<platform::trust::Certificate> loaded;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    platform::foundation::Data der((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    auto certificate = platform::trust::certificateFromDER(der);
    if (!certificate) {
      OrvaneDiagnostics("install deploymentInfo error",
                        "Failed to read a cert at the path: %@. Perhaps, it's not an acceptable "
                        "extension",
                        file.string());
      continue;
    }
    loaded.push_back(std::move(certificate));
  }
  return loaded;
}

// Combines the application bundle's certificates with those of an optional extra bundle. Either
// source may be missing, and the result may be empty.
std::vector<platform::trust::Certificate> OVNDeploymentInfo::loadCertificates() const {
  std::vector<platform::trust::Certificate> anchors;
  if (mainBundle_) {
    if (auto resources = mainBundle_->resourcePath())
      if (auto found = loadCertificatesFrom(*resources))
        anchors.insert(anchors.end(), found->begin(), found->end());
  }
  const std::string extra = platform::sys::path(kOVNYotCaBundlePath);
  std::error_code code;
  // The extra bundle can add trust anchors, so it must pass the permission checks on itself and
  // its contents and the signature check before its certificates are read. The tests
  // short-circuit: if the directory is absent, the later ones do not run.
  if (std::filesystem::is_directory(extra, code) &&
      OVNFilePermissionsChecker::arePathsSecure({extra}) &&
      OVNFilePermissionsChecker::areDescendentsSecure({extra}) &&
      OVNSigningValidator::isSignedCodeValid(extra)) {
    if (auto bundle = platform::foundation::Bundle::bundleWithPath(extra))
      if (auto resources = bundle->resourcePath())
        if (auto found = loadCertificatesFrom(*resources))
          anchors.insert(anchors.end(), found->begin(), found->end());
  }
  return anchors;
}

// --- Sending.

OVNDeploymentInfo::OVNDeploymentInfo(Dictionary config,
                                     std::optional<platform::foundation::Bundle> mainBundle)
    : config_(std::move(config)), mainBundle_(std::move(mainBundle)) {
  // The handler keeps a plain pointer to this object, so the object must outlive the running
  // broker. The destructor therefore stops the broker while the members still exist.
  urlBroker_.startWithAuthHandler(
      [this](const platform::net::URLAuthenticationChallenge& challenge,
             const platform::net::URLRequest&) { return receiveChallenge(challenge); });
}

OVNDeploymentInfo::~OVNDeploymentInfo() { urlBroker_.stop(); }

// Answers only server-trust challenges that carry a trust object. Others, such as a request for a
// password or a client certificate, are refused. The anchors are loaded again for each challenge.
OVNAuthenticationAnswer OVNDeploymentInfo::receiveChallenge(
    const platform::net::URLAuthenticationChallenge& challenge) {
  const auto& space = challenge.protectionSpace;
  if (space.authenticationMethod != platform::net::NSURLAuthenticationMethodServerTrust ||
      !space.serverTrust)
    return OVNAuthenticationAnswer::refuse();
  const auto& trust = space.serverTrust;
  trust->setAnchorCertificates(loadCertificates());
  // Limits the evaluation to the pinned anchors, so a chain is not accepted merely because it ends
  // at a root the system trusts.
  trust->setAnchorCertificatesOnly(true);
  if (trust->evaluateWithError())
    return OVNAuthenticationAnswer::use(platform::net::URLCredential::forTrust(trust));
  OrvaneDiagnostics("install deploymentInfo error", "invalid certificates, cannot trust: %@",
                    Value(trust->copyProperties()).description());
  return OVNAuthenticationAnswer::refuse();
}

// Blocks the calling thread until the answer has been handled, and runs the reply before returning
// on each path. The reply gets either a dictionary or an error text, with the other left empty.
void OVNDeploymentInfo::sendDeploymentRequestWithReply(const Reply& reply) {
  DEPLOYMENT_LOG("install deploymentInfo", "");
  if (const Value* routes = config_.find("urlBrokerConfig");
      routes && routes->isDictionary() && !routes->asDictionary()->empty()) {
    OrvaneDiagnostics("install deploymentInfo proxy",
                      "Received proxy configuration. Updating URL Broker configuration");
    // The routes must be in place before the request is handed to the broker below.
    urlBroker_.updateConfigurationForBootstrapper(*routes->asDictionary());
  }
  std::unique_ptr<ComputerStatusHelping> helper =
      helperFactory_ ? helperFactory_()
                     : std::make_unique<OVNYotComputerStatusHelper>(
                           OVNYotComputerStatusHelper::withSettingsClients());
  // Fills the helper before the status is generated. The overrides are passed empty here because
  // generateComputerStatus applies those from the configuration itself.
  helper->fetchComputerStatusWithOverrides(Dictionary{});
  const std::string body = generateComputerStatus(*helper).computerStatusForDeploymentInfo();
  if (body.empty()) {
    reply(std::nullopt, std::string("Failed to build computer status"));
    return;
  }
  std::string errorText;
  auto request = deploymentRequest(body, &errorText);
  if (!request) {
    reply(std::nullopt, errorText);  // nothing was sent
    return;
  }
  DEPLOYMENT_LOG("install deploymentInfo", "Sending request for deployment token to %@",
                 request->url);

  // The callback captures locals by reference, including this promise, so the function must not
  // return before it has run. It must run once only, since setting the promise a second time would
  // throw.
  std::promise<void> done;
  urlBroker_.dataWithRequest(*request, [&](std::shared_ptr<OVNURLResponse> response,
                                           std::optional<platform::foundation::Data> data) {
    // Written without the logging macro because __func__ inside a lambda names its call operator,
    // not the enclosing method.
    OrvaneDiagnostics("install deploymentInfo", "<%@>[OVNDeploymentInfo.%@] Received response",
                      threadName(), std::string("sendDeploymentRequestWithReply"));
    const auto last = response ? response->finalResponse() : std::nullopt;
    const Value* error = last ? last->find("error") : nullptr;
    const Value* proxy = last ? last->find("proxyUsageDescription") : nullptr;
    const Value* success = last ? last->find("httpStatusSuccess") : nullptr;
    const std::string errorDescription =
        error && !error->isNull() ? error->description() : std::string("(null)");
    const std::string proxyDescription = proxy ? proxy->stringValue() : std::string("(null)");
    // Success needs both a numeric status flag of 1 and no error value. With no response at all,
    // the flag is missing and the reply text becomes "(null) | proxy: (null)".
    if (!success || !success->isNumber() || success->integerValue() != 1) {
      OrvaneDiagnostics("install deploymentInfo proxy error",
                        "Broker encountered error: %@ | proxy: %@", errorDescription,
                        proxyDescription);
      reply(std::nullopt, errorDescription + " | proxy: " + proxyDescription);
    } else if (!error || error->isNull()) {
      OrvaneDiagnostics("install deploymentInfo", " Received response for deployment token via: %@",
                        proxyDescription);
      // Missing data is parsed as an empty body, so it ends as an ordinary parse error. The
      // dictionary is handed on only if it has no error text, which keeps partly filled results
      // from the caller.
      Dictionary result = parseDeploymentInfo(data.value_or(platform::foundation::Data{}));
      const Value* failure = result.find("error");
      if (failure && failure->isString() && !failure->asString()->empty())
        reply(std::nullopt, *failure->asString());
      else
        reply(result, std::nullopt);
    } else {
      OrvaneDiagnostics("install deploymentInfo proxy error",
                        "Broker encountered connection error: %@ | proxy: %@", errorDescription,
                        proxyDescription);
      reply(std::nullopt, errorDescription + " | proxy: " + proxyDescription);
    }
    OrvaneDiagnostics("install deploymentInfo proxy", "Proxy Usage Description: %@",
                      response ? response->compactDescription() : std::string("(null)"));
    // Comes after the reply and the last log line, because it releases the waiting thread, whose
    // return ends the life of the captured locals.
    done.set_value();
  });
  // No time limit of its own: the broker's time-outs end every attempt.
  done.get_future().wait();
}

// Each call gets its own object and broker. The send blocks until the reply has run, so the local
// object lives long enough for the callbacks and is then destroyed, which stops its broker.
void OVNDeploymentInfoRequester::sendDeploymentRequest(const Dictionary& config,
                                                       const std::string& bundlePath,
                                                       const Reply& reply) {
  OVNDeploymentInfo info(config, platform::foundation::Bundle::bundleWithPath(bundlePath));
  if (factory_) info.setComputerStatusHelperFactory(factory_);
  info.sendDeploymentRequestWithReply(reply);
}
