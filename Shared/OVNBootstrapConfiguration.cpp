/*
 * Parses the command line of the installer or its helper into a configuration object, checking
 * values as it goes. configurationForArguments sets defaults, lets Parser walk the words, then
 * makes the checks that need the whole line: root, leftover words, proxy consistency. A problem
 * clears the valid flag but the walk goes on, so one run can show several errors. Words are
 * recorded in two parallel lists, plain and redacted; the plain one becomes the argument list only
 * when the parse succeeds and no usage was asked for.
 */
#include "Shared/OVNBootstrapConfiguration.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "Shared/OVNInstallerState.h"
#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/sys/SystemInfo.h"

namespace {

using Dictionary = platform::foundation::Value::Dictionary;

constexpr const char* kHelperExecutableName = "com.orvane.bootstrap.helper";
constexpr const char* kInstallerExecutableName = "Orvane Installer";
constexpr const char* kRedactedPassword = "<password>";
// Shared by standardSet and the closing notes of usage, so the enforced rule and the printed one
// agree. locationSet spells out its own copy without the slash and has to be changed separately.
constexpr const char* kForbiddenCharacters = "<>&'\";,/";

icu::UnicodeSet setFromPattern(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
  if (U_FAILURE(status)) throw std::logic_error("bad character set pattern");
  return set;
}

// The platform's white-space-and-line-break set: Unicode separators, U+0009 to U+000D, U+0085.
constexpr const char* kWhiteSpacePattern = "[\\p{Z}\\u0009-\\u000D\\u0085]";

std::string oneLine(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ", ";
    text += list[i];
  }
  return text + "]";
}

bool isBlank(const std::optional<std::string>& text) { return NSString::isNilOrWhiteSpace(text); }

// Keeps empty pieces and returns at least one, which the callers' counts rely on: "1..2.3" gives
// four parts, the second one empty, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// What a number scanner reads at the start of the text: white space, a sign, digits; the value
// clamped to the 32-bit range. Nothing when no digit follows.
std::optional<std::int32_t> scanInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is one above INT_MAX so that a minus sign can still reach INT_MIN exactly.
    // "99999999999" is held at 2147483648 here and leaves the final clamp as 2147483647. Capping
    // at every digit also keeps a very long number from overflowing value.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Works on the text alone and never touches the disk, so symbolic links stay unresolved. A path
