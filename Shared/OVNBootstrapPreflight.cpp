/*
 * Decides before an installation starts whether it can go ahead, and with which settings. The
 * configuration file beside the bundle is merged with the command line by cloudConfig, and
 * hasDeploymentToken turns the result into the processed configuration, asking the deployment
 * service when a customer token has to be exchanged. yotConfig and isCloudConfigValid then judge
 * that processed configuration and keep their first answer, so hasDeploymentToken has to run
 * before them. The other checks look at the system profile, file permissions, the umask and the
 * products already installed, and some leave a message or a list of reasons for the caller to
 * fetch. Results worked out once sit behind once-flags, while replaceable state is guarded by one
 * mutex that must not be held when calling a method that locks it again.
 */
#include "Shared/OVNBootstrapPreflight.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Shared/OVNDeploymentInfo.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNInstallerProductDetection.h"
#include "Shared/OVNTamperProtection.h"
#include "foundation/NSArray+Orvane.h"
#include "foundation/NSDictionary+Orvane.h"
#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/sys/Paths.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

// Answers an empty text when the name can't be read, so a log line then starts with "<>" instead
// of failing.
std::string threadName() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// "<thread>[OVNOrvaneBootstrapPreflight.<operation>] ..."
#define PREFLIGHT_LOG_IN(operation, tag, format, ...)                                  \
  OrvaneDiagnostics(tag, "<%@>[OVNOrvaneBootstrapPreflight.%@] " format, threadName(), \
                    std::string(operation) __VA_OPT__(, ) __VA_ARGS__)
// Takes the operation name from __func__, which inside a lambda is "operator()"; that is why the
// call_once blocks and the reply name their operation through PREFLIGHT_LOG_IN. The format has to
// be a string literal, since it is joined to the prefix at compile time.
#define PREFLIGHT_LOG(tag, format, ...) \
  PREFLIGHT_LOG_IN(__func__, tag, format __VA_OPT__(, ) __VA_ARGS__)

std::string yesNo(bool value) { return value ? "YES" : "NO"; }

