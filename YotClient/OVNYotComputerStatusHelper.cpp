/*
 * Collects the facts that the computer-status record is made of from the host and from two
 * settings readers, and keeps them until they are read through the getters. The static methods
 * work out one fact at a time, while the fetch and update methods store the results in the
 * members. Computer name, description and domain name are detected first and then replaced by an
 * administrator's override if one passes validation. Until a fetch has run, the getters return
 * empty values; addresses are filled by their own update methods, which fetchComputerStatus calls
 * last.
 */
#include "YotClient/OVNYotComputerStatusHelper.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "foundation/OrvaneDiagnostics.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/HostFacts.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"

using platform::foundation::Value;

namespace {

constexpr const char* kUserDomainTag = "status user domain";
constexpr const char* kOverrideTag = "yot override";

// Cuts white space, line breaks included, from both ends and leaves the inside alone. For "  ab "
// begin is 2 and end is 3, so the length is 3 - 2 + 1 = 2. Text with nothing else in it has no
// begin and gives the empty text.
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(begin, end - begin + 1);
}

bool isBlank(const std::string& text) { return trimmed(text).empty(); }

// Folds three cases into the empty text: no value, a value of another type, and an empty string.
// Callers cannot tell them apart.
std::string stringOf(const Value* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

// A valid override of the dictionary's key, cleaned, when there is one.
std::optional<std::string> validOverride(
    const std::optional<OVNYotComputerStatusHelper::Dictionary>& overrides, const char* key,
    const char* label) {
  // The key selects the entry, while the label serves the log alone. A missing dictionary, a
  // missing entry and an entry that is not a string are passed over without a log line; a string
  // that breaks a rule is logged by the validator.
  if (!overrides) return std::nullopt;
  const Value* entry = overrides->find(key);
  if (!entry || !entry->asString()) return std::nullopt;
  // Cleaning comes before the checks, so the length limit applies to the text that will really be
  // used. An entry made of blanks becomes empty here and is then refused for its length.
  std::string candidate = OVNYotComputerStatusHelper::cleanWhiteSpace(*entry->asString());
  if (!OVNYotComputerStatusHelper::isOverrideValidForKey(candidate, label)) return std::nullopt;
  return candidate;
}

// Picks between the detected value and the override. A refused override leaves the detected value
// in force, so a bad entry cannot blank out a field.
std::string overridden(const std::optional<OVNYotComputerStatusHelper::Dictionary>& overrides,
                       const char* key, const char* label, const std::string& detected) {
  if (auto value = validOverride(overrides, key, label)) {
    OrvaneDiagnostics(kOverrideTag, "Overriding %@: using '%@' instead of '%@'", std::string(label),
                      *value, detected);
    return *value;
  }
  return detected;
}

}  // namespace

OVNYotComputerStatusHelper::OVNYotComputerStatusHelper(SettingReader yotSettings,
                                                       SettingReader commonSettings)
    : yotSettings_(std::move(yotSettings)), commonSettings_(std::move(commonSettings)) {}

OVNYotComputerStatusHelper OVNYotComputerStatusHelper::withSettingsClients() {
  // Each reader holds its client by value, so the reader can outlive this function. A null client
  // produces a reader that answers nothing, which the update methods treat like an unset setting.
  auto reader = [](ZelGlobalSettingsClient::Ptr client) -> SettingReader {
    return [client](const std::string& key) -> std::optional<Value> {
      return client ? client->objectForKey(key) : std::nullopt;
    };
  };
  return OVNYotComputerStatusHelper(
      reader(ZelGlobalSettingsClient::yotSettingsClientWithDelegate(nullptr)),
      reader(ZelGlobalSettingsClient::commonSettingsClientWithDelegate(nullptr)));
}

void OVNYotComputerStatusHelper::fetchComputerStatusWithOverrides(
    const std::optional<Dictionary>& overrides) {
  // The three fields that can be overridden are set here, and the four below come straight from
  // the host. Addresses are not touched, so a caller that needs them must also call the two
  // address updates.
  updateComputerDetailsWithOverrides(overrides);
  operatingSystem_ = operatingSystemOfHost();
  fqdn_ = fqdnOfHost();
  processorArchitecture_ = processorArchitectureOfHost();
  isInDomain_ = isInDomainOfHost();
}