// ending in ".." normalises to one with a trailing slash, which the loop removes; the size test
// keeps a bare "/" from becoming empty.
std::string standardised(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

const std::vector<std::string>& kOVNValidBootstrapProducts() {
  // Built once on first use and never destroyed, so the reference stays usable while other statics
  // are torn down at exit. This order is also the one shown in the usage text and error message.
  static const auto& products = *new std::vector<std::string>{
      "all", "antivirus", "parapet", "vrx", "deviceEncryption", "xdr", "ztna", "kinfold"};
  return products;
}

// Takes the word after index as an option's value and moves index onto it, so the caller's loop
// carries on behind it. At the end of the list, or when the next word starts with "-", index stays
// put; a value therefore can't begin with a dash. An empty word does count as a value here; take
// rejects it afterwards.
std::optional<std::string> getTrailingArgument(const std::vector<std::string>& arguments,
                                               std::size_t& index) {
  if (index + 1 >= arguments.size()) return std::nullopt;
  const std::string& next = arguments[index + 1];
  if (next.starts_with("-")) return std::nullopt;
  ++index;
  return next;
}

// Collects words up to the next option or the end. For "--products antivirus xdr --quiet" it
// returns two values and leaves index on "xdr", so the walk's next step lands on "--quiet".
std::vector<std::string> getTrailingArguments(const std::vector<std::string>& arguments,
                                              std::size_t& index) {
  std::vector<std::string> values;
  while (auto value = getTrailingArgument(arguments, index)) values.push_back(*value);
  return values;
}

// --- Character sets and checks.

icu::UnicodeSet OVNBootstrapConfiguration::whiteSpaceAndNewlineSet() {
  return setFromPattern(kWhiteSpacePattern);
}

icu::UnicodeSet OVNBootstrapConfiguration::standardSet() {
  icu::UnicodeSet set = whiteSpaceAndNewlineSet();
  set.addAll(icu::UnicodeString::fromUTF8(kForbiddenCharacters));
  return set;
}

icu::UnicodeSet OVNBootstrapConfiguration::overrideSet() {
  icu::UnicodeSet set = standardSet();
  // Only U+0020 is let back in, so a name such as "Front Desk" passes while a tab, a line break or
  // a no-break space is still refused.
  set.remove(0x20);
  return set;
}

// Lets the slash through, unlike standardSet, since URLs need it for their scheme and path. White
// space and the other forbidden characters stay out.
icu::UnicodeSet OVNBootstrapConfiguration::locationSet() {
  icu::UnicodeSet set = whiteSpaceAndNewlineSet();
  set.addAll(icu::UnicodeString::fromUTF8("<>&'\";,"));
  return set;
}

// True means the string must be refused: it holds a character of the set, is not valid UTF-8, or
// is too long. Length is counted in UTF-16 units, not bytes, so a character above U+FFFF, such as
// many emoji, counts as two. Exactly kMaximumArgumentLength units still pass, and so does an empty
// string.
bool OVNBootstrapConfiguration::foundIllegalCharacters(const icu::UnicodeSet& set,
                                                       const std::string& string) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(string.data());
  const auto length = static_cast<std::int32_t>(string.size());
  // Has to come before the loop, because length is a 32-bit cast of the size and would be wrong
  // for anything larger.
  if (string.size() > INT32_MAX) return true;
  std::size_t units = 0;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || set.contains(c)) return true;  // ill-formed UTF-8 is never accepted
    units += c > 0xFFFF ? 2 : 1;
  }
  return units > kMaximumArgumentLength;
}

bool OVNBootstrapConfiguration::foundMalformedIPAddress(const std::string& string) {
  if (string.find_first_not_of("0123456789.") != std::string::npos) return false;
  return split(string, '.').size() != 4;
}

bool OVNBootstrapConfiguration::isProductsValid(const std::vector<std::string>& products) {
  if (products.empty()) return false;
  const auto& valid = kOVNValidBootstrapProducts();
  return std::all_of(products.begin(), products.end(), [&](const std::string& product) {
    return std::find(valid.begin(), valid.end(), product) != valid.end();
  });
}

// Each entry must be a host and port 8190 joined by the only colon, so a literal IPv6 address
// splits into too many parts and is refused. The first bad entry fails the whole list. Without a
// resolver the answer is false; the lookup is not simply skipped.
bool OVNBootstrapConfiguration::isMessageRelayValid(const std::vector<std::string>& relays) const {
  if (relays.empty()) return false;
  for (const std::string& relay : relays) {
    auto parts = split(relay, ':');
    if (parts.size() != 2 || parts[1] != "8190") return false;
    if (foundMalformedIPAddress(parts[0])) return false;
    if (!resolver_ || resolver_(parts[0]).empty()) return false;
  }
  return true;
}

// --- Output.

