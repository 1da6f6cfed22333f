/*
 * Checks the status record sent as XML and the helper that gathers its values from the host. The
 * record has two separate completeness rules, one for registration and one for deployment
 * information, and builds its document only when the matching rule holds. The helper reads names,
 * workgroup and local users from files, which the tests place under a temporary root, then lets
 * valid overrides replace them. Addresses come from a lookup function handed to its constructor,
 * so tests can change the network without touching the machine.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <regex>
#include <string>

#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/OVNYotComputerStatusHelper.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Value;
using Helper = OVNYotComputerStatusHelper;

// Has what registration asks for but no products, so a test can reach either rule by changing a
// field or two. Fields left at their defaults, such as ipv6 and deviceId, do not count towards
// completeness.
OVNYotComputerStatus completeRecord() {
  OVNYotComputerStatus s;
  s.domainName = "WORKGROUP";
  s.computerName = "mac1";
  s.computerDescription = "Mac One";
  s.operatingSystem = "OSX";
  s.ipv4 = "10.0.0.2";
  s.fqdn = "mac1.example.com";
  s.processorArchitecture = "x86_64";
  s.osMajorVersion = "13";
  s.osMinorVersion = "1";
  s.bugFixVersion = "0";
  s.osName = "macOS";
  s.macAddresses = {"00:11:22:33:44:55"};
  return s;
}

TEST(OVNYotComputerStatus, CompletenessRules) {
  // A record without values answers in two ways: an absent optional for registration, but an empty
  // string for deployment information. Callers must test the two differently.
  OVNYotComputerStatus fresh;
  EXPECT_FALSE(fresh.computerStatus());
  EXPECT_EQ(fresh.computerStatusForDeploymentInfo(), "");

  struct Case {
    const char* name;
    std::function<void(OVNYotComputerStatus&)> change;
    bool registration;
    bool deployment;
  };
  // The two rules differ in both directions. Products are needed for deployment but not for
  // registration, while addresses are needed for registration but not for deployment. A domain
  // made of a blank and a line break counts as empty, yet a blank osName blocks neither.
  const Case cases[] = {
      {"complete with products", [](auto& s) { s.products = {"ALC"}; }, true, true},
      {"no products", [](auto&) {}, true, false},
      {"no ipv4 nor mac",
       [](auto& s) {
         s.products = {"ALC"};
         s.ipv4 = "";
         s.macAddresses.clear();
       },
       false, true},
      {"osName a blank", [](auto& s) { s.products = {"ALC"}, s.osName = " "; }, true, true},
      {"domain a blank", [](auto& s) { s.products = {"ALC"}, s.domainName = " \n"; }, false, false},
      {"fqdn empty", [](auto& s) { s.products = {"ALC"}, s.fqdn = ""; }, false, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a new record, so the change made by one case cannot carry over into
    // the next.
    OVNYotComputerStatus s = completeRecord();
    c.change(s);
    EXPECT_EQ(s.statusIsComplete(), c.registration) << c.name;
    EXPECT_EQ(s.statusIsCompleteForDeploymentInfo(), c.deployment) << c.name;
    EXPECT_EQ(s.computerStatus().has_value(), c.registration) << c.name;
  }
}

TEST(OVNYotComputerStatus, AnIncompleteRecordLogsEveryField) {
  platform::log::CaptureSink capture;
  OVNYotComputerStatus s = completeRecord();
  // Emptying ipv4 is enough to fail the check although a MAC address is still there, so one kind
  // of address does not stand in for the other.
  s.ipv4 = "";
  EXPECT_FALSE(s.statusIsComplete());
  EXPECT_TRUE(capture.contains("status : Computer status is not complete"));
  EXPECT_TRUE(capture.contains("status error : Computer status - IPv4 :                 "));
  // The MAC list is filled and is logged all the same: the log shows the whole record, not just
  // the field that is missing. The padding after the colon is part of the expected text.
  EXPECT_TRUE(capture.contains(
      "status error : Computer status - mac addresses :        [00:11:22:33:44:55]"));
}

TEST(OVNYotComputerStatus, TheDocumentIsOneLineInTheListedOrder) {
  OVNYotComputerStatus s = completeRecord();
  s.isInDomain = true;
  s.products = {"a", "b"};
  s.computerDescription = "R&D <lab>";
  const std::string xml = s.createStatusXML();
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  std::smatch m;
  // The timestamp depends on the moment of the call, so it is taken from the output and put into
  // the expected text. The pattern fixes its form: three digits of milliseconds followed by a
  // literal 000Z.
  ASSERT_TRUE(std::regex_search(
      xml, m, std::regex("timestamp=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}000Z)\"")))
      << xml;
  // The whole document is compared, so the order of the elements counts. One product list fills
  // both productsToInstall and products, fields without a value stay as empty elements, and the
  // two flags are written differently: isInDomain as 1, isServer as false.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns:computerStatus xmlns:ns=\"" +
      OVNYotComputerStatus::computerStatusNamespace() +
      "\"><meta protocolVersion=\"1.0\" timestamp=\"" + m[1].str() +
      "\"/><commonComputerStatus><productsToInstall><product>a</product><product>b</product>"
      "</productsToInstall><products><product>a</product><product>b</product></products>"
      "<macAddresses><macAddress>00:11:22:33:44:55</macAddress></macAddresses>"
      "<domainName>WORKGROUP</domainName><isInDomain>1</isInDomain><computerName>mac1"
      "</computerName><computerDescription>R&amp;D &lt;lab&gt;</computerDescription>"
      "<operatingSystem>OSX</operatingSystem><fqdn>mac1.example.com</fqdn>"
      "<processorArchitecture>x86_64</processorArchitecture><isServer>false</isServer>"
      "<lastLoggedOnUser/><ipv4>10.0.0.2</ipv4><ipv6/><deviceGroup/><deviceId/><tenantId/>"
      "</commonComputerStatus><macPlatformDetails><osMajorVersion>13</osMajorVersion>"
      "<osMinorVersion>1</osMinorVersion><bugFixVersion>0</bugFixVersion><serialNumber/>"
      "<osName>macOS</osName></macPlatformDetails></ns:computerStatus>";
  EXPECT_EQ(xml, expected);
  pugi::xml_document doc;
  // Parsing the text again shows that the escaping of & and < can be undone and gives back the
  // description as it was set.
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  EXPECT_STREQ(
      doc.document_element().child("commonComputerStatus").child_value("computerDescription"),
      "R&D <lab>");
  EXPECT_EQ(OVNYotComputerStatus::computerStatusNamespace(),
            "http://www.orvane.com/xml/yot/computerstatus");
}

TEST(OVNYotComputerStatusHelper, OverrideValidity) {
  struct Case {
    std::string candidate;
    bool valid;
  };
  // The limit of 256 counts UTF-16 units. The emoji takes two, so 128 + 2 + 127 = 257 is too long,
  // although it is just 256 characters. The entry a\\nb holds a backslash and the letter n, the
  // next one a real line break; both are rejected, while an umlaut is accepted.
  const Case cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string(128, 'a').append("\xF0\x9F\x98\x80").append(127, 'a'), false},  // 257 units
      {"", false},
      {"a/b", false},
      {"a\\nb", false},
      {"a\nb", false},
      {"Tom's", false},
      {"Büro 3", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Helper::isOverrideValidForKey(c.candidate, "computer name"), c.valid) << c.candidate;
  }
  // Runs of blanks and tabs shrink to one blank and the ends are trimmed. A line break is not
  // treated as such white space and stays where it is.
  EXPECT_EQ(Helper::cleanWhiteSpace("  a \t  b  c\t"), "a b c");
  EXPECT_EQ(Helper::cleanWhiteSpace("a\n b"), "a\n b");
}

TEST(OVNYotComputerStatusHelper, FullyQualifiedNames) {
  // A single label is enough, a trailing dot is allowed, and letters outside ASCII are accepted.
  for (const char* good : {"mac1", "mac1.example.com", "mac1.example.com.", "Büro-1.local"}) {
    EXPECT_TRUE(Helper::isValidFQDN(good)) << good;
  }
  for (const char* bad : {"", "my mac", "a:b", "a/b", "a@b", "a,b"}) {
    EXPECT_FALSE(Helper::isValidFQDN(bad)) << bad;
  }
  // Blanks become hyphens and digits drop out, so "My Mac 2" keeps the hyphen of its second blank
  // at the end. The dot is removed too, and a name made only of digits ends up empty, which
  // isValidFQDN would reject.
  EXPECT_EQ(Helper::prepareStringAsFQDN("My Mac 2"), "My-Mac-");
  EXPECT_EQ(Helper::prepareStringAsFQDN("Bürö.1"), "Bürö");
  EXPECT_EQ(Helper::prepareStringAsFQDN("123"), "");
}

class OVNYotComputerStatusHelperHost : public platform::testing::TempRootTest {};

TEST_F(OVNYotComputerStatusHelperHost, NamesWorkgroupOverridesAndTheLastUser) {
  tempRoot().writeFile("/etc/machine-info", "PRETTY_HOSTNAME=\"Ada's \\\"Mac\\\"\"\n");
  // The workgroup must come from the global section, so NOPE under homes is passed over. The key
  // is matched without regard to case, and the comment line before it is skipped.
  tempRoot().writeFile("/etc/samba/smb.conf",
                       "[homes]\nworkgroup = NOPE\n[global]\n  # c\n  Workgroup = CORP\n");
  // Makes local1 a local account, which the checks on the last user need further down; jdoe is
  // left out on purpose so that it counts as a domain user.
  tempRoot().writeFile("/etc/passwd",
                       "root:x:0:0::/root:/bin/sh\nlocal1:x:1000:1000::/h:/bin/sh\n");

  Helper helper(nullptr, nullptr);
  helper.fetchComputerStatusWithOverrides(std::nullopt);
  EXPECT_EQ(helper.computerName(), "Ada's \"Mac\"");
  // Nothing sets a description of its own here, so it takes the same value as the computer name.
  EXPECT_EQ(helper.computerDescription(), "Ada's \"Mac\"");
  EXPECT_EQ(helper.domainName(), "CORP");
  EXPECT_TRUE(helper.isInDomain());
  EXPECT_EQ(helper.operatingSystem(), "OSX");
  // The architecture is that of the machine running the test, so either value is right.
  EXPECT_TRUE(helper.processorArchitecture() == "x86_64" ||
              helper.processorArchitecture() == "arm64");
  EXPECT_FALSE(helper.fqdn().empty());

  // Overrides: from the settings when they hold some, else from the property list.
  Value::Dictionary fromSettings{{"ComputerNameOverride", Value("  Front   desk ")},
                                 {"DomainNameOverride", Value("bad/domain")}};
  Helper withSettings(
      [&](const std::string& key) -> std::optional<Value> {
        if (key == "OverrideableComputerDetails") return Value(fromSettings);
        return std::nullopt;
      },
      nullptr);
  withSettings.updateComputerDetailsWithOverrides(std::nullopt);
  // White space is cleaned before the override is used: the ends are trimmed and the three inner
  // blanks become one.
  EXPECT_EQ(withSettings.computerName(), "Front desk");
  EXPECT_EQ(withSettings.domainName(), "CORP") << "an invalid override is ignored";

  tempRoot().makeDirectory("/Library/Preferences");
  ASSERT_TRUE(platform::foundation::writePropertyListFile(
      Value(Value::Dictionary{{"ComputerDescriptionOverride", Value("Reception")}}),
      tempRoot().path("/Library/Preferences/com.orvane.yot-overrides.plist").string(),
      platform::foundation::PropertyListFormat::XML));
  // This helper was built without a settings function, so it falls back to the property list just
  // written. The earlier instance got its overrides from the settings.
  helper.updateComputerDetailsWithOverrides(std::nullopt);
  EXPECT_EQ(helper.computerDescription(), "Reception");

  // The prefix is the domain for a user not found in passwd and the computer for local1, or when
  // the machine is not in a domain. An empty user, or a domain machine with an empty domain name,
  // gives an empty string instead of a name with a missing half.
  EXPECT_EQ(helper.buildLastLoggedOnUserString("jdoe", "MAC1", "CORP", true), "CORP\\jdoe");
  EXPECT_EQ(helper.buildLastLoggedOnUserString("local1", "MAC1", "CORP", true), "MAC1\\local1");
  EXPECT_EQ(helper.buildLastLoggedOnUserString("jdoe", "MAC1", "CORP", false), "MAC1\\jdoe");
  EXPECT_EQ(helper.buildLastLoggedOnUserString("jdoe", "MAC1", "", true), "");
  EXPECT_EQ(helper.buildLastLoggedOnUserString("", "MAC1", "CORP", true), "");
}

TEST_F(OVNYotComputerStatusHelperHost, AddressesFromTheCommonSettings) {
  // The blank and the line break around the first MAC address must be trimmed away. The second has
  // no colons and is rejected, and the third, with eight groups instead of six, is accepted.
  Value::Dictionary connections{
      {"en0", Value(Value::Dictionary{{"inet", Value(Value::Array{Value("10.1.2.3")})},
                                      {"inet6", Value(Value::Array{Value("fe80::1")})},
                                      {"mac", Value(" 00:11:22:33:44:55\n")}})},
      {"en1", Value(Value::Dictionary{{"mac", Value("001122334455")}})},
      {"fw0", Value(Value::Dictionary{{"mac", Value("00:11:22:33:44:55:66:77")}})}};
  std::string primary = "en0";
  // Captures by reference, so the changes made to primary and connections further down are seen by
  // the same helper at its next update.
  Helper helper(nullptr, [&](const std::string& key) -> std::optional<Value> {
    if (key == "ActiveNetworkConnetionPrimary") return Value(primary);
    if (key == "ActiveNetworkConnections") return Value(connections);
    return std::nullopt;
  });
  platform::log::CaptureSink capture;
  helper.updateIPAddresses();
  helper.updateMACAddresses();
  EXPECT_EQ(helper.ipv4(), "10.1.2.3");
  EXPECT_EQ(helper.ipv6(), "fe80::1");
  // Addresses are collected from all interfaces, not just the primary one that supplies ipv4 and
  // ipv6.
  EXPECT_EQ(helper.macAddresses(),
            (std::vector<std::string>{"00:11:22:33:44:55", "00:11:22:33:44:55:66:77"}));
  EXPECT_TRUE(capture.contains("error mac address : Rejecting 001122334455 as mac address"));
  primary = "";
  // Gives en0 a different address, so that an update which ignored the empty primary would show up
  // as 10.9.9.9.
  connections.set("en0",
                  Value(Value::Dictionary{{"inet", Value(Value::Array{Value("10.9.9.9")})}}));
  helper.updateIPAddresses();
  EXPECT_EQ(helper.ipv4(), "10.1.2.3") << "an empty primary leaves the addresses";
}

}  // namespace