void OVNYotComputerStatusHelper::fetchComputerStatus() {
  fetchComputerStatusWithOverrides(std::nullopt);
  updateIPAddresses();
  updateMACAddresses();
}

void OVNYotComputerStatusHelper::updateComputerDetailsWithOverrides(
    const std::optional<Dictionary>& overrides) {
  // The test is whether a dictionary was passed, not whether it holds entries. Passing an empty
  // dictionary therefore suppresses the lookup and yields the detected values, while nullopt
  // starts the search in the settings and the file.
  const std::optional<Dictionary> used = overrides ? overrides : getComputerDetailsOverrides();
  computerName_ = updateComputerName(used);
  computerDescription_ = updateComputerDescription(used);
  domainName_ = updateDomainName(used);
}

std::optional<OVNYotComputerStatusHelper::Dictionary>
OVNYotComputerStatusHelper::getComputerDetailsOverrides() const {
  if (yotSettings_) {
    if (auto value = yotSettings_("OverrideableComputerDetails")) {
      // An empty dictionary in the settings counts as unset and lets the file be tried. The
      // pointer leads into the local value, so the dictionary is returned as a copy.
      if (const Dictionary* d = value->asDictionary(); d && !d->empty()) return *d;
    }
  }
  auto file = platform::foundation::readPropertyListFile(
      platform::sys::path("/Library/Preferences/com.orvane.yot-overrides.plist"));
  if (file && file->asDictionary()) return *file->asDictionary();
  return std::nullopt;
}

void OVNYotComputerStatusHelper::updateIPAddresses() {
  // Without a reader or a primary connection name the method returns early and the addresses from
  // the last update stay in place.
  if (!commonSettings_) return;
  const auto primary = commonSettings_("ActiveNetworkConnetionPrimary");
  const std::string name = primary && primary->asString() ? *primary->asString() : std::string();
  if (name.empty()) return;
  const auto connections = commonSettings_("ActiveNetworkConnections");
  const Dictionary* all = connections ? connections->asDictionary() : nullptr;
  const Value* entry = all ? all->find(name) : nullptr;
  const Dictionary empty;
  // Once a primary name is known the addresses are replaced in any case. If that name has no
  // dictionary among the connections, the empty one stands in and both addresses become empty.
  const Dictionary& connection = entry && entry->asDictionary() ? *entry->asDictionary() : empty;
  ipv4_ = ipv4FromConfiguration(connection);
  ipv6_ = ipv6FromConfiguration(connection);
}

void OVNYotComputerStatusHelper::updateMACAddresses() {
  // The list is built aside and then replaces the old one as a whole. Unreachable settings thus
  // leave an empty list here, whereas updateIPAddresses keeps its old values.
  std::vector<std::string> addresses;
  const auto connections =
      commonSettings_ ? commonSettings_("ActiveNetworkConnections") : std::optional<Value>();
  if (const Dictionary* all = connections ? connections->asDictionary() : nullptr) {
    for (const auto& [name, connection] : *all) {
      const Dictionary* d = connection.asDictionary();
      const std::string mac = trimmed(d ? stringOf(d->find("mac")) : std::string());
      if (mac.empty()) continue;
      // Length is the sole test; the characters are not looked at. Six two-digit groups with five
      // separators make 17 characters, and eight groups with seven separators make 23.
      if (mac.size() == 17 || mac.size() == 23) {
        addresses.push_back(mac);
      } else {
        OrvaneDiagnostics("error mac address", "Rejecting %@ as mac address", mac);
      }
    }
  }
  macAddresses_ = std::move(addresses);
}

std::string OVNYotComputerStatusHelper::updateComputerName(
    const std::optional<Dictionary>& overrides) {
  const std::string detected = platform::sys::computerName();
  OrvaneDiagnostics(kUserDomainTag, "Detected computer name: %@.", detected);
  return overridden(overrides, "ComputerNameOverride", "computer name", detected);
}