void OVNBootstrapConfiguration::printWithFormat(const std::string& text) {
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Marks the configuration invalid, sends the message to both the log and stdout, and returns so
// that the parse can go on. Since the text ends up in both places, callers that hold a secret pass
// its placeholder instead.
void OVNBootstrapConfiguration::report(const std::string& message) {
  setIsValid(false);
  OrvaneDiagnostics("install error", "%@", message);
  printWithFormat("Error: " + message);
}

std::string OVNBootstrapConfiguration::messageForMissingArgument(const std::string& placeholder) {
  return "Missing argument: " + placeholder;
}

// --- Recorded lists.

void OVNBootstrapConfiguration::addProcessedArgument(const std::string& argument) {
  addProcessedArgument(argument, argument);
}

// Both lists grow under one lock, so entry i of the redacted list always matches entry i of the
// plain one. The plain list keeps the real secret because it becomes the argument list; the
// redacted one is what gets logged.
void OVNBootstrapConfiguration::addProcessedArgument(const std::string& argument,
                                                     const std::string& redactedVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  processedArguments_.push_back(argument);
  redactedArguments_.push_back(redactedVersion);
}

// The lock is taken per item and not around the loop, because the called method takes the same
// mutex and one thread can't lock a std::mutex twice.
void OVNBootstrapConfiguration::addProcessedArguments(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) addProcessedArgument(argument);
}

std::vector<std::string> OVNBootstrapConfiguration::processedArguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processedArguments_;
}

std::vector<std::string> OVNBootstrapConfiguration::redactedArguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return redactedArguments_;
}

std::vector<std::string> OVNBootstrapConfiguration::arguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

void OVNBootstrapConfiguration::setArguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> lock(mutex_);
  arguments_ = std::move(arguments);
}

// --- Derived values.

std::optional<std::string> OVNBootstrapConfiguration::messageForInvalidProxy() const {
  const bool address = !isBlank(proxyAddress());
  const bool port = proxyPort() != 0;
  const bool user = !isBlank(proxyUserName());
  const bool password = !isBlank(proxyPassword());
  // Everything depends on the address: without it no other proxy value may be set, with it a port
  // is required, and user name and password must come together. An address, port 3128 and a user
  // name alone give the message for the missing password.
  if (!address) {
    if (!port && !user && !password) return std::nullopt;
    return messageForMissingArgument("<proxy address>");
  }
  if (!port) return messageForMissingArgument("<proxy port>");
  if (user && !password) return messageForMissingArgument("<proxy password>");
  if (!user && password) return messageForMissingArgument("<proxy username>");
  return std::nullopt;
}

Dictionary OVNBootstrapConfiguration::overridableComputerDetails() const {
  Dictionary details;
  if (auto name = computerNameOverride(); !isBlank(name))
    details.set("ComputerNameOverride", *name);
  if (auto domain = domainNameOverride(); !isBlank(domain))
    details.set("DomainNameOverride", *domain);
  if (auto description = computerDescriptionOverride(); !isBlank(description))
    details.set("ComputerDescriptionOverride", *description);
  return details;
}

// --- Extending the argument list.

namespace {

// Replaces the value after the first `option`, or appends `prefix` and the value when the
// property was never set. False when the option is set but has no value slot.
bool extendArguments(std::vector<std::string>& list, bool alreadySet, const std::string& option,
                     std::vector<std::string> prefix, const std::string& value) {
  if (alreadySet) {
    // Only the first match is changed. The check below guards the write: the option may be absent
    // from the list, or be its last word with nothing after it to overwrite.
    auto it = std::find(list.begin(), list.end(), option);
    if (it == list.end() || it + 1 == list.end()) return false;
    *(it + 1) = value;
    return true;
  }
  prefix.push_back(value);
  list.insert(list.end(), prefix.begin(), prefix.end());
  return true;
}

}  // namespace

// Edits a copy of the argument list and stores it only once the edit has worked, so a false return
// leaves the list and the properties as they were. When the option is appended, "--ui" goes in
// with it, matching the status server flag set here.
bool OVNBootstrapConfiguration::setNotificationIdArgument(const Text& identifier) {
  if (isBlank(identifier)) return false;
  std::vector<std::string> list = arguments();
  if (!extendArguments(list, notificationId().has_value(), "--notificationId",
                       {"--ui", "--notificationId"}, *identifier))
    return false;
  setArguments(std::move(list));
  setStatusServer(true);
  setNotificationId(identifier);
  return true;
}

