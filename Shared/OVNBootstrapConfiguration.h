#pragma once

// The command-line parser and configuration object of the installer programs: the installer
// application parses its own command line (non-helper mode); the bootstrap daemon parses its own
// and the helper tool parses the list it is asked to start the daemon with (helper mode).
//
// The parse checks every option and value, prints every problem and the usage text on standard
// output, logs what it saw (passwords only ever as "<password>"), and always answers a
// configuration whose isValid and displayUsage decide what the program does next.
//
// Every property is atomic: all reads and writes of one object go through one lock.

#include <unicode/uniset.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/BootstrapConfigurating.h"
#include "platform/foundation/Value.h"
#include "platform/sys/SystemInfo.h"

// The valid product names, compared exactly (case included), in their listing order.
const std::vector<std::string>& kOVNValidBootstrapProducts();

// The element after `index` when there is one and it does not begin with "-" (the index then
// moves onto it); else nil and the index stays.
std::optional<std::string> getTrailingArgument(const std::vector<std::string>& arguments,
                                               std::size_t& index);
// The successive elements getTrailingArgument yields; possibly none.
std::vector<std::string> getTrailingArguments(const std::vector<std::string>& arguments,
                                              std::size_t& index);

#define OVN_ATOMIC_PROPERTY(Type, name, setter) \
 public:                                        \
  Type name() const {                           \
    std::lock_guard<std::mutex> lock(mutex_);   \
    return name##_;                             \
  }                                             \
  void setter(Type value) {                     \
    std::lock_guard<std::mutex> lock(mutex_);   \
    name##_ = std::move(value);                 \
  }                                             \
                                                \
 private:                                       \
  Type name##_ {}

#define OVN_ATOMIC_PROTOCOL_PROPERTY(Type, name, setter) \
 public:                                                 \
  Type name() const override {                           \
    std::lock_guard<std::mutex> lock(mutex_);            \
    return name##_;                                      \
  }                                                      \
  void setter(Type value) {                              \
    std::lock_guard<std::mutex> lock(mutex_);            \
    name##_ = std::move(value);                          \
  }                                                      \
                                                         \
 private:                                                \
  Type name##_ {}

class OVNBootstrapConfiguration : public BootstrapConfigurating {
 public:
  using Text = std::optional<std::string>;
  using Texts = std::optional<std::vector<std::string>>;
  using HostResolver = platform::sys::HostResolver;

  // The maximum length of a value, in UTF-16 code units.
  static constexpr std::size_t kMaximumArgumentLength = 256;
  static constexpr std::size_t kMaximumMessageRelays = 20;

  // Parses `arguments` (element 0 the program path, skipped) in helper or non-helper mode.
  // Host names of "--proxyaddress", "--mgmtserver" and each message relay are looked up with
  // `resolver`. Never null.
  static std::shared_ptr<OVNBootstrapConfiguration> configurationForArguments(
      const Texts& arguments, bool isHelper,
      const HostResolver& resolver = platform::sys::defaultHostResolver());

  // Writes the text in UTF-8 to standard output, with a line feed unless it ends with one.
  static void printWithFormat(const std::string& text);

  // YES when the text is longer than 256 UTF-16 code units, is not valid UTF-8, or holds a
  // character of the set.
  static bool foundIllegalCharacters(const icu::UnicodeSet& set, const std::string& string);
  // YES for a text of decimal digits and dots that does not split at "." into four parts.
  static bool foundMalformedIPAddress(const std::string& string);
  static bool isProductsValid(const std::vector<std::string>& products);
  bool isMessageRelayValid(const std::vector<std::string>& relays) const;

  // The character sets of the checks.
  static icu::UnicodeSet whiteSpaceAndNewlineSet();
  static icu::UnicodeSet standardSet();
  static icu::UnicodeSet overrideSet();
  static icu::UnicodeSet locationSet();

  void usage() const;
  bool setNotificationIdArgument(const Text& identifier);
  bool setTamperPasswordArgument(const Text& password);