std::string OVNYotComputerStatusHelper::updateComputerDescription(
    const std::optional<Dictionary>& overrides) {
  // The description starts from the localized host name, a different source from the computer name
  // above, so the two may differ without an override.
  const std::string detected = platform::sys::localizedHostName();
  OrvaneDiagnostics(kUserDomainTag, "Detected computer description: %@.", detected);
  return overridden(overrides, "ComputerDescriptionOverride", "computer description", detected);
}

std::string OVNYotComputerStatusHelper::updateDomainName(
    const std::optional<Dictionary>& overrides) {
  return overridden(overrides, "DomainNameOverride", "domain name", domainNameOfHost());
}

// Gives a non-empty name even on a computer without a workgroup. isInDomainOfHost makes the same
// test but reports false then, so the name WORKGROUP together with a false flag is a regular
// combination.
std::string OVNYotComputerStatusHelper::domainNameOfHost() {
  const auto group = workgroup();
  if (!group || isBlank(*group)) {
    OrvaneDiagnostics(kUserDomainTag, "No workgroup found, domain name defaulting to: %@",
                      std::string("WORKGROUP"));
    return "WORKGROUP";
  }
  OrvaneDiagnostics(kUserDomainTag, "Detected domain name: %@", *group);
  return *group;
}

std::optional<std::string> OVNYotComputerStatusHelper::workgroup() {
  return platform::sys::smbWorkgroup();
}

// Looks at the host's workgroup alone. Overriding the domain name changes domainName() but not
// this answer.
bool OVNYotComputerStatusHelper::isInDomainOfHost() {
  const auto group = workgroup();
  return group && !isBlank(*group);
}

std::string OVNYotComputerStatusHelper::operatingSystemOfHost() { return "OSX"; }

std::string OVNYotComputerStatusHelper::fqdnOfHost() {
  // The host's own name comes first among its names; only when it does not qualify is the
  // resolver asked for the canonical one, a lookup that takes seconds where no name server
  // answers.
  if (const std::string host = platform::sys::hostName(); !host.empty() && isValidFQDN(host)) {
    return host;
  }
  // Names are tried in the order the system lists them, and the first that qualifies wins.
  for (const std::string& name : platform::sys::hostNames()) {
    if (isValidFQDN(name)) return name;
  }
  // Last resort: the host name is stripped to letters and hyphens. The result is checked again
  // because it can be empty, for example when the name held nothing but digits, and then the fixed
  // name is sent.
  const std::string made = prepareStringAsFQDN(platform::sys::hostName());
  const std::string sent = isValidFQDN(made) ? made : "macintosh";
  OrvaneDiagnostics("fqdn error",
                    "The host names of this computer do not follow the management service's naming "
                    "guidelines; sending %@",
                    sent);
  return sent;
}

// Accepts a name free of white space and of the listed punctuation, with an optional final dot. A
// single label is enough: "mac" and "mac.example.com" pass, "my mac" does not.
bool OVNYotComputerStatusHelper::isValidFQDN(const std::string& text) {
  static const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(
      R"((?i)^[^\s:\/?#\[\]@\!\$'&(\)*+,;=]+([.][^:\s\/?#\[\]@\!\$'&\(\)*+,;=]+)*[.]?$)");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(
      new icu::RegexMatcher(pattern, icu::UnicodeString::fromUTF8(text), 0, status));
  // A failure inside ICU counts as not valid, so fqdnOfHost moves on to its next candidate.
  if (U_FAILURE(status)) return false;
  const bool matches = matcher->matches(status);
  return U_SUCCESS(status) && matches;
}

std::string OVNYotComputerStatusHelper::prepareStringAsFQDN(const std::string& text) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString out;
  // Steps by code point, not by code unit, so a letter stored as a surrogate pair is kept whole.
  // "My Mac:2" becomes "My-Mac": the blank turns into a hyphen, while the colon and the digit are
  // dropped. Letters outside ASCII are kept.
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    i += U16_LENGTH(c);
    if (c == ' ' || c == '-') {
      out.append(static_cast<UChar32>('-'));
    } else if (u_isalpha(c)) {
      out.append(c);
    }
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string OVNYotComputerStatusHelper::processorArchitectureOfHost() {
  // Two answers are possible; a machine name other than arm64 is reported as x86_64.
  return platform::sys::machineName() == "arm64" ? "arm64" : "x86_64";
}

