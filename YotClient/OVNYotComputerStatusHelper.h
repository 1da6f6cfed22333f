#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// What the bootstrap daemon asks of the host facts gatherer. (The daemon's own protocol; the
// helper adopts it.)
class ComputerStatusHelping {
 public:
  virtual ~ComputerStatusHelping() = default;
  virtual std::string domainName() const = 0;
  virtual bool isInDomain() const = 0;
  virtual std::string computerName() const = 0;
  virtual std::string computerDescription() const = 0;
  virtual std::string operatingSystem() const = 0;
  virtual std::string fqdn() const = 0;
  virtual std::string processorArchitecture() const = 0;
  virtual void fetchComputerStatusWithOverrides(
      const std::optional<platform::foundation::Value::Dictionary>& overrides) = 0;
  virtual void updateComputerDetailsWithOverrides(
      const std::optional<platform::foundation::Value::Dictionary>& overrides) = 0;
  // A class operation of the helper, reached through the object here.
  virtual std::string buildLastLoggedOnUserString(const std::string& user,
                                                  const std::string& computerName,
                                                  const std::string& domainName,
                                                  bool preferDomain) const = 0;
};

// Gathers the host facts of the computer status: names, domain or workgroup, fully qualified
// name, processor architecture, primary addresses, hardware addresses, the last user; and applies
// the administrator's overrides of the computer name, description and domain.
//
// The class operations that share a name with a property reader (`domainName`, `isInDomain`,
// `operatingSystem`, `fqdn`, `processorArchitecture`) end in "OfHost".
class OVNYotComputerStatusHelper : public ComputerStatusHelping {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  // Reads one setting of a settings domain; nothing when unset or unreachable.
  using SettingReader =
      std::function<std::optional<platform::foundation::Value>(const std::string&)>;

  // yotSettings reads the Yot domain ("OverrideableComputerDetails"), commonSettings the common
  // domain ("ActiveNetworkConnetionPrimary", "ActiveNetworkConnections").
  OVNYotComputerStatusHelper(SettingReader yotSettings, SettingReader commonSettings);
  // Readers on the configuration daemon's settings clients.
  static OVNYotComputerStatusHelper withSettingsClients();

  std::string domainName() const override { return domainName_; }
  bool isInDomain() const override { return isInDomain_; }
  std::string computerName() const override { return computerName_; }
  std::string computerDescription() const override { return computerDescription_; }
  std::string operatingSystem() const override { return operatingSystem_; }
  std::string fqdn() const override { return fqdn_; }
  std::string processorArchitecture() const override { return processorArchitecture_; }
  std::string ipv4() const { return ipv4_; }
  std::string ipv6() const { return ipv6_; }
  std::vector<std::string> macAddresses() const { return macAddresses_; }

  void fetchComputerStatusWithOverrides(const std::optional<Dictionary>& overrides) override;
  // With no overrides given, then the addresses.
  void fetchComputerStatus();
  void updateComputerDetailsWithOverrides(const std::optional<Dictionary>& overrides) override;
  // The overrides from the Yot settings, else from the overrides property list (else nothing).
  std::optional<Dictionary> getComputerDetailsOverrides() const;
  void updateIPAddresses();
  void updateMACAddresses();
  std::string buildLastLoggedOnUserString(const std::string& user, const std::string& computerName,
                                          const std::string& domainName,
                                          bool preferDomain) const override;

  static std::string updateComputerName(const std::optional<Dictionary>& overrides);
  static std::string updateComputerDescription(const std::optional<Dictionary>& overrides);
  static std::string updateDomainName(const std::optional<Dictionary>& overrides);
  static std::string domainNameOfHost();
  static std::optional<std::string> workgroup();
  static bool isInDomainOfHost();
  static std::string operatingSystemOfHost();
  static std::string fqdnOfHost();
  static bool isValidFQDN(const std::string& text);
  static std::string prepareStringAsFQDN(const std::string& text);
  static std::string processorArchitectureOfHost();
  static std::string ipv4FromConfiguration(const Dictionary& connection);
  static std::string ipv6FromConfiguration(const Dictionary& connection);
  static std::string concatonateUser(const std::string& user, const std::string& domainName);
  static bool isLocalUser(const std::string& userName);

  // Runs of blanks and tabs become one blank, none at either end; line breaks stay.
  static std::string cleanWhiteSpace(const std::string& text);
  // The override checks, each refusal logged with the label under "yot override".
  static bool isOverrideValidForKey(const std::string& candidate, const std::string& label);

 private:
  SettingReader yotSettings_;
  SettingReader commonSettings_;
  std::string computerName_;
  std::string computerDescription_;
  std::string domainName_;
  std::string ipv4_;
  std::string ipv6_;
  std::string operatingSystem_;
  std::string fqdn_;
  std::string processorArchitecture_;
  bool isInDomain_ = false;
  std::vector<std::string> macAddresses_;
};