// Gives nil alike for a nil dictionary, a missing key and a value of another type, so callers have
// one case to handle. An empty string is still returned as a string.
std::optional<std::string> stringFor(const std::optional<Dictionary>& dictionary,
                                     std::string_view key) {
  if (!dictionary) return std::nullopt;
  const Value* value = dictionary->find(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

// Tests only for nil and empty: a text of a single space counts as content here.
bool hasContent(const std::optional<std::string>& text) { return text && !text->empty(); }

bool isBlank(const std::optional<std::string>& text) { return NSString::isNilOrWhiteSpace(text); }

// Redacts before describing. Dictionaries that may carry tokens or the proxy password should reach
// the log through this function.
std::string compact(const Dictionary& dictionary) {
  return NSDictionary::compactDescription(OVNBootstrapPreflight::redactedConfig(dictionary));
}

Array stringsToArray(const std::vector<std::string>& strings) {
  Array array;
  for (const auto& s : strings) array.emplace_back(s);
  return array;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  return text;
}

// The names are matched exactly, case included, by assignedProducts. The table is allocated once
// and not freed, so the reference stays usable while the program is exiting.
const std::vector<std::pair<std::string, std::int64_t>>& productBits() {
  static const auto& bits = *new std::vector<std::pair<std::string, std::int64_t>>{
      {"antivirus", OVNBootstrapProductAntivirus},
      {"deviceEncryption", OVNBootstrapProductDeviceEncryption},
      {"parapet", OVNBootstrapProductParapet},
      {"vrx", OVNBootstrapProductVrx},
      {"xdr", OVNBootstrapProductXdr},
      {"ztna", OVNBootstrapProductZtna},
      {"kinfold", OVNBootstrapProductKinfold},
  };
  return bits;
}

// Keeps the order of first appearance and drops repeats, those within `codes` included: adding
// {"CORE", "XPD"} to {"CORE", "AV"} gives {"CORE", "AV", "XPD"}.
void addUnique(std::vector<std::string>& into, const std::vector<std::string>& codes) {
  for (const auto& code : codes)
    if (std::find(into.begin(), into.end(), code) == into.end()) into.push_back(code);
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& kOVNProductToFeatureMap() {
  // Built on the first call, which the language makes thread-safe for a local static, and only
  // read afterwards. The combined entries below are derived from the literal ones, so a feature
  // added to a base product reaches the bundles built on it.
  static const auto& map = *[] {
    auto* m = new std::map<std::string, std::vector<std::string>>{
        {"ENDPOINT_PROTECTION",
         {"CORE", "VEXU", "AV", "APPCNTRL", "DLP", "DVCCNTRL", "EFW", "THL", "NTP", "ZEL",
          "WEBCNTRL"}},
        {"PARAPET", {"CORE", "VEXU", "CLEAN", "THL", "NTP", "XPD"}},
        {"DEVICE_ENCRYPTION", {"CORE", "VEXU", "DISKENCRYPTION"}},
        {"XDR_ONLY", {"CORE", "VEXU", "VERIRIDIV", "VUDAVUDEVERO", "NTP"}},
        {"KTW_ONLY", {"CORE", "VEXU", "VERIRIDIV", "VUDAVUDEVERO", "VRX", "NTP"}},
        {"PARAPET_ESSENTIALS", {"CORE", "VEXU", "AV", "EFW", "THL", "NTP", "ZEL", "CLEAN", "XPD"}},
        {"kinfold", {"CORE", "AV", "XPD"}},
    };
    // A copy, so that growing the bundle leaves the base entry as it is.
    std::vector<std::string> advanced = (*m)["ENDPOINT_PROTECTION"];
    // Of the six PARAPET features only CLEAN and XPD are new, so the 11 of ENDPOINT_PROTECTION
    // become 13. The next two bundles start from these 13 and reach 15 and 16.
    addUnique(advanced, (*m)["PARAPET"]);
    (*m)["PARAPET_ADVANCED"] = advanced;
    std::vector<std::string> edr = advanced;
    addUnique(edr, {"VERIRIDIV", "VUDAVUDEVERO"});
    (*m)["PARAPET_ADVANCED_EDR"] = edr;
    std::vector<std::string> vrx = advanced;
    addUnique(vrx, {"VRX", "VERIRIDIV", "VUDAVUDEVERO"});
    (*m)["PARAPET_ADVANCED_VRX"] = vrx;
    std::vector<std::string> all;
    // Runs before the "all" key exists, so the union covers the other entries only. The map
    // iterates in key order, so the list begins with the DEVICE_ENCRYPTION features: CORE, VEXU,
    // DISKENCRYPTION.
    for (const auto& [code, features] : *m) addUnique(all, features);
    (*m)["all"] = all;
    return m;
  }();
  return map;
}

// --- Construction.

std::shared_ptr<OVNBootstrapPreflight> OVNBootstrapPreflight::initWithMainBundle(
    std::optional<Bundle> mainBundle, std::shared_ptr<OVNBootstrapConfiguration> cmdlineConfig,
    std::shared_ptr<OVNDeploymentRequesting> services) {
  return std::make_shared<OVNBootstrapPreflight>(std::move(mainBundle), std::move(cmdlineConfig),
                                                 std::move(services));
}

// A null `services` is replaced by a default requester, so callers pass their own only to change
// how the deployment request is made.
OVNBootstrapPreflight::OVNBootstrapPreflight(
    std::optional<Bundle> mainBundle, std::shared_ptr<OVNBootstrapConfiguration> cmdlineConfig,
    std::shared_ptr<OVNDeploymentRequesting> services)
    : mainBundle_(std::move(mainBundle)),
      cmdlineConfig_(std::move(cmdlineConfig)),
      services_(services ? std::move(services) : std::make_shared<OVNDeploymentInfoRequester>()),
      profiler_(OVNSystemProfiler::sharedSystemProfiler()) {
  // The bundle is a host path; the components folder lies beside it. Without a bundle there is
  // no file to read (never one relative to the working folder).
  if (mainBundle_) {
    // The ".." is resolved on the text alone, without following links: a bundle at "/A/Setup.app"
    // gives "/A/Orvane Installer Components/OrvaneCloudConfig.plist".
    cloudConfigPath_ = (std::filesystem::path(bundlePath()) /
                        "../Orvane Installer Components/OrvaneCloudConfig.plist")
                           .lexically_normal()
                           .string();
  }
}

std::optional<platform::foundation::Bundle> OVNBootstrapPreflight::mainBundle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mainBundle_;
}

std::shared_ptr<OVNBootstrapConfiguration> OVNBootstrapPreflight::cmdlineConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cmdlineConfig_;
}

std::string OVNBootstrapPreflight::bundlePath() const {
  return mainBundle_ ? mainBundle_->bundlePath() : std::string();
}

// The profiler must not be null, because systemIsCompatible calls it without a test. A replacement
// takes effect from the next check.
void OVNBootstrapPreflight::setSystemProfiler(std::shared_ptr<OVNSystemProfiler> profiler) {
  std::lock_guard<std::mutex> lock(mutex_);
  profiler_ = std::move(profiler);
}

// --- Cloud configuration.

std::optional<Dictionary> OVNBootstrapPreflight::configFromCloudConfigFile() {
  PREFLIGHT_LOG("install preflight", "cloudConfigPath: '%@'", cloudConfigPath_);
  std::error_code code;
  // A missing file is an ordinary case and answers an empty dictionary, so the command line alone
  // can supply the configuration. The link itself is examined, not its target, so a link that
  // leads nowhere counts as present and goes on to the read. The error_code overload keeps a
  // failed lookup from throwing.
  if (cloudConfigPath_.empty() ||
      !std::filesystem::exists(std::filesystem::symlink_status(cloudConfigPath_, code)))
    return Dictionary{};
  auto plist = platform::foundation::readPropertyListFile(cloudConfigPath_);
  // Nil means the file is there but can't be used, which cloudConfig treats differently from an
  // empty dictionary.
  if (!plist || !plist->isDictionary()) return std::nullopt;
  return *plist->asDictionary();
}

std::optional<Dictionary> OVNBootstrapPreflight::cloudConfig() {
  // The merge happens once, and later changes to the file or to the command-line object are not
  // picked up. The block calls cmdlineConfig, which locks mutex_, so calling cloudConfig with that
  // mutex held would deadlock.
  std::call_once(cloudConfigOnce_, [this] {
    auto file = configFromCloudConfigFile();
    if (!file) return;  // unreadable: no configuration at all, command line included
    Dictionary merged = *file;
    auto cl = cmdlineConfig();
    // Command-line values replace those of the file key by key, and only if the whole parse was
    // valid. Options that were not given leave the file's value standing.
    if (cl && cl->isValid()) {
      if (auto v = cl->yotServer(); hasContent(v)) merged.set("RegistrationServerURL", *v);
      // Stored as one comma-separated text, the form assignedProducts splits: {"antivirus", "xdr"}
      // becomes "antivirus,xdr".
      if (auto v = cl->products(); v && !v->empty()) merged.set("Products", joined(*v, ","));
      if (auto v = cl->customerToken(); hasContent(v)) merged.set("CustomerToken", *v);
      if (auto v = cl->registrationToken(); hasContent(v)) merged.set("RegistrationToken", *v);
      if (auto v = cl->messageRelays(); v && !v->empty())
        merged.set("MessageRelayLocations", stringsToArray(*v));
      if (auto v = cl->proxyAddress(); hasContent(v)) {
        merged.set("PrimaryServerProxyURL", *v);
        merged.set("PrimaryServerProxyPort", cl->proxyPort());
        // The two credentials are taken over as a pair; when either is blank, neither key is
        // touched.
        if (!isBlank(cl->proxyUserName()) && !isBlank(cl->proxyPassword())) {
          merged.set("PrimaryServerProxyUserName", *cl->proxyUserName());
          merged.set("PrimaryServerProxyPassword", *cl->proxyPassword());
        }
      }
      if (auto v = cl->deviceGroup(); hasContent(v)) merged.set("DeviceGroup", *v);
      if (auto v = cl->overridableComputerDetails(); !v.empty())
        merged.set("OverridableComputerDetails", v);
      if (auto v = cl->ruxUrl(); hasContent(v)) merged.set("RUXLocation", *v);
      if (auto v = cl->cdnUrl(); hasContent(v)) merged.set("CDNLocation", *v);
      // The option has the opposite sense of the key, hence the false. Without the option the key
      // is left as the file had it.
      if (cl->ruxUseHttpOnly()) merged.set("RUXUseHttps", false);
    }
    PREFLIGHT_LOG_IN("cloudConfig", "install preflight", "Combined config from plist and CL: %@",
                     compact(merged));
    cloudConfig_ = std::move(merged);
  });
  return cloudConfig_;
}

std::optional<Dictionary> OVNBootstrapPreflight::bootstrapOption() {
  // A missing bundle, a missing resource and an unreadable or non-dictionary list all end as nil,
  // and that answer is kept as well.
  std::call_once(bootstrapOptionOnce_, [this] {
    auto bundle = mainBundle();
    if (!bundle) return;
    auto path = bundle->pathForResource("OrvaneBootstrap-Options", "plist");
    if (!path) return;
    auto plist = platform::foundation::readPropertyListFile(*path);
    if (plist && plist->isDictionary()) bootstrapOption_ = *plist->asDictionary();
  });
  return bootstrapOption_;
}

std::int64_t OVNBootstrapPreflight::assignedProducts() {
  // Turns the "Products" text into a bit mask once. A value that is not a string reads as nil and
  // gives 0, as does a blank text.
  std::call_once(assignedProductsOnce_, [this] {
    auto products = stringFor(cloudConfig(), "Products");
    PREFLIGHT_LOG_IN("determineAssignedProducts", "install preflight", "Products: '%@'",
                     products.value_or("(null)"));
    std::int64_t assigned = 0;
    if (!isBlank(products)) {
      std::string text = *products;
      // Only space characters go, so "antivirus, xdr" becomes "antivirus,xdr" and both names can
      // match exactly.
      text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
      // "all" counts only when it is the entire text; in "all,xdr" it is just an unknown name. It
      // expands to the six names written here, without "kinfold".
      if (text == "all") text = "antivirus,parapet,vrx,deviceEncryption,xdr,ztna";
      std::size_t start = 0;
      // Walks the parts between commas. Unknown and empty parts match no table entry and are
      // ignored, and a repeated name sets the same bit again. With no further comma, `end` is
      // npos, so substr takes the rest and the loop stops.
      while (true) {
        auto end = text.find(',', start);
        std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        for (const auto& [name, bit] : productBits())
          if (part == name) assigned |= bit;
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    assignedProducts_ = assigned;
    PREFLIGHT_LOG_IN("determineAssignedProducts", "install preflight", "Assigned Products: '%ld'",
                     static_cast<long>(assigned));
  });
  return assignedProducts_;
}

// Anything other than exactly "kinfold", nil included, gives 0.
std::int32_t OVNBootstrapPreflight::productTypeFromString(const std::optional<std::string>& s) {
  return s && *s == "kinfold" ? 1 : 0;
}

std::int32_t OVNBootstrapPreflight::determineProductType() {
  auto type = stringFor(cloudConfig(), "ProductType");
  PREFLIGHT_LOG("install preflight", "Product Type: '%@'", type.value_or("(null)"));
  OrvaneDiagnostics("install preflight", "Product Type: '%@'", type.value_or("(null)"));
  return productTypeFromString(type);
}

// Joins the features of the products in order of first appearance: PARAPET with DEVICE_ENCRYPTION
// gives "CORE,VEXU,CLEAN,THL,NTP,XPD,DISKENCRYPTION". A name absent from the map shows up in the
// log but adds no feature, and nil products give an empty text.
std::string OVNBootstrapPreflight::productsToFeaturesString(const std::optional<Array>& products) {
  std::vector<std::string> features;
  std::vector<std::string> names;
  if (products) {
    for (const Value& product : *products) {
      if (!product.isString()) continue;
      names.push_back(*product.asString());
      auto it = kOVNProductToFeatureMap().find(*product.asString());
      if (it != kOVNProductToFeatureMap().end()) addUnique(features, it->second);
    }
  }
  const std::string result = joined(features, ",");
  PREFLIGHT_LOG("install preflight", "Products: '%@'", "[" + joined(names, ", ") + "]");
  PREFLIGHT_LOG("install preflight", "Features: '%@'", result);
  return result;
}

// --- Processed configuration.

std::optional<Dictionary> OVNBootstrapPreflight::config() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

void OVNBootstrapPreflight::setConfig(std::optional<Dictionary> config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
}

void OVNBootstrapPreflight::setRemoteServerHelper(
    std::shared_ptr<const OVNRemoteServerHelper> helper) {
  std::lock_guard<std::mutex> lock(mutex_);
  remoteServerHelper_ = std::move(helper);
}

// Parses the locations, orders the relays and describes each one as a dictionary. The result is
// empty when nothing could be parsed, and storeURLBrokerConfig then leaves its key out.
Array OVNBootstrapPreflight::calculateMRToUse(const Array& locations) {
  std::vector<std::string> texts;
  for (const Value& location : locations)
    if (location.isString()) texts.push_back(*location.asString());
  Array relays;
  const Dictionary parsed = OVNMessageRelayHelper::parseMessageRelaysFromLocations(texts);
  if (parsed.empty()) return relays;
  PREFLIGHT_LOG("install preflight messageRelay", "Parsed Message Relays: %@",
                NSDictionary::singleLineDescription(parsed));
  std::shared_ptr<const OVNRemoteServerHelper> helper;
  {
    // Only the pointer is copied under the lock; the sorting and logging run without it, and the
    // copy keeps the helper alive if setRemoteServerHelper replaces it meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    helper = remoteServerHelper_;
  }
  const OVNRemoteServers sorted = helper
                                      ? OVNMessageRelayHelper::sortedMessageRelays(parsed, *helper)
                                      : OVNMessageRelayHelper::sortedMessageRelays(parsed);
  for (const auto& relay : sorted) {
    relays.emplace_back(Dictionary{{"MessageRelayID", relay->endpointId()},
                                   {"MessageRelayHostname", relay->hostname()},
                                   {"MessageRelayAddress", relay->address()},
                                   {"MessageRelayPort", relay->port()},
                                   {"MessageRelayIP", relay->ip()}});
  }
  if (relays.empty())
    PREFLIGHT_LOG("install preflight messageRelay", "No message relays to use.");
  else
    PREFLIGHT_LOG("install preflight messageRelay", "Message Relays to use: %@",
                  NSArray::singleLineDescription(relays));
  return relays;
}

// Returns the broker dictionary and stores nothing itself; hasDeploymentToken puts it under
// "urlBrokerConfig". Without a proxy address or usable relays it is empty.
Dictionary OVNBootstrapPreflight::storeURLBrokerConfig(const Dictionary& config) {
  Dictionary broker;
  const Value* proxyURL = config.find("PrimaryServerProxyURL");
  if (proxyURL && proxyURL->isString() && !proxyURL->asString()->empty()) {
    Dictionary proxy;
    const std::pair<const char*, const char*> keys[] = {
        {"ProxyURL", "PrimaryServerProxyURL"},
        {"ProxyPort", "PrimaryServerProxyPort"},
        {"ProxyUserName", "PrimaryServerProxyUserName"},
        {"ProxyPassword", "PrimaryServerProxyPassword"},
    };
    // Copies the values under their shorter names with their types unchanged. A key missing from
    // the configuration is missing from the proxy dictionary too.
    for (const auto& [to, from] : keys)
      if (const Value* v = config.find(from)) proxy.set(to, *v);
    broker.set("ProxyConfiguration", proxy);
    const Value* port = config.find("PrimaryServerProxyPort");
    PREFLIGHT_LOG("install preflight proxy", "Proxy Configuration: %@:%@", *proxyURL->asString(),
                  port ? port->description() : std::string("(null)"));
  }
  const Value* relays = config.find("MessageRelayLocations");
  if (relays && relays->isArray() && !relays->asArray()->empty()) {
    Array toUse = calculateMRToUse(*relays->asArray());
    if (!toUse.empty()) broker.set("OVNYotMessageRelaysToUse", toUse);
  }
  return broker;
}

// Makes sure there is a processed configuration and answers whether one exists. A registration
// token without a customer token is enough by itself; otherwise the deployment service is asked,
// but only while no configuration is stored. A success is therefore reused by later calls, whereas
// a failure is tried again.
bool OVNBootstrapPreflight::hasDeploymentToken() {
  const auto cloud = cloudConfig();
  const bool hasRegistrationToken = cloud && cloud->contains("RegistrationToken");
  if (hasRegistrationToken && isBlank(stringFor(cloud, "CustomerToken"))) {
    // No request is needed here. The processed configuration is rebuilt on each call from the
    // merged one, with the features taken from the command-line products rather than from the
    // "Products" text.
    Dictionary processed = *cloud;
    auto cl = cmdlineConfig();
    std::optional<Array> products;
    if (cl && cl->products()) products = stringsToArray(*cl->products());
    processed.set("DesiredFeatures", productsToFeaturesString(products));
    setConfig(std::move(processed));
  } else if (!config() || config()->empty()) {
    // The request carries the merged settings plus the broker dictionary, so the proxy and relay
    // choices have to be in place before it is sent.
    Dictionary working = cloud.value_or(Dictionary{});
    working.set("urlBrokerConfig", storeURLBrokerConfig(working));
    // Captures `working` by reference and is expected to run before sendDeploymentRequest returns,
    // because the stored configuration is read right after the call.
    auto reply = [&](std::optional<Dictionary> answer, std::optional<std::string> errorText) {
      // A non-empty error text outweighs any answer, and an empty answer counts as a failure. Only
      // the three listed keys are taken from the answer, each replacing the local value; then the
      // features are computed from the licensed products.
      if (!hasContent(errorText) && answer && !answer->empty()) {
        for (const char* key : {"LicensedProducts", "DciFileName", "RegistrationToken"})
          if (const Value* v = answer->find(key)) working.set(key, *v);
        const Value* licensed = working.find("LicensedProducts");
        working.set("DesiredFeatures",
                    productsToFeaturesString(licensed && licensed->isArray()
                                                 ? std::optional<Array>(*licensed->asArray())
                                                 : std::nullopt));
        setConfig(working);
      } else {
        PREFLIGHT_LOG_IN("hasDeploymentToken", "install preflight error",
                         "Failed to receive data from deployment server. Error: %@",
                         errorText.value_or("(null)"));
      }
    };
    if (services_)
      services_->sendDeploymentRequest(working, bundlePath(), reply);
    else
      reply(std::nullopt, std::string("The deployment-information request is not available"));
  }
  // Asks the stored configuration instead of remembering which branch ran, so one rule covers a
  // fresh result, a reused one and a failed request.
  const bool answer = config() && !config()->empty();
  OrvaneDiagnostics("install preflight", "<%@>[OVNOrvaneBootstrapPreflight.%@]: %@", threadName(),
                    std::string(__func__), yesNo(answer));
  return answer;
}

Dictionary OVNBootstrapPreflight::yotConfig() {
  // Freezes what config() holds at the first call. Called before hasDeploymentToken has stored
  // anything, it would keep a dictionary without server address and token, and isCloudConfigValid
  // would stay NO.
  std::call_once(yotConfigOnce_, [this] {
    const auto processed = config();
    Dictionary yot;
    for (const char* key : {"RegistrationServerURL", "RegistrationToken"})
      if (processed)
        if (const Value* v = processed->find(key)) yot.set(key, *v);
    auto cl = cmdlineConfig();
    if (cl && cl->isValid()) {
      const Value* relays = processed ? processed->find("OVNYotMessageRelaysToUse") : nullptr;
      const bool enabled = (relays && relays->isArray() && !relays->asArray()->empty()) ||
                           !isBlank(cl->proxyAddress()) ||
                           !cl->overridableComputerDetails().empty() ||
                           hasContent(cl->deviceGroup()) || cl->enableTrailLogging() ||
                           cl->enablePreferredDomainName();
      // The key is written only when it is true, so readers must take its absence as NO.
      if (enabled) yot.set("CommandLineArgsEnabled", true);
    }
    // The registration token is a secret: the dictionary is logged redacted like every other.
    PREFLIGHT_LOG_IN("yotConfig", "install preflight", "YOT Config: %@", compact(yot));
    yotConfig_ = std::move(yot);
  });
  return yotConfig_;
}

bool OVNBootstrapPreflight::yotConfigIsValid(const Dictionary& config) {
  const bool valid = !config.empty() && hasContent(stringFor(config, "RegistrationServerURL")) &&
                     hasContent(stringFor(config, "RegistrationToken"));
  PREFLIGHT_LOG("install preflight", ": %@", yesNo(valid));
  return valid;
}

// Accepts an https address whose path is exactly /orvane/management/ep; the host is not compared
// with anything.
bool OVNBootstrapPreflight::serverIsValid(const std::optional<std::string>& server) {
  PREFLIGHT_LOG("install preflight", "Server: '%@'", server.value_or("(null)"));
  if (!hasContent(server)) return false;
  auto url = platform::foundation::URL::URLWithString(*server);
  if (!url || url->scheme() != "https") return false;
  std::vector<std::string> components;
  const std::string path = url->path();
  // The leading slash becomes a component of its own, so an absolute path can be told from a
  // relative one in the final comparison.
  if (path.starts_with("/")) components.push_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty pieces are skipped, so doubled or trailing slashes make no difference. For
    // "/orvane/management/ep" the first pass finds a slash at 0 and adds nothing, then the pieces
    // 1 to 7, 8 to 18 and 19 to 21 give the three names.
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components == std::vector<std::string>{"/", "orvane", "management", "ep"};
}

// Works on a copy, so the caller's dictionary keeps its real values. A new secret key has to be
// added here before a dictionary holding it is logged.
Dictionary OVNBootstrapPreflight::redactedConfig(const Dictionary& config) {
  Dictionary copy = config;
  for (const char* key : {"PrimaryServerProxyPassword", "CustomerToken", "RegistrationToken"}) {
    const Value* v = copy.find(key);
    // Empty values are left alone, so the log still shows that nothing was set.
    if (v && v->isString() && !v->asString()->empty()) copy.set(key, kOVNRedactedPassword);
  }
  // The proxy password appears a second time inside the broker dictionary. The pointers lead into
  // `copy`, so setting through them changes the copy in place.
  if (Value* broker = copy.find("urlBrokerConfig"); broker && broker->isDictionary()) {
    if (Value* proxy = broker->asDictionary()->find("ProxyConfiguration");
        proxy && proxy->isDictionary() && proxy->asDictionary()->contains("ProxyPassword"))
      proxy->asDictionary()->set("ProxyPassword", kOVNRedactedPassword);
  }
  const Value* certificates = copy.find("UpdateCacheCertificates");
  if (certificates && certificates->isArray() && !certificates->asArray()->empty())
    copy.set("UpdateCacheCertificates", kOVNRedactedUpdateCacheCertificates);
  return copy;
}

// --- Checks.

std::optional<Array> OVNBootstrapPreflight::checkSystemProfile(
    const std::optional<Dictionary>& profile) {
  if (!profile) return std::nullopt;
  PREFLIGHT_LOG("install preflight", "systemProfile: %@",
                NSDictionary::singleLineDescription(*profile));
  // A missing or non-numeric entry reads as 0, which fails both the version and the disk space
  // test below.
  auto number = [&](const char* key) -> std::uint64_t {
    const Value* v = profile->find(key);
    return v && v->isNumber() ? v->unsignedIntegerValue() : 0;
  };
  Array reasons;
  const std::uint64_t major = number("osMajorVersionNumber");
  const std::uint64_t minor = number("osMinorVersionNumber");
  // The lowest accepted version is 12.4: 12.3 is refused, while 13.0 passes because the minor
  // number counts only for major 12.
  if (major < 12 || (major == 12 && minor <= 3)) reasons.emplace_back("InvalidOSVersion");
  if (number("availableSpace") < 1024) reasons.emplace_back("InsufficientDiskSpace");
  struct stat info {};
  // The marker matters only when device encryption is among the assigned products.
  // assignedProducts may lock mutex_ on its way through cloudConfig, so the lock below is taken
  // only after it has returned.
  if ((assignedProducts() & OVNBootstrapProductDeviceEncryption) &&
      platform::foundation::files::followedStatus(platform::sys::path(kOVNOldDiskEncryptionMarker),
                                                  &info)) {
    reasons.emplace_back("InvalidSystemForDeviceEncryption");
    std::lock_guard<std::mutex> lock(mutex_);
    isInvalidSystemForDeviceEncryption_ = true;
  }
  // The profile follows the reasons as the last element and is added only when there is a reason.
  // An empty list therefore means a pass, and a non-empty one has at least two elements.
  if (!reasons.empty()) reasons.emplace_back(*profile);
  return reasons;
}

bool OVNBootstrapPreflight::systemIsCompatible() {
  PREFLIGHT_LOG("install preflight", "Checking the system profile");
  std::shared_ptr<OVNSystemProfiler> profiler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    profiler = profiler_;
  }
  Array result = checkSystemProfile(profiler->reportSystemInformation()).value_or(Array{});
  // Stored even when empty, so a later pass clears the reasons of an earlier failure.
  setIncompatibleSpecifications(result);
  if (!result.empty()) {
    OrvaneDiagnostics("install preflight error", "Incompatible system configuration: %@",
                      NSArray::singleLineDescription(result));
    return false;
  }
  return true;
}

bool OVNBootstrapPreflight::filePermissionIsSecure() {
  // No message means the check passed. The result is stored in both cases, which removes the
  // message of an earlier run; systemUmaskIsCorrect follows the same pattern.
  auto message = OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    insecureDirectoriesMessage_ = message;
  }
  if (message)
    OrvaneDiagnostics("install preflight error", "Insecure file permission. %@", *message);
  PREFLIGHT_LOG("install preflight", "%@", yesNo(!message));
  return !message;
}

bool OVNBootstrapPreflight::systemUmaskIsCorrect() {
  auto message = OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    misconfiguredSystemUmaskMessage_ = message;
  }
  if (message)
    OrvaneDiagnostics("install preflight error", "Misconfigured system umask. %@", *message);
  PREFLIGHT_LOG("install preflight", "%@", yesNo(!message));
  return !message;
}