// Takes the first entry of the connection's "inet" list and ignores the rest. A missing list, an
// empty one, or a first entry that is not a string gives the empty text.
std::string OVNYotComputerStatusHelper::ipv4FromConfiguration(const Dictionary& connection) {
  const Value* list = connection.find("inet");
  const Value::Array* array = list ? list->asArray() : nullptr;
  return array && !array->empty() ? stringOf(&array->front()) : std::string();
}

std::string OVNYotComputerStatusHelper::ipv6FromConfiguration(const Dictionary& connection) {
  const Value* list = connection.find("inet6");
  const Value::Array* array = list ? list->asArray() : nullptr;
  return array && !array->empty() ? stringOf(&array->front()) : std::string();
}

std::string OVNYotComputerStatusHelper::concatonateUser(const std::string& user,
                                                        const std::string& domainName) {
  if (user.empty() || domainName.empty()) return {};
  return domainName + "\\" + user;
}

bool OVNYotComputerStatusHelper::isLocalUser(const std::string& userName) {
  const bool local = platform::sys::isLocalUser(userName);
  OrvaneDiagnostics(kUserDomainTag, "current user \a%@\a %@ local", userName,
                    std::string(local ? "is" : "is not"));
  return local;
}

std::string OVNYotComputerStatusHelper::buildLastLoggedOnUserString(const std::string& user,
                                                                    const std::string& computerName,
                                                                    const std::string& domainName,
                                                                    bool preferDomain) const {
  OrvaneDiagnostics(kUserDomainTag, "buiding user string - computer name: %@", computerName);
  OrvaneDiagnostics(kUserDomainTag, "buiding user string - domain name: %@", domainName);
  OrvaneDiagnostics(kUserDomainTag, "buiding user string - user name: %@", user);
  OrvaneDiagnostics(kUserDomainTag, "buiding user string - prefer domain name %@ set",
                    std::string(preferDomain ? "is" : "is not"));
  if (user.empty()) return {};
  const std::string result = !isLocalUser(user) && preferDomain
                                 ? concatonateUser(user, domainName)
                                 : concatonateUser(user, computerName);
  OrvaneDiagnostics(kUserDomainTag, "last logged on user being reported as: %@.", result);
  return result;
}

std::string OVNYotComputerStatusHelper::cleanWhiteSpace(const std::string& text) {
  std::string out;
  bool pendingBlank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // A blank is remembered rather than written, and comes out when a further character follows.
      // That drops blanks at the end, and the test on out drops those at the start: " a \t b "
      // becomes "a b".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

bool OVNYotComputerStatusHelper::isOverrideValidForKey(const std::string& candidate,
                                                       const std::string& label) {
  // The length is taken after conversion, not in bytes. A character outside the basic plane counts
  // as two, so 128 emoji of one code point each fill the limit of 256.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(candidate);
  // Lengths count UTF-16 code units, as the platform's strings do.
  if (text.length() == 0 || text.length() > 256) {
    OrvaneDiagnostics(kOverrideTag, "%@ length must be between 1 to 256 characters", label);
    return false;
  }
  for (int32_t i = 0; i < text.length(); ++i) {
    const UChar c = text.charAt(i);
    // Covers line feed, vertical tab, form feed and carriage return as well as the Unicode line
    // breaks. cleanWhiteSpace leaves these in, so they must be caught here.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
      OrvaneDiagnostics(kOverrideTag, "%@ cannot contain newline characters", label);
      return false;
    }
  }
  // This is about the two typed characters, a backslash followed by n or r, not a real line break.
  // A value such as CORP\node is refused as well.
  if (candidate.find("\\n") != std::string::npos || candidate.find("\\r") != std::string::npos) {
    OrvaneDiagnostics(kOverrideTag, "%@ cannot contain '\\n' or '\\r'", label);
    return false;
  }
  // Searching the raw bytes is correct for UTF-8, since an ASCII byte does not occur inside a
  // multi-byte character.
  if (candidate.find_first_of("<>&'\"/") != std::string::npos) {
    OrvaneDiagnostics(kOverrideTag, "%@ cannot contain the symbols {<,>,&,',\",/}", label);
    return false;
  }
  return true;
}