  // "ComputerNameOverride", "DomainNameOverride", "ComputerDescriptionOverride": the non-blank
  // overrides only.
  platform::foundation::Value::Dictionary overridableComputerDetails() const override;

  // The lists the parse recorded (copies).
  std::vector<std::string> processedArguments() const;
  std::vector<std::string> redactedArguments() const;
  std::vector<std::string> arguments() const;
  void setArguments(std::vector<std::string> arguments);

  OVN_ATOMIC_PROPERTY(bool, isHelper, setIsHelper);
  OVN_ATOMIC_PROTOCOL_PROPERTY(bool, displayUsage, setDisplayUsage);
  OVN_ATOMIC_PROTOCOL_PROPERTY(bool, isValid, setIsValid);
  OVN_ATOMIC_PROPERTY(bool, statusServer, setStatusServer);
  OVN_ATOMIC_PROPERTY(bool, quiet, setQuiet);
  OVN_ATOMIC_PROTOCOL_PROPERTY(bool, enablePreferredDomainName, setEnablePreferredDomainName);
  OVN_ATOMIC_PROPERTY(bool, noFeedback, setNoFeedback);
  OVN_ATOMIC_PROTOCOL_PROPERTY(bool, enableTrailLogging, setEnableTrailLogging);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, tamperPassword, setTamperPassword);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, proxyAddress, setProxyAddress);
  OVN_ATOMIC_PROTOCOL_PROPERTY(std::uint64_t, proxyPort, setProxyPort);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, proxyUserName, setProxyUserName);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, proxyPassword, setProxyPassword);
  OVN_ATOMIC_PROPERTY(Text, domainNameOverride, setDomainNameOverride);
  OVN_ATOMIC_PROPERTY(Text, computerNameOverride, setComputerNameOverride);
  OVN_ATOMIC_PROPERTY(Text, computerDescriptionOverride, setComputerDescriptionOverride);
  OVN_ATOMIC_PROPERTY(Texts, messageRelays, setMessageRelays);
  OVN_ATOMIC_PROPERTY(Texts, products, setProducts);
  OVN_ATOMIC_PROPERTY(Text, customerToken, setCustomerToken);
  OVN_ATOMIC_PROPERTY(Text, registrationToken, setRegistrationToken);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, yotServer, setYotServer);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, deviceGroup, setDeviceGroup);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, productId, setProductId);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, subscriptionId, setSubscriptionId);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, notificationId, setNotificationId);
  OVN_ATOMIC_PROPERTY(Text, certificatePath, setCertificatePath);
  OVN_ATOMIC_PROTOCOL_PROPERTY(Text, bundlePath, setBundlePath);
  OVN_ATOMIC_PROPERTY(std::string, executableName, setExecutableName);
  OVN_ATOMIC_PROPERTY(Text, ruxUrl, setRuxUrl);
  OVN_ATOMIC_PROPERTY(Text, cdnUrl, setCdnUrl);
  OVN_ATOMIC_PROPERTY(bool, ruxUseHttpOnly, setRuxUseHttpOnly);

 public:
  OVNBootstrapConfiguration() = default;

  // Parsing helpers (used by the parse).
  static std::string messageForMissingArgument(const std::string& placeholder);
  std::optional<std::string> messageForInvalidProxy() const;
  void addProcessedArgument(const std::string& argument);
  void addProcessedArgument(const std::string& argument, const std::string& redactedVersion);
  void addProcessedArguments(const std::vector<std::string>& arguments);

 private:
  class Parser;
  friend class Parser;

  // The one problem path: isValid = NO, the "install error" log line, "Error: " + message.
  void report(const std::string& message);

  mutable std::mutex mutex_;
  std::vector<std::string> arguments_;
  std::vector<std::string> processedArguments_;
  std::vector<std::string> redactedArguments_;
  HostResolver resolver_;
};

#undef OVN_ATOMIC_PROPERTY
#undef OVN_ATOMIC_PROTOCOL_PROPERTY