bool OVNBootstrapConfiguration::setTamperPasswordArgument(const Text& password) {
  if (isBlank(password)) return false;
  std::vector<std::string> list = arguments();
  if (!extendArguments(list, tamperPassword().has_value(), "--tamper_password",
                       {"--tamper_password"}, *password))
    return false;
  setArguments(std::move(list));
  setTamperPassword(password);
  return true;
}

// --- Usage.

void OVNBootstrapConfiguration::usage() const {
  // Helper mode changes the text in several places: the ui and notification options, the meaning
  // of --install and --quiet, and the note about root. The option lines are written by hand, so a
  // changed option in walk needs its line here changed as well.
  const bool helper = isHelper();
  const std::string indent = "                     ";
  auto print = [](const std::string& line) { printWithFormat(line); };
  print("");
  print("Usage:");
  print("    " + executableName() +
        " [--install|--quiet] [--nofeedback] [--traillogging] [--yotPreferredDomainName] "
        "[--tamper_password <tamper password>]");
  print(indent +
        "[[--products <product> ...]  [--customertoken <customer token>] [--mgmtserver <YOT "
        "server>]]");
  print(indent + "[[--productId <product ID>]  [--subscriptionId <subscriptionId>]");
  print(indent + "[--messagerelays <message relay> ...]");
  print(indent +
        "[--proxyaddress <proxy address> --proxyport <proxy port> [--proxyusername <proxy "
        "username> --proxypassword <proxy password>]]");
  print(indent + "[--devicegroup <device group>]");
  print(indent +
        "[--domainnameoverride <domain name>] [--computernameoverride <computer name>] "
        "[--computerdescriptionoverride <computer description>]");
  print(indent + "[--ruxUrl <RUX URL>] [--cdnUrl <CDN URL>] [--ruxUseHttpOnly]");
  print(indent + (helper ? "[--ui] [--notificationId <notification_id>]" : ""));
  print("");
  print("options: ");
  if (helper) {
    print("    --ui                       => communicate status and control with the GUI client");
    print("    --install                  => no effect");
    print("    --quiet                    => no effect");
  } else {
    print("    --install                  => install product without a ui");
    print("    --quiet                    => install product without a ui");
  }
  print(
      "    --nofeedback                   => configure endpoint to not send installation "
      "telemetry");
  print(
      "    --traillogging                 => enable the logging of message content between the "
      "endpoint and Orvane Conclave during installation");
  print(
      "    --yotPreferredDomainName       => override computername/username with "
      "domainname/username during registration");
  print("");
  print("arguments: ");
  print(
      "    tamper password        => tamper protection password enables installation over a "
      "tamper protected on-premise managed endpoint");
  print("    product                => space separated list of valid products:");
  std::string products;
  for (const auto& product : kOVNValidBootstrapProducts())
    products += (products.empty() ? "" : ",") + product;
  print("                                  " + products);
  print("    product ID             => overrides the default product ID");
  print("    subscription ID        => overrides the default subscription ID");
  print(
      "    customer token         => token used to associate endpoint with customer account in "
      "Conclave");
  print("    YOT server             => Orvane Conclave server name");
  print(
      "    message relay          => space separated list of message relay addresses including "
      "the port 8190");
  print("                                  format: <server name or IP address>:8190");
  print("    proxy address          => custom proxy to use; server name or IP address");
  print("    proxy port             => the port for the proxy; a number between 1 and 65535");
  print("    proxy username         => the username for the proxy");
  print("    proxy password         => the password for the proxy");
  print(
      "    device group           => Conclave device group to join the endpoint to. If it "
      "doesn't exist, it will be created.");
  print(
      "    domain name            => overrides the domain name of the computer to be used in "
      "Conclave");
  print(
      "    computer name          => overrides the name of the computer to be used in "
      "Conclave");
  print(
      "    computer description   => overrides the description of the computer to be used in "
      "Conclave");
  if (helper)
    print(
        "    notification_id   => the object on which the BootstrapDownloader will post "
        "distributed notifications");
  print("");
  print("return codes:");
  for (std::int64_t state : {0, 1, 2, 3, 21, 26, 27, 30, 34, 35, 36})
    print("       " + std::to_string(state) + " => " + getNameForState(state) + "\n");
  print("");
  print("notes:");
  if (helper) {
    print("    com.orvane.bootstrap.helper must always be run as root.");
    print(
        "    com.orvane.bootstrap.helper will not display a user interface whether or not "
        "'--install' or '--quiet' is specified.");
  } else {
    print(
        "    The Orvane Installer must be run as root when the '--install' or '--quiet' option "
        "is specified.");
  }
  print("    Passwords cannot contain whitespace characters.");
  print(
      "    Override arguments cannot contain whitespace except the space character or any of the "
      "following characters: " +
      std::string(kForbiddenCharacters));
  print("    Other arguments cannot contain whitespace or any of the following characters: " +
        std::string(kForbiddenCharacters));
  print("");
}