std::string OVNBootstrapPreflight::installedInstallerProduct() {
  // Looked up once and kept, so a product installed or removed afterwards is not noticed by this
  // object. An empty text stands for a fresh install.
  std::call_once(installedProductOnce_, [this] {
    std::optional<std::string> product;
    // The sources are tried in order and the first hit wins: the receipt of the cloud-managed
    // product, then detection with the bootstrap options, then the first product listed for
    // removal.
    if (OVNInstallerProductDetection::receiptExists(kOVNCloudManagedProduct)) {
      product = kOVNCloudManagedProduct;
    } else {
      const auto manifest = bootstrapOption();
      product = OVNInstallerProductDetection::detectInstalledProductFor(kOVNCloudManagedProduct,
                                                                        manifest);
      if (!product) {
        if (auto entry =
                OVNInstallerProductDetection::detectFirstProductForRemoval(manifest, bundlePath()))
          product = stringFor(*entry, "ProductName");
      }
    }
    if (!hasContent(product)) {
      installedInstallerProduct_.clear();
      PREFLIGHT_LOG_IN("installedInstallerProduct", "install preflight",
                       "There is no previously installed product - fresh install.");
    } else {
      installedInstallerProduct_ = *product;
      PREFLIGHT_LOG_IN("installedInstallerProduct", "install preflight",
                       "Detected installed product: %@.", *product);
    }
  });
  return installedInstallerProduct_;
}

