/*
 * Pins down how command lines are parsed, reported, redacted and extended. Most tests go through
 * parse(), which runs the parser with a fixed host table and collects the configuration, the
 * printed text, the error lines and the log. Tables of cases cover the many argument forms, and
 * separate tests cover paths, usage text and changes made after parsing. What depends on the
 * effective user is tested only as root, once directly and once in a child process that has given
 * root up.
 */
#include "Shared/OVNBootstrapConfiguration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/sys/SystemInfo.h"

namespace {

using Strings = std::vector<std::string>;

// Host names the tests may resolve; nothing asks DNS.
std::vector<std::string> tableResolver(const std::string& host) {
  static const std::map<std::string, Strings> table = {
      {"proxy.example.test", {"192.0.2.10"}},
      {"mgmt.example.test", {"192.0.2.11"}},
      {"relay.example.test", {"192.0.2.12"}},
      {"192.0.2.1", {"192.0.2.1"}},
  };
  auto it = table.find(host);
  return it == table.end() ? Strings{} : it->second;
}

// Everything one parser run left behind, copied out so that a test can examine it after both
// captures have ended.
struct Parsed {
  std::shared_ptr<OVNBootstrapConfiguration> config;
  std::string output;
  Strings errors;  // the "Error: " lines, in order
  std::vector<std::string> logs;
};

// Runs the parser once as the installer or, with `helper`, as the helper program. Only the
// arguments after the program path are passed in.
Parsed parse(Strings words, bool helper = false) {
  // Must exist before the parser runs, or the messages logged during parsing would be missed; they
  // are copied out before it is destroyed.
  platform::log::CaptureSink capture;
  // The parser expects the program path first. The file name contains a space on purpose useful to
  // the tests: executableName() must give back "Orvane Installer" whole.
  words.insert(words.begin(), "/opt/Orvane Installer.app/Contents/MacOS/Orvane Installer");
  ::testing::internal::CaptureStdout();
  Parsed parsed;
  parsed.config =
      OVNBootstrapConfiguration::configurationForArguments(words, helper, tableResolver);
  // Ends the capture right after the parser call; GoogleTest allows only one capture of standard
  // output at a time, and several tests start their own later.
  parsed.output = ::testing::internal::GetCapturedStdout();
  std::istringstream lines(parsed.output);
  // Cuts the seven characters of "Error: ", so "Error: Missing argument: <products>" is kept as
  // "Missing argument: <products>". Usage text and other lines stay in `output` only.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Error: ")) parsed.errors.push_back(line.substr(7));
  parsed.logs = capture.messages();
  return parsed;
}

// One command line with all its expected results. The two defaulted members come last, so a row
// that gives a secret must also spell out `usage` before it.
struct Case {
  const char* name;
  Strings words;
  bool valid;
  Strings errors;
  Strings redacted;  // the redacted recorded list
  bool usage = false;
  // Borrowed pointer: it may point into a local string of the test, which then has to outlive the
  // loop over the cases. Null skips the search.
  const char* secret = nullptr;  // must appear in no output and no log line
};

// Repeats whole byte sequences, so a multi-byte character stays intact; a count of zero or less
// gives an empty string.
std::string repeat(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

// All entries are the same relay, so the row with 20 of them also shows that repeated relays are
// accepted, unlike repeated products.
Strings relays(int count) {
  return Strings(static_cast<std::size_t>(count), std::string("relay.example.test:8190"));
}

// `a` is taken by value, so the caller's list is left as it was.
Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs every row through the installer mode and checks validity, errors, recorded arguments and
// the secrecy of passwords together, because one bad option influences all of them.
TEST(OVNBootstrapConfigurationTest, CommandLineTable) {
  // The longest accepted value and the shortest refused one, one character apart.
  const std::string s256 = repeat("a", 256), s257 = repeat("a", 257);
  const std::string emoji128 = repeat("\xF0\x9F\x98\x80", 128);  // 256 UTF-16 code units
  // Each emoji is a surrogate pair, so 129 of them are 258 code units and over the limit of 256,
  // while 128 are exactly on it. Counting bytes would refuse both (128 emoji are 512 bytes), and
  // counting characters would accept both.
  const std::string emoji129 = repeat("\xF0\x9F\x98\x80", 129);
  // The last list in a row is what the parser recorded, not what was typed: "0080" becomes "80",
  // "abc" becomes "0", and an unknown option such as "-1" is left out. An option whose value is
  // missing stays in the list alone. Password-like values are shown as "<password>" there, but
  // their error messages name the placeholder instead, for example "<customer token>". Values that
  // are not secret, such as a device group, appear in full in both places.
  const std::vector<Case> cases = {
      {"program path alone", {}, true, {}, {}},
      {"customer token twice",
       {"--customertoken", "one", "--customertoken", "two"},
       false,
       {"Duplicated option: --customertoken"},
       {"--customertoken", "<password>", "--customertoken", "<password>"}},
      {"customer token last",
       {"--customertoken"},
       false,
       {"Missing argument: <customer token>"},
       {"--customertoken"}},
      {"customer token before -?",
       {"--customertoken", "-?"},
       false,
       {"Missing argument: <customer token>"},
       {"--customertoken"},
       true},
      {"port with leading zeros",
       {"--proxyaddress", "proxy.example.test", "--proxyport", "0080"},
       true,
       {},
       {"--proxyaddress", "proxy.example.test", "--proxyport", "80"}},
      {"port too large",
       {"--proxyaddress", "proxy.example.test", "--proxyport", "70000"},
       false,
       {"70000 is an invalid port for the proxy; the number between 1 and 65535 should be used."},
       {"--proxyaddress", "proxy.example.test", "--proxyport", "70000"}},
      {"port not a number",
       {"--proxyaddress", "proxy.example.test", "--proxyport", "abc"},
       false,
       {"abc is an invalid port for the proxy; the number between 1 and 65535 should be used."},
       {"--proxyaddress", "proxy.example.test", "--proxyport", "0"}},
      {"negative port",
       {"--proxyaddress", "proxy.example.test", "--proxyport", "-1"},
       false,
       {"Missing argument: <proxy port>", "Unknown options: [-1]"},
       {"--proxyaddress", "proxy.example.test", "--proxyport"}},
      {"address without port",
       {"--proxyaddress", "proxy.example.test"},
       false,
       {"Missing argument: <proxy port>"},
       {"--proxyaddress", "proxy.example.test"}},
      {"port without address",
       {"--proxyport", "8080"},
       false,
       {"Missing argument: <proxy address>"},
       {"--proxyport", "8080"}},
      {"user without password",
       {"--proxyaddress", "192.0.2.1", "--proxyport", "3128", "--proxyusername", "bob"},
       false,
       {"Missing argument: <proxy password>"},
       {"--proxyaddress", "192.0.2.1", "--proxyport", "3128", "--proxyusername", "bob"}},
      {"complete proxy",
       {"--proxyaddress", "192.0.2.1", "--proxyport", "3128", "--proxyusername", "bob",
        "--proxypassword", "Pr0xySecret"},
       true,
       {},
       {"--proxyaddress", "192.0.2.1", "--proxyport", "3128", "--proxyusername", "bob",
        "--proxypassword", "<password>"},
       false,
       "Pr0xySecret"},
      {"address that cannot be resolved",
       {"--proxyaddress", "nowhere.example.test", "--proxyport", "3128"},
       false,
       {"nowhere.example.test is an invalid address. It cannot be resolved."},
       {"--proxyaddress", "nowhere.example.test", "--proxyport", "3128"}},
      {"three-part server address",
       {"--mgmtserver", "10.0.0"},
       false,
       {"10.0.0 is not a valid IPv4 address for option: --mgmtserver. Expected: "
        "<0-255>.<0-255>.<0-255>.<0-255>"},
       {"--mgmtserver", "10.0.0"}},
      {"four parts out of range go to the look-up",
       {"--mgmtserver", "10.0.0.999"},
       false,
       {"10.0.0.999 is an invalid address. It cannot be resolved."},
       {"--mgmtserver", "10.0.0.999"}},
      {"duplicate product",
       {"--products", "all", "all"},
       false,
       {"'[all, all]' contains a duplicate. Each product may only be specified once."},
       {"--products", "all", "all"}},
      {"product in other capitals",
       {"--products", "All"},
       false,
       {"'[All]' contains an invalid product; products must be one of: [all, antivirus, "
        "parapet, vrx, deviceEncryption, xdr, ztna, kinfold]"},
       {"--products", "All"}},
      {"products without a value",
       {"--products", "--nofeedback"},
       false,
       {"Missing argument: <products>"},
       {"--products", "--nofeedback"}},
      {"21 relays",
       concat({"--messagerelays"}, relays(21)),
       false,
       {"'[" + repeat("relay.example.test:8190, ", 20) +
        "relay.example.test:8190]' contains too many message relay arguments. Orvane Installer "
        "only supports 20 message relay specifications."},
       concat({"--messagerelays"}, relays(21))},
      {"20 relays",
       concat({"--messagerelays"}, relays(20)),
       true,
       {},
       concat({"--messagerelays"}, relays(20))},
      {"relay on another port",
       {"--messagerelays", "relay.example.test:8191"},
       false,
       {"'[relay.example.test:8191]' contains a message relay that cannot be resolved. Expecting "
        "\"<server name or IP address>:8190\"."},
       {"--messagerelays", "relay.example.test:8191"}},
      {"relay with two colons",
       {"--messagerelays", "relay.example.test:8190:1"},
       false,
       {"'[relay.example.test:8190:1]' contains a message relay that cannot be resolved. "
        "Expecting \"<server name or IP address>:8190\"."},
       {"--messagerelays", "relay.example.test:8190:1"}},
      {"256 characters",
       {"--customertoken", s256},
       true,
       {},
       {"--customertoken", "<password>"},
       false,
       s256.c_str()},
      {"257 characters: the token is not shown",
       {"--customertoken", s257},
       false,
       {"Invalid or more than 256 characters in argument: \"<customer token>\" for option: "
        "--customertoken"},
       {"--customertoken", "<password>"},
       false,
       s257.c_str()},
      {"registration token",
       {"--registrationtoken", "Reg1strationSecret"},
       true,
       {},
       {"--registrationtoken", "<password>"},
       false,
       "Reg1strationSecret"},
      {"registration token refused",
       {"--registrationtoken", "Reg1stration Secret"},
       false,
       {"Invalid or more than 256 characters in argument: \"<registration token>\" for option: "
        "--registrationtoken"},
       {"--registrationtoken", "<password>"},
       false,
       "Reg1stration Secret"},
      {"256 UTF-16 code units", {"--devicegroup", emoji128}, true, {}, {"--devicegroup", emoji128}},
      {"257 UTF-16 code units",
       {"--devicegroup", emoji129},
       false,
       {"Invalid or more than 256 characters in argument: \"" + emoji129 +
        "\" for option: --devicegroup"},
       {"--devicegroup", emoji129}},
      {"override with spaces",
       {"--computernameoverride", "My Mac", "--devicegroup", "Sales Team"},
       true,
       {},
       {"--computernameoverride", "My Mac", "--devicegroup", "Sales Team"}},
      {"override with a tab",
       {"--computernameoverride", "My\tMac"},
       false,
       {"Invalid or more than 256 characters in argument: \"My\tMac\" for option: "
        "--computernameoverride"},
       {"--computernameoverride", "My\tMac"}},
      {"override with a slash",
       {"--domainnameoverride", "a/b"},
       false,
       {"Invalid or more than 256 characters in argument: \"a/b\" for option: "
        "--domainnameoverride"},
       {"--domainnameoverride", "a/b"}},
      {"location with a slash",
       {"--ruxUrl", "https://rux.example.test/v3"},
       true,
       {},
       {"--ruxUrl", "https://rux.example.test/v3"}},
      {"location with a comma",
       {"--cdnUrl", "a,b"},
       false,
       {"Invalid or more than 256 characters in argument: \"a,b\" for option: --cdnUrl"},
       {"--cdnUrl", "a,b"}},
      {"ill-formed UTF-8",
       {"--customertoken", "tok\xFF", "\xC3"},
       false,
       {"Invalid or more than 256 characters in argument: \"<customer token>\" for option: "
        "--customertoken",
        "Unexpected arguments: [\xC3]"},
       {"--customertoken", "<password>"},
       false,
       "tok\xFF"},
      {"token with a slash",
       {"--customertoken", "a/b"},
       false,
       {"Invalid or more than 256 characters in argument: \"<customer token>\" for option: "
        "--customertoken"},
       {"--customertoken", "<password>"}},
      {"tamper password with a space",
       {"--tamper_password", "Tamper Secret"},
       false,
       {"Invalid or more than 256 characters in argument: \"<tamper_password>\" for option: "
        "--tamper_password"},
       {"--tamper_password", "<password>"},
       false,
       "Tamper Secret"},
      {"password with an em space",
       {"--tamper_password", "Tamper\xE2\x80\x83Secret"},
       false,
       {"Invalid or more than 256 characters in argument: \"<tamper_password>\" for option: "
        "--tamper_password"},
       {"--tamper_password", "<password>"},
       false,
       "Tamper\xE2\x80\x83Secret"},
      {"password with a next-line character",
       {"--proxypassword", "a\xC2\x85z"},
       false,
       {"Invalid or more than 256 characters in argument: \"<proxy password>\" for option: "
        "--proxypassword"},
       {"--proxypassword", "<password>"},
       false,
       "a\xC2\x85z"},
      {"good tamper password",
       {"--tamper_password", "T4mperSecret!/"},
       true,
       {},
       {"--tamper_password", "<password>"},
       false,
       "T4mperSecret!/"},
      {"helper-only option in installer mode",
       {"--notificationId", "abc"},
       false,
       {"Unknown options: [--notificationId]", "Unexpected arguments: [abc]"},
       {}},
      {"usage with valid options",
       {"--nofeedback", "-?", "--customertoken", "tok"},
       true,
       {},
       {"--nofeedback", "--customertoken", "<password>"},
       true},
      {"server and flags",
       {"--mgmtserver", "mgmt.example.test", "--traillogging", "--yotPreferredDomainName",
        "--ruxUseHttpOnly", "--products", "antivirus", "xdr"},
       true,
       {},
       {"--mgmtserver", "mgmt.example.test", "--traillogging", "--yotPreferredDomainName",
        "--ruxUseHttpOnly", "--products", "antivirus", "xdr"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.words);
    EXPECT_EQ(p.config->isValid(), c.valid);
    EXPECT_EQ(p.config->displayUsage(), c.usage);
    // Compares the whole list, so an additional error or a different order fails as well.
    EXPECT_EQ(p.errors, c.errors);
    EXPECT_EQ(p.config->redactedArguments(), c.redacted);
    // Only the lengths can be compared: this list carries the real passwords where the redacted
    // one has "<password>". Equal lengths show that redaction replaces values and drops none.
    EXPECT_EQ(p.config->processedArguments().size(), c.redacted.size());
    // The list is withheld when the command line is invalid and also when usage was asked for, as
    // in "usage with valid options", which is valid but still yields nothing.
    EXPECT_EQ(p.config->arguments(),
              c.valid && !c.usage ? p.config->processedArguments() : Strings{});
    // The usage text follows every problem and every "-?".
    EXPECT_EQ(p.output.find("return codes:") != std::string::npos, !c.valid || c.usage);
    // A secret has to be a text that appears nowhere by chance. "tok" would not do, because it is
    // part of "--customertoken" and the option name is logged; the row that uses it therefore
    // names no secret.
    if (c.secret) {
      EXPECT_EQ(p.output.find(c.secret), std::string::npos);
      // Prints the offending line, as the search position alone would not show which message
      // leaked the value.
      for (const auto& line : p.logs) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
  }
}

// Checks the values read from a command line through the accessors, after a near copy of it with
// one blank value was refused.
TEST(OVNBootstrapConfigurationTest, ValuesOfAnAcceptedCommandLine) {
  Parsed p =
      parse({"--mgmtserver", "mgmt.example.test", "--proxyaddress", "proxy.example.test",
             "--proxyport", "0080", "--computernameoverride", "My Mac", "--domainnameoverride",
             "  ", "--customertoken", "tok", "--products", "antivirus", "xdr"});
  ASSERT_FALSE(p.config->isValid());  // the blank domain override is a missing argument
  // Two spaces count as no value at all, so the error is about a missing argument and not about
  // invalid characters.
  EXPECT_EQ(p.errors, Strings{"Missing argument: <domain name>"});

  p = parse({"--mgmtserver", "mgmt.example.test", "--proxyaddress", "proxy.example.test",
             "--proxyport", "0080", "--computernameoverride", "My Mac", "--customertoken", "tok",
             "--products", "antivirus", "xdr"});
  // Taken only after `p` has been assigned again; a reference to the first configuration would be
  // left dangling when that object is released.
  auto& c = *p.config;
  ASSERT_TRUE(c.isValid());
  // The bare host name from the command line is expanded to a full HTTPS location with a fixed
  // path.
  EXPECT_EQ(c.yotServer(), "https://mgmt.example.test/orvane/management/ep");
  EXPECT_EQ(c.proxyAddress(), "proxy.example.test");
  // The typed "0080" is stored as a number, without its leading zeros.
  EXPECT_EQ(c.proxyPort(), 80u);
  EXPECT_EQ(c.customerToken(), "tok");
  EXPECT_EQ(c.products(), (Strings{"antivirus", "xdr"}));
  EXPECT_FALSE(c.quiet());
  EXPECT_EQ(c.executableName(), "Orvane Installer");
  // Holds only what was given: with no domain name and no device group on the command line, the
  // dictionary has a single entry.
  EXPECT_EQ(c.overridableComputerDetails(),
            (platform::foundation::Value::Dictionary{{"ComputerNameOverride", "My Mac"}}));
  // Searches for the complete message anywhere in the log. It proves that the logged arguments are
  // the redacted list, with port 80 and without the customer token.
  EXPECT_TRUE(std::find(p.logs.begin(), p.logs.end(),
                        "install info : Orvane Installer started with arguments: [--mgmtserver, "
                        "mgmt.example.test, --proxyaddress, proxy.example.test, --proxyport, 80, "
                        "--computernameoverride, My Mac, --customertoken, <password>, --products, "
                        "antivirus, xdr]") != p.logs.end());
}

// Both modes run in this same test program, so the expected paths are worked out from its real
// location. The helper is expected one directory deeper in the bundle, which makes its result one
// level higher than the installer's.
TEST(OVNBootstrapConfigurationTest, BundlePathComesFromTheProgramsOwnExecutable) {
  // argv[0] is whatever the launcher chose; it plays no part.
  Parsed installer = parse({});
  const std::filesystem::path exe = platform::sys::executablePath();
  // <bundle>/Contents/MacOS/<program>
  EXPECT_EQ(installer.config->bundlePath(), exe.parent_path().parent_path().parent_path().string());
  // The installer mode has no certificate path, although its bundle path is known.
  EXPECT_EQ(installer.config->certificatePath(), std::nullopt);

  // Validity is not checked here, because the helper must run as root and this test may run as
  // another user; the paths are set either way.
  Parsed helper = parse({"--ui"}, true);
  // <bundle>/Contents/MacOS/tools/<program>
  const std::string bundle = exe.parent_path().parent_path().parent_path().parent_path().string();
  EXPECT_EQ(helper.config->bundlePath(), bundle);
  EXPECT_EQ(helper.config->certificatePath(), bundle + "/Contents/Resources");
  // With no "--notificationId" on the command line, the bundle path serves as the identifier.
  EXPECT_EQ(helper.config->notificationId(), bundle);
}

// Neither a missing vector nor one without even a program path is reported to the user. That sets
// them apart from a bad option, which prints an error and the usage text.
TEST(OVNBootstrapConfigurationTest, EmptyVectorIsInvalidAndSilent) {
  ::testing::internal::CaptureStdout();
  // No resolver is passed, which is harmless here because there is no host name to look up.
  auto none = OVNBootstrapConfiguration::configurationForArguments(std::nullopt, false);
  auto empty = OVNBootstrapConfiguration::configurationForArguments(Strings{}, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (auto& c : {none, empty}) {
    EXPECT_FALSE(c->isValid());
    EXPECT_FALSE(c->displayUsage());
    EXPECT_TRUE(c->arguments().empty());
  }
}

// Covers the setters that change the argument list after parsing: a blank value is refused, the
// first value is appended, and a later one replaces it in place.
TEST(OVNBootstrapConfigurationTest, ExtendingTheArgumentListForTheDaemon) {
  Parsed p = parse({"--nofeedback"});
  auto& c = *p.config;
  ASSERT_TRUE(c.isValid());
  // The refusal must leave the list untouched; the comparison after the next call would show a
  // leftover entry.
  EXPECT_FALSE(c.setNotificationIdArgument(" "));
  // Also adds "--ui" in front of the option, which is why statusServer() turns true.
  EXPECT_TRUE(c.setNotificationIdArgument("first"));
  EXPECT_EQ(c.arguments(), (Strings{"--nofeedback", "--ui", "--notificationId", "first"}));
  EXPECT_TRUE(c.statusServer());
  EXPECT_TRUE(c.setNotificationIdArgument("second"));
  // Still four entries: the second identifier takes the slot of the first, and "--ui" is not added
  // again.
  EXPECT_EQ(c.arguments(), (Strings{"--nofeedback", "--ui", "--notificationId", "second"}));
  EXPECT_EQ(c.notificationId(), "second");
  // The record of what was typed does not grow with the additions; only arguments() does.
  EXPECT_EQ(c.processedArguments(), Strings{"--nofeedback"});

  // An empty password is refused, and the stored value stays unset.
  EXPECT_FALSE(c.setTamperPasswordArgument(""));
  EXPECT_EQ(c.tamperPassword(), std::nullopt);

  Parsed q = parse({"--tamper_password", "first"});
  ASSERT_TRUE(q.config->isValid());
  // Here the slot comes from the command line itself, and the setter overwrites the value in it.
  EXPECT_TRUE(q.config->setTamperPasswordArgument("second"));
  EXPECT_EQ(q.config->arguments(), (Strings{"--tamper_password", "second"}));
  EXPECT_EQ(q.config->tamperPassword(), "second");
  // The replacement must not undo the redaction of that slot.
  EXPECT_EQ(q.config->redactedArguments(), (Strings{"--tamper_password", "<password>"}));

  // A notification id set directly, with no slot in the list, cannot be replaced.
  Parsed r = parse({});
  r.config->setNotificationId("x");
  EXPECT_FALSE(r.config->setNotificationIdArgument("y"));
  EXPECT_TRUE(r.config->arguments().empty());
}

// Tests the proxy check directly through the setters, without the parser, so that combinations can
// be set one by one.
TEST(OVNBootstrapConfigurationTest, MessageForInvalidProxyTable) {
  struct Row {
    // Null means not set, which is kept apart from a blank string.
    const char* address;
    // Port 0 means that no port was given.
    std::uint64_t port;
    const char* user;
    const char* password;
    std::optional<std::string> answer;
  };
  // The rows fix the order of the checks: address, then port, then credentials. With " ", port 0
  // and user "u" all three are incomplete, yet only the address is reported. Blank text counts as
  // absent, so user null with password "\t" is a proxy without credentials and is accepted. With
  // nothing set at all there is no proxy and no message.
  const std::vector<Row> rows = {
      {nullptr, 0, nullptr, nullptr, std::nullopt},
      {" ", 0, "u", nullptr, "Missing argument: <proxy address>"},
      {nullptr, 0, nullptr, "p", "Missing argument: <proxy address>"},
      {nullptr, 8080, nullptr, nullptr, "Missing argument: <proxy address>"},
      {"a", 0, "u", "p", "Missing argument: <proxy port>"},
      {"a", 8080, nullptr, "\t", std::nullopt},
      {"a", 8080, "u", nullptr, "Missing argument: <proxy password>"},
      {"a", 8080, nullptr, "p", "Missing argument: <proxy username>"},
      {"a", 8080, "u", "p", std::nullopt},
  };
  for (const Row& row : rows) {
    // A new object for each row, so that no value carries over from the row before.
    OVNBootstrapConfiguration c;
    // The null test has to come first, because building a std::string from a null pointer is
    // undefined.
    auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    c.setProxyAddress(text(row.address));
    c.setProxyPort(row.port);
    c.setProxyUserName(text(row.user));
    c.setProxyPassword(text(row.password));
    EXPECT_EQ(c.messageForInvalidProxy(), row.answer);
  }
}

// Reads an expected text from the "golden" directory under SHARED_TEST_DIR. A file that cannot be
// opened gives an empty string, so the comparison with a real usage text fails instead of passing
// unnoticed.
std::string golden(const char* name) {
  std::ifstream in(std::filesystem::path(SHARED_TEST_DIR) / "golden" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the usage text with a stored copy for each mode, so any change of wording or spacing
// requires the stored copy to be updated as well.
TEST(OVNBootstrapConfigurationTest, UsageTextOfBothModes) {
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper);
    Parsed p = parse({"-?"}, helper);
    ::testing::internal::CaptureStdout();
    // Printed a second time on its own, because the text captured during parsing may also contain
    // error lines.
    p.config->usage();
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, golden(helper ? "usage-helper.txt" : "usage-installer.txt"));
    // A search and not an equality: the helper, when not run as root, prints its error before the
    // same usage text.
    EXPECT_NE(p.output.find(text), std::string::npos);
  }
}

// The root rule asks the process's effective user: it runs in a child that dropped to nobody.
TEST(OVNBootstrapConfigurationTest, RootRuleInAChildThatDroppedToNobody) {
  // Only root can change to another user, so elsewhere the test is reported as skipped and not as
  // passed.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  // A fresh start of this test program (GoogleTest's threadsafe death test), not a fork: a fork
  // of a threaded process may inherit a lock that another thread held. Its standard output goes
  // to its standard error, which the death test reads (after the log lines: standard output is
  // flushed at the end).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The group is dropped before the user, since without root the group could no longer be changed;
  // exit code 90 marks a failed drop. The result is a sum of bits: 1 if the helper was accepted, 2
  // if "--install" was, 4 if the plain installer was refused. So 0 means all three behaved, and 6
  // would mean that only the helper did. The explicit flush is needed because _exit() discards
  // buffered output. The pattern ends straight after "=== installer", so the plain run must print
  // nothing.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        const Strings program = {"/x/prog"};
        auto helper = OVNBootstrapConfiguration::configurationForArguments(program, true);
        std::printf("=== installer --install\n");
        auto quiet = OVNBootstrapConfiguration::configurationForArguments(
            Strings{"/x/prog", "--install"}, false);
        std::printf("=== installer\n");
        auto plain = OVNBootstrapConfiguration::configurationForArguments(program, false);
        std::fflush(stdout);
        ::_exit((helper->isValid() ? 1 : 0) | (quiet->isValid() ? 2 : 0) |
                (plain->isValid() ? 0 : 4));
      },
      ::testing::ExitedWithCode(0),
      "Error: com\\.orvane\\.bootstrap\\.helper must always be run as root\\.\n\nUsage:\n"
      "    com\\.orvane\\.bootstrap\\.helper .*"
      "=== installer --install\nError: Orvane Installer must be run as root when the "
      "'--install' or '--quiet' option is specified\\.\n.*"
      "=== installer\n$");
}

// The counterpart of the child-process test: with root, the same two modes are accepted.
TEST(OVNBootstrapConfigurationTest, QuietAndHelperModesAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the quiet and helper modes must run as root";
  // Repeating a flag is allowed, whereas repeating an option with a value, such as
  // "--customertoken", is an error.
  Parsed twice = parse({"--install", "--install"});
  EXPECT_TRUE(twice.config->isValid());
  EXPECT_TRUE(twice.config->quiet());
  Parsed helper = parse({"--ui", "--notificationId", "1234-abcd"}, true);
  EXPECT_TRUE(helper.config->isValid());
  EXPECT_TRUE(helper.config->statusServer());
  // The identifier given on the command line takes the place of the bundle path used by default.
  EXPECT_EQ(helper.config->notificationId(), "1234-abcd");
  EXPECT_EQ(helper.config->arguments(), (Strings{"--ui", "--notificationId", "1234-abcd"}));
  // The helper knows this option, so a missing value is reported as such; the installer mode calls
  // the same option unknown.
  Parsed noValue = parse({"--notificationId"}, true);
  EXPECT_EQ(noValue.errors, Strings{"Missing argument: <notificationId>"});
}

}  // namespace