// --- The parse.

class OVNBootstrapConfiguration::Parser {
 public:
  Parser(OVNBootstrapConfiguration& config, const std::vector<std::string>& words)
      : c_(config), words_(words) {}

  void walk() {
    const bool helper = c_.isHelper();
    // Starts at 1 because the first word is the program itself. index_ is a member because the
    // value-taking helpers move it past the words they use, so each turn of the loop begins at an
    // option or a stray word.
    for (index_ = 1; index_ < words_.size(); ++index_) {
      const std::string& word = words_[index_];
      // Compared directly and not through matchesOnce, so these two may be repeated or given
      // together without an error.
      if (word == "--install" || word == "--quiet") {
        flag(word, [&] { c_.setQuiet(true); });
      } else if (helper && word == "--ui") {
        flag(word, [&] { c_.setStatusServer(true); });
      } else if (helper && matchesOnce("--notificationId", word)) {
        value(word, "<notificationId>", standard_, [&](auto v) { c_.setNotificationId(v); });
      } else if (word == "--traillogging") {
        flag(word, [&] { c_.setEnableTrailLogging(true); });
      } else if (matchesOnce("--yotPreferredDomainName", word)) {
        flag(word, [&] { c_.setEnablePreferredDomainName(true); });
      } else if (word == "--nofeedback") {
        flag(word, [&] { c_.setNoFeedback(true); });
      } else if (matchesOnce("--tamper_password", word)) {
        password(word, "<tamper_password>", [&](auto v) { c_.setTamperPassword(v); });
      } else if (matchesOnce("--proxyaddress", word)) {
        host(word, "<proxy address>", [&](auto v) { c_.setProxyAddress(v); });
      } else if (matchesOnce("--proxyport", word)) {
        port(word);
      } else if (matchesOnce("--proxyusername", word)) {
        value(word, "<proxy username>", standard_, [&](auto v) { c_.setProxyUserName(v); });
      } else if (matchesOnce("--proxypassword", word)) {
        password(word, "<proxy password>", [&](auto v) { c_.setProxyPassword(v); });
      } else if (matchesOnce("--products", word)) {
        productList(word);
      } else if (matchesOnce("--messagerelays", word)) {
        relayList(word);
      } else if (matchesOnce("--domainnameoverride", word)) {
        value(word, "<domain name>", override_, [&](auto v) { c_.setDomainNameOverride(v); });
      } else if (matchesOnce("--computernameoverride", word)) {
        value(word, "<computer name>", override_, [&](auto v) { c_.setComputerNameOverride(v); });
      } else if (matchesOnce("--computerdescriptionoverride", word)) {
        value(word, "<computer description>", override_,
              [&](auto v) { c_.setComputerDescriptionOverride(v); });
      } else if (matchesOnce("--customertoken", word)) {
        token(word, "<customer token>", [&](auto v) { c_.setCustomerToken(v); });
      } else if (matchesOnce("--mgmtserver", word)) {
        // The bare host is what gets resolved and recorded; only the stored property is wrapped
        // into the management URL. Recording the bare form lets the argument list be parsed again
        // without wrapping the address twice.
        host(word, "<YOT server>",
             [&](auto v) { c_.setYotServer("https://" + v + "/orvane/management/ep"); });
      } else if (matchesOnce("--devicegroup", word)) {
        value(word, "<device group>", override_, [&](auto v) { c_.setDeviceGroup(v); });
      } else if (matchesOnce("--registrationtoken", word)) {
        token(word, "<registration token>", [&](auto v) { c_.setRegistrationToken(v); });
      } else if (matchesOnce("--productId", word)) {
        value(word, "<product ID>", standard_, [&](auto v) { c_.setProductId(v); });
      } else if (matchesOnce("--subscriptionId", word)) {
        value(word, "<subscription ID>", standard_, [&](auto v) { c_.setSubscriptionId(v); });
      } else if (matchesOnce("--ruxUrl", word)) {
        value(word, "<RUX URL>", location_, [&](auto v) { c_.setRuxUrl(v); });
      } else if (matchesOnce("--cdnUrl", word)) {
        value(word, "<CDN URL>", location_, [&](auto v) { c_.setCdnUrl(v); });
      } else if (word == "--ruxUseHttpOnly") {
        flag(word, [&] { c_.setRuxUseHttpOnly(true); });
      } else if (word == "-?") {
        // Only sets a flag and is not recorded. The usage is printed after the walk, so the other
        // words on the line are still parsed and can still report errors.
        c_.setDisplayUsage(true);
      } else if (word.starts_with("-")) {
        unknownOptions.push_back(word);
      } else {
        unexpectedArguments.push_back(word);
      }
    }
  }