bool OVNBootstrapPreflight::isCrossGradeInstalled() {
  const std::string product = installedInstallerProduct();
  PREFLIGHT_LOG("install preflight", "installedInstallerProduct: '%@'", product);
  // An empty name means nothing is installed, which is no cross-grade.
  return product != kOVNCloudManagedProduct && !product.empty();
}

bool OVNBootstrapPreflight::checkCrossgrade() {
  if (!isCrossGradeInstalled()) return true;
  const std::string installed = installedInstallerProduct();
  auto entry = OVNInstallerProductDetection::crossGradeDictionaryFromProduct(
      installed, kOVNCloudManagedProduct, bootstrapOption());
  // A cross-grade needs an explicit permission: with no entry for this pair of products, the
  // answer is NO.
  if (entry && NSDictionary::boolValueForKey(*entry, "AllowCrossGrades")) return true;
  OrvaneDiagnostics("install preflight error",
                    "CrossGrade from product: %@ to product: %@ is not allowed. Please uninstall "
                    "the previous Orvane Endpoint product before installation of Orvane Conclave "
                    "Endpoint.",
                    installed, std::string(kOVNCloudManagedProduct));
  return false;
}

bool OVNBootstrapPreflight::isCurrentProductInstalled() {
  if (installedInstallerProduct() != kOVNCloudManagedProduct) return false;
  OrvaneDiagnostics("install preflight error",
                    "Reinstall error. The product is already installed.Please uninstall the "
                    "current Orvane Endpoint product before installation of Orvane Conclave "
                    "Endpoint.");
  return true;
}

