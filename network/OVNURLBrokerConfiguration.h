#pragma once

// The route configuration of a URL broker: which chain of routes (message relays, custom proxy,
// system proxy settings, direct) its requests take.
//
//   type 0 system         system proxy settings, then direct
//   type 1 default        every message relay of the product's settings, the custom proxy of
//                         the product's settings, system proxy settings, direct
//   type 2 custom proxy   this proxy, system proxy settings, direct
//   type 3 no proxy       direct only (also any type above 4)
//   type 4 message relay  this relay, system proxy settings, direct
//
// A configuration is a value: whoever hands one over and changes it later must hand it over
// again. The user name and password are optional: nil and "" differ (relay routes from the
// management settings may carry none), and the password never reaches a log or a report.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/OVNURLBrokerTypes.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class OVNURLBrokerConfiguration : public platform::foundation::Coded<OVNURLBrokerConfiguration> {
 public:
  static constexpr const char* kClassName = "OVNURLBrokerConfiguration";

  static constexpr std::uint64_t kSystem = 0;
  static constexpr std::uint64_t kDefault = 1;
  static constexpr std::uint64_t kCustomProxy = 2;
  static constexpr std::uint64_t kNoProxy = 3;
  static constexpr std::uint64_t kMessageRelay = 4;

  // Strings "", port 0, both flags NO.
  explicit OVNURLBrokerConfiguration(std::uint64_t type = kSystem) : proxyConfigType_(type) {}
  static std::shared_ptr<OVNURLBrokerConfiguration> initWithType(std::uint64_t type);

  static std::shared_ptr<OVNURLBrokerConfiguration> systemConfiguration();
  static std::shared_ptr<OVNURLBrokerConfiguration> defaultConfiguration();
  static std::shared_ptr<OVNURLBrokerConfiguration> noProxyConfiguration();
  // Nil when the host is nil or empty or the port is 0.
  static std::shared_ptr<OVNURLBrokerConfiguration> customConfigurationWithProxy(
      const std::optional<std::string>& host, std::uint64_t port,
      const std::optional<std::string>& username, const std::optional<std::string>& password);
  static std::shared_ptr<OVNURLBrokerConfiguration> messageRelayConfigurationWithHostname(
      const std::optional<std::string>& host, std::uint64_t port,
      const std::optional<std::string>& username, const std::optional<std::string>& password);

  std::uint64_t proxyConfigType() const { return proxyConfigType_; }
  void setProxyConfigType(std::uint64_t type) { proxyConfigType_ = type; }
  const std::string& proxyHostname() const { return proxyHostname_; }
  void setProxyHostname(std::string host) { proxyHostname_ = std::move(host); }
  std::uint64_t proxyPort() const { return proxyPort_; }
  void setProxyPort(std::uint64_t port) { proxyPort_ = port; }
  const std::optional<std::string>& proxyUsername() const { return proxyUsername_; }
  void setProxyUsername(std::optional<std::string> username) {
    proxyUsername_ = std::move(username);
  }
  const std::optional<std::string>& proxyPassword() const { return proxyPassword_; }
  void setProxyPassword(std::optional<std::string> password) {
    proxyPassword_ = std::move(password);
  }
  bool discardIfInvalid() const { return discardIfInvalid_; }
  void setDiscardIfInvalid(bool value) { discardIfInvalid_ = value; }
  bool enableSmartReset() const { return enableSmartReset_; }
  void setEnableSmartReset(bool value) { enableSmartReset_ = value; }

  // Types 2 and 4: HTTP and HTTPS through host and port (six entries, no credentials); type 3:
  // empty (no proxy at all); any other type: nil (the system's proxy settings).
  std::optional<platform::foundation::Value::Dictionary> proxyConfiguration() const;

  // "address", "port", "username" (when not nil), "password" ("<password>", only when the user
  // name is not nil and the password is not nil), "proxyConfig".
  platform::foundation::Value::Dictionary dictionaryForReport() const;
  // The single-line text of dictionaryForReport.
  std::string description() const override;

  // Secure coding: "address", "port", "username", "password", "proxyConfig"; the two flags are
  // not coded. Decoding takes the three strings as strings only.
  static bool supportsSecureCoding() { return true; }
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNURLBrokerConfiguration> initWithCoder(
      platform::foundation::Decoder& decoder);
  bool isEqual(const Object& other) const override;

  // A ready-made authentication handler that accepts server-trust challenges against the system
  // root certificates only (OVNServerAuthenticator.h); the request is not used.
  static OVNURLBrokerAuthenticationHandler defaultHTTPSChallengeHandler();

 private:
  static std::shared_ptr<OVNURLBrokerConfiguration> withEndpoint(
      std::uint64_t type, const std::optional<std::string>& host, std::uint64_t port,
      const std::optional<std::string>& username, const std::optional<std::string>& password);

  std::uint64_t proxyConfigType_;
  std::string proxyHostname_;
  std::uint64_t proxyPort_ = 0;
  std::optional<std::string> proxyUsername_ = std::string();
  std::optional<std::string> proxyPassword_ = std::string();
  bool discardIfInvalid_ = false;
  bool enableSmartReset_ = false;
};