  std::vector<std::string> unknownOptions;
  std::vector<std::string> unexpectedArguments;

 private:
  // Has to run before the option is recorded, because the recorded list is what it searches. A
  // value in that list can't pass for an option, since a taken value never starts with a dash. A
  // duplicate is reported but still returns true, so its value is consumed too and doesn't turn up
  // as an unexpected word.
  bool matchesOnce(const char* option, const std::string& word) {
    if (word != option) return false;
    auto recorded = c_.processedArguments();
    if (std::find(recorded.begin(), recorded.end(), word) != recorded.end())
      c_.report(std::string("Duplicated option: ") + option);
    return true;
  }

  template <class Set>
  void flag(const std::string& word, Set set) {
    c_.addProcessedArgument(word);
    set();
  }

  // Records the option and takes its value; nil (with the missing-argument problem) when there
  // is none or it is blank.
  std::optional<std::string> take(const std::string& option, const char* placeholder) {
    // Recorded before the value is looked at, which keeps option and value in order in both lists.
    // A blank value has already been stepped over when it is tested, so it is reported once as
    // missing and not again as unexpected.
    c_.addProcessedArgument(option);
    auto value = getTrailingArgument(words_, index_);
    if (isBlank(value)) {
      c_.report(messageForMissingArgument(placeholder));
      return std::nullopt;
    }
    return value;
  }

  void invalidValue(const std::string& shown, const std::string& option) {
    c_.report("Invalid or more than 256 characters in argument: \"" + shown +
              "\" for option: " + option);
  }

  template <class Set>
  void value(const std::string& option, const char* placeholder, const icu::UnicodeSet& set,
             Set assign) {
    auto v = take(option, placeholder);
    if (!v) return;
    if (foundIllegalCharacters(set, *v))
      invalidValue(*v, option);
    else
      assign(*v);
    // Recorded even after a refusal; the configuration is invalid by then, so the parse won't turn
    // the recorded words into its argument list.
    c_.addProcessedArgument(*v);
  }