bool OVNBootstrapPreflight::isTamperPasswordRequired() {
  const std::string product = installedInstallerProduct();
  PREFLIGHT_LOG("install preflight", "installedProductType: '%@'", product);
  // The cloud-managed product is answered here without asking the tamper protection. For the rest,
  // a password is required when the check turns down an empty one.
  if (product == kOVNCloudManagedProduct) return false;
  return !OVNTamperProtection::checkTamperPassword(std::string());
}

// Judges the merged values, not the file: with the server, the products and either token given on
// the command line, the answer is NO even if no file exists.
bool OVNBootstrapPreflight::isCloudConfigFileMissing() {
  const auto cloud = cloudConfig();
  const bool missing = isBlank(stringFor(cloud, "RegistrationServerURL")) ||
                       isBlank(stringFor(cloud, "Products")) ||
                       (isBlank(stringFor(cloud, "CustomerToken")) &&
                        isBlank(stringFor(cloud, "RegistrationToken")));
  PREFLIGHT_LOG("install preflight", "%@", yesNo(missing));
  return missing;
}

bool OVNBootstrapPreflight::isCloudConfigValid() {
  // Has its own once-flag, so the yotConfig call inside can run its own once-block. The answer is
  // final for this object, including a NO reached too early.
  std::call_once(cloudConfigValidOnce_, [this] {
    const Dictionary yot = yotConfig();
    isCloudConfigValid_ =
        yotConfigIsValid(yot) && serverIsValid(stringFor(yot, "RegistrationServerURL"));
    PREFLIGHT_LOG_IN("isCloudConfigValid", "install preflight", "%@", yesNo(isCloudConfigValid_));
  });
  return isCloudConfigValid_;
}

// --- Results of the last checks.

Array OVNBootstrapPreflight::incompatibleSpecifications() {
  std::lock_guard<std::mutex> lock(mutex_);
  return incompatibleSpecifications_;
}

void OVNBootstrapPreflight::setIncompatibleSpecifications(Array specifications) {
  std::lock_guard<std::mutex> lock(mutex_);
  incompatibleSpecifications_ = std::move(specifications);
}

std::optional<std::string> OVNBootstrapPreflight::insecureDirectoriesMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return insecureDirectoriesMessage_;
}

std::optional<std::string> OVNBootstrapPreflight::misconfiguredSystemUmaskMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misconfiguredSystemUmaskMessage_;
}

// Set by checkSystemProfile when the old encryption marker is found. A later check that passes
// does not reset it.
bool OVNBootstrapPreflight::isInvalidSystemForDeviceEncryption() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isInvalidSystemForDeviceEncryption_;
}
