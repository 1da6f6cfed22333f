/*
 * Builds route configurations and turns them into three other forms: a proxy dictionary for URL
 * sessions, a report for logs, and a keyed archive. The factories set the type first and then, for
 * custom proxies and relays, the endpoint. The report and the archive share their keys but not
 * their content, since only the archive carries the real password.
 */
#include "network/OVNURLBrokerConfiguration.h"

#include "foundation/NSDictionary+Orvane.h"
#include "platform/net/URLSession.h"

using platform::foundation::Value;

namespace {

// These keys name the fields in archives as well as in reports, so renaming one makes
// initWithCoder miss the value in archives written earlier.
constexpr const char* kAddressKey = "address";
constexpr const char* kPortKey = "port";
constexpr const char* kUsernameKey = "username";
constexpr const char* kPasswordKey = "password";
constexpr const char* kProxyConfigKey = "proxyConfig";
constexpr const char* kPasswordPlaceholder = "<password>";

// Keeps nil apart from "": nil gives no value at all, while "" gives a string value that happens
// to be empty.
std::optional<Value> OptionalString(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Value(*s);
}

}  // namespace

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::initWithType(
    std::uint64_t type) {
  return std::make_shared<OVNURLBrokerConfiguration>(type);
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::systemConfiguration() {
  return initWithType(kSystem);
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::defaultConfiguration() {
  return initWithType(kDefault);
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::noProxyConfiguration() {
  return initWithType(kNoProxy);
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::withEndpoint(
    std::uint64_t type, const std::optional<std::string>& host, std::uint64_t port,
    const std::optional<std::string>& username, const std::optional<std::string>& password) {
  if (!host || host->empty() || port == 0) return nullptr;
  auto configuration = initWithType(type);
  configuration->proxyHostname_ = *host;
  configuration->proxyPort_ = port;
  // The constructor has set both credentials to "", so they are assigned even when nil; otherwise
  // a nil argument would turn into "".
  configuration->proxyUsername_ = username;
  configuration->proxyPassword_ = password;
  return configuration;
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::customConfigurationWithProxy(
    const std::optional<std::string>& host, std::uint64_t port,
    const std::optional<std::string>& username, const std::optional<std::string>& password) {
  return withEndpoint(kCustomProxy, host, port, username, password);
}

std::shared_ptr<OVNURLBrokerConfiguration>
OVNURLBrokerConfiguration::messageRelayConfigurationWithHostname(
    const std::optional<std::string>& host, std::uint64_t port,
    const std::optional<std::string>& username, const std::optional<std::string>& password) {
  return withEndpoint(kMessageRelay, host, port, username, password);
}

std::optional<Value::Dictionary> OVNURLBrokerConfiguration::proxyConfiguration() const {
  switch (proxyConfigType_) {
    case kCustomProxy:
    case kMessageRelay:
      return Value::Dictionary{
          {platform::net::kCFNetworkProxiesHTTPEnable, 1},
          {platform::net::kCFNetworkProxiesHTTPProxy, proxyHostname_},
          {platform::net::kCFNetworkProxiesHTTPPort, proxyPort_},
          {platform::net::kCFNetworkProxiesHTTPSEnable, 1},
          {platform::net::kCFNetworkProxiesHTTPSProxy, proxyHostname_},
          {platform::net::kCFNetworkProxiesHTTPSPort, proxyPort_},
      };
    case kNoProxy:
      // The empty dictionary must stay distinct from the nullopt below: the first switches proxies
      // off, the second leaves the choice to the system.
      return Value::Dictionary{};
    default:
      return std::nullopt;
  }
}

Value::Dictionary OVNURLBrokerConfiguration::dictionaryForReport() const {
  Value::Dictionary report;
  report.set(kAddressKey, proxyHostname_);
  report.set(kPortKey, proxyPort_);
  // The password entry depends on the user name: with a nil user name neither appears. A fresh
  // type 1 configuration holds "" for both, so it reports address "", port 0, username "",
  // password "<password>" and proxyConfig 1.
  if (proxyUsername_) {
    report.set(kUsernameKey, *proxyUsername_);
    if (proxyPassword_) report.set(kPasswordKey, kPasswordPlaceholder);
  }
  report.set(kProxyConfigKey, proxyConfigType_);
  return report;
}

std::string OVNURLBrokerConfiguration::description() const {
  return NSDictionary::singleLineDescription(dictionaryForReport());
}

void OVNURLBrokerConfiguration::encodeWithCoder(platform::foundation::Coder& coder) const {
  coder.encodeObject(Value(proxyHostname_), kAddressKey);
  // Port and type are unsigned but stored as signed 64-bit integers; initWithCoder casts them
  // back, which restores the same value.
  coder.encodeInt64(static_cast<std::int64_t>(proxyPort_), kPortKey);
  coder.encodeObject(OptionalString(proxyUsername_), kUsernameKey);
  coder.encodeObject(OptionalString(proxyPassword_), kPasswordKey);
  coder.encodeInt64(static_cast<std::int64_t>(proxyConfigType_), kProxyConfigKey);
}

std::shared_ptr<OVNURLBrokerConfiguration> OVNURLBrokerConfiguration::initWithCoder(
    platform::foundation::Decoder& decoder) {
  auto configuration =
      initWithType(static_cast<std::uint64_t>(decoder.decodeInt64ForKey(kProxyConfigKey)));
  // A missing address becomes "", but a missing user name or password becomes nil and replaces the
  // "" set by the constructor.
  configuration->proxyHostname_ = decoder.decodeString(kAddressKey).value_or("");
  configuration->proxyPort_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey(kPortKey));
  configuration->proxyUsername_ = decoder.decodeString(kUsernameKey);
  configuration->proxyPassword_ = decoder.decodeString(kPasswordKey);
  // Asked once, after the last read, so a failure in an earlier field also discards the whole
  // object instead of returning it half filled.
  if (decoder.failed()) return nullptr;
  return configuration;
}

bool OVNURLBrokerConfiguration::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const OVNURLBrokerConfiguration*>(&other);
  // Both flags count here although the archive leaves them out, so a configuration with either
  // flag set differs from its own decoded copy.
  return o && o->proxyConfigType_ == proxyConfigType_ && o->proxyHostname_ == proxyHostname_ &&
         o->proxyPort_ == proxyPort_ && o->proxyUsername_ == proxyUsername_ &&
         o->proxyPassword_ == proxyPassword_ && o->discardIfInvalid_ == discardIfInvalid_ &&
         o->enableSmartReset_ == enableSmartReset_;
}