  // A token is checked like any other value but is a secret like a password: a refusal names the
  // placeholder and the log of the arguments shows "<password>".
  template <class Set>
  void token(const std::string& option, const char* placeholder, Set assign) {
    auto v = take(option, placeholder);
    if (!v) return;
    if (foundIllegalCharacters(standard_, *v))
      invalidValue(placeholder, option);
    else
      assign(*v);
    c_.addProcessedArgument(*v, kRedactedPassword);
  }

  template <class Set>
  void password(const std::string& option, const char* placeholder, Set assign) {
    auto v = take(option, placeholder);
    if (!v) return;
    // Punctuation barred from other values, such as "&" or "/", is allowed here; white space,
    // ill-formed text and excess length are not.
    if (foundIllegalCharacters(whiteSpace_, *v))
      invalidValue(placeholder, option);  // the placeholder, never the password
    else
      assign(*v);
    c_.addProcessedArgument(*v, kRedactedPassword);
  }

  template <class Set>
  void host(const std::string& option, const char* placeholder, Set assign) {
    auto v = take(option, placeholder);
    if (!v) return;
    if (foundIllegalCharacters(standard_, *v)) invalidValue(*v, option);
    if (foundMalformedIPAddress(*v)) {
      c_.report(*v + " is not a valid IPv4 address for option: " + option +
                ". Expected: <0-255>.<0-255>.<0-255>.<0-255>");
    } else if (!c_.resolver_ || c_.resolver_(*v).empty()) {
      c_.report(*v + " is an invalid address. It cannot be resolved.");
    } else {
      assign(*v);
    }
    c_.addProcessedArgument(*v);
  }

  void port(const std::string& option) {
    auto v = take(option, "<proxy port>");
    if (!v) return;
    auto scanned = scanInt(*v);
    // The digit test is needed because scanInt stops at the first non-digit and would read "80abc"
    // as 80. The clamp keeps a huge number far above 65535, so "99999999999" is refused and can't
    // wrap into the valid range.
    if (NSString::isDecimalDigits(*v) && scanned && *scanned >= 1 && *scanned <= 65535)
      c_.setProxyPort(static_cast<std::uint64_t>(*scanned));
    else
      c_.report(*v +
                " is an invalid port for the proxy; the number between 1 and 65535 should "
                "be used.");
    // Records the number as read and not the text: "08080" is kept as "8080", and text without a
    // leading number as "0".
    c_.addProcessedArgument(std::to_string(scanned.value_or(0)));
  }

  std::optional<std::vector<std::string>> takeList(const std::string& option,
                                                   const char* placeholder) {
    c_.addProcessedArgument(option);
    auto values = getTrailingArguments(words_, index_);
    if (values.empty()) {
      c_.report(messageForMissingArgument(placeholder));
      return std::nullopt;
    }
    return values;
  }

  void productList(const std::string& option) {
    auto list = takeList(option, "<products>");
    if (!list) return;
    // A set drops repeats, so a smaller size means a duplicate: antivirus, xdr, antivirus gives 2
    // against 3. The list itself is what gets stored, which keeps the given order. Only the first
    // problem found is reported.
    std::set<std::string> distinct(list->begin(), list->end());
    if (distinct.size() != list->size())
      c_.report("'" + oneLine(*list) +
                "' contains a duplicate. Each product may only be specified once.");
    else if (!isProductsValid(*list))
      c_.report("'" + oneLine(*list) + "' contains an invalid product; products must be one of: " +
                oneLine(kOVNValidBootstrapProducts()));
    else
      c_.setProducts(*list);
    c_.addProcessedArguments(*list);
  }

  void relayList(const std::string& option) {
    auto list = takeList(option, "<message relays>");
    if (!list) return;
    // The count is tested first, so an overlong list is refused without resolving a single host.
    if (list->size() > kMaximumMessageRelays)
      c_.report("'" + oneLine(*list) + "' contains too many message relay arguments. " +
                c_.executableName() + " only supports " + std::to_string(kMaximumMessageRelays) +
                " message relay specifications.");
    else if (!c_.isMessageRelayValid(*list))
      c_.report("'" + oneLine(*list) +
                "' contains a message relay that cannot be resolved. Expecting \"<server name or "
                "IP address>:8190\".");
    else
      c_.setMessageRelays(*list);
    c_.addProcessedArguments(*list);
  }

  OVNBootstrapConfiguration& c_;
  const std::vector<std::string>& words_;
  std::size_t index_ = 0;
  const icu::UnicodeSet whiteSpace_ = whiteSpaceAndNewlineSet();
  const icu::UnicodeSet standard_ = standardSet();
  const icu::UnicodeSet override_ = overrideSet();
  const icu::UnicodeSet location_ = locationSet();
};

// Returns an object even for bad input and reports failure through isValid, so callers must check
// that and displayUsage before using the result.
std::shared_ptr<OVNBootstrapConfiguration> OVNBootstrapConfiguration::configurationForArguments(
    const Texts& arguments, bool isHelper, const HostResolver& resolver) {
  auto config = std::make_shared<OVNBootstrapConfiguration>();
  config->resolver_ = resolver;
  config->setIsHelper(isHelper);
  config->setExecutableName(isHelper ? kHelperExecutableName : kInstallerExecutableName);
  // The helper is quiet from the start, so the root check after the walk applies to it whatever
  // options it was given.
  config->setQuiet(isHelper);
  if (!arguments || arguments->empty()) {
    config->setIsValid(false);
    return config;
  }
  config->setIsValid(true);

  // The bundle is found from the program's own executable (never from argv[0], which whoever
  // started us chose): it sits in Contents/MacOS/tools in helper mode, in Contents/MacOS
  // otherwise. A host path: it is never put under the root prefix.
  const std::string executable = platform::sys::executablePath();
  // The first step up removes the executable's own name. From X.app/Contents/MacOS/tools/helper it
  // takes four steps to reach X.app; without the tools folder three are enough.
  const std::string bundle =
      standardised(std::filesystem::path(executable) / (isHelper ? "../../../../" : "../../../"));
  config->setBundlePath(bundle);
  OrvaneDiagnostics("install debug", "ExecutablePath = %@, bundlePath = %@", executable, bundle);
  if (isHelper) {
    config->setNotificationId(bundle);
    config->setCertificatePath(standardised(std::filesystem::path(bundle) / "Contents/Resources"));
  }

  Parser parser(*config, *arguments);
  parser.walk();

  // Comes after the walk because --install and --quiet set quiet there. The application started
  // without them doesn't need root.
  if (config->quiet() && platform::sys::effectiveUserID() != 0) {
    config->report(isHelper ? config->executableName() + " must always be run as root."
                            : config->executableName() +
                                  " must be run as root when the '--install' or '--quiet' option "
                                  "is specified.");
  }
  if (!parser.unknownOptions.empty())
    config->report("Unknown options: " + oneLine(parser.unknownOptions));
  if (!parser.unexpectedArguments.empty())
    config->report("Unexpected arguments: " + oneLine(parser.unexpectedArguments));
  // Skipped once something else has failed: a refused proxy port, for instance, is never stored
  // and would draw a second, misleading message about a missing port.
  if (config->isValid()) {
    if (auto message = config->messageForInvalidProxy()) config->report(*message);
  }
  if (config->displayUsage() || !config->isValid()) config->usage();
  if (config->isValid() && !config->displayUsage()) {
    // Logs the redacted list, because the processed one holds the real passwords and tokens.
    OrvaneDiagnostics("install info", "%@ started with arguments: %@", config->executableName(),
                      oneLine(config->redactedArguments()));
    // Reached only on success, so after an error or a usage request the argument list is not
    // filled. It leaves out the program name and carries the proxy port as port() rewrote it.
    config->setArguments(config->processedArguments());
  }
  return config;
}
