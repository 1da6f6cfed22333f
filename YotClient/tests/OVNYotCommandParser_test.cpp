/*
 * Feeds small XML documents to the command parser and checks the list of dictionaries that comes
 * back. A document first yields its command elements, sorted by sequence number, with the text of
 * their children stored under the child's name. When the application id is APPSPROXY, the body is
 * parsed again as XML of its own, and a known root replaces it with commandParams or
 * commandFragments. Text that does not parse leaves a log line: a bad outer document gives no
 * result, while a bad body stays in its command unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "YotClient/OVNYotCommandParser.h"
#include "platform/log/CaptureSink.h"

namespace {

using platform::foundation::Value;

std::string text(const OVNYotCommandParser::Command& c, std::string_view key) {
  const Value* v = c.find(key);
  return v && v->asString() ? *v->asString() : std::string("<none>");
}

// The caller must pass an array made up of strings, since neither conversion is checked here.
std::vector<std::string> strings(const Value& v) {
  std::vector<std::string> out;
  for (const Value& e : *v.asArray()) out.push_back(*e.asString());
  return out;
}

// The arguments go in unescaped. A body that holds markup of its own must therefore be escaped or
// wrapped in CDATA by the caller, or it would turn into child elements of body.
std::string command(const std::string& id, const std::string& seq, const std::string& appId,
                    const std::string& body) {
  return "<command><id>" + id + "</id><seq>" + seq + "</seq><appId>" + appId + "</appId><body>" +
         body + "</body></command>";
}

TEST(OVNYotCommandParser, CommandsComeBackByDescendingSequenceWithEveryChildAsText) {
  // The order is numeric, 10, 7, 2; compared as text, "7" would come first. Command c sits one
  // level deeper, inside wrapper, and has to be found all the same.
  const std::string doc = "<?xml version=\"1.0\"?><commands xmlns:y=\"urn:x\">" +
                          command("a", "2", "ALC", "one") + command("b", "10", "ALC", "two") +
                          "<wrapper>" + command("c", "7", "ALC", "<![CDATA[three]]>") +
                          "</wrapper><y:command><y:id>d</y:id></y:command></commands>";
  auto commands = OVNYotCommandParser::parseCommand(doc);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 3u) << "a prefixed element is another name";
  EXPECT_EQ(text((*commands)[0], "seq"), "10");
  EXPECT_EQ(text((*commands)[1], "seq"), "7");
  EXPECT_EQ(text((*commands)[2], "seq"), "2");
  const auto& b = (*commands)[0];
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(text(b, "id"), "b");
  EXPECT_EQ(text(b, "appId"), "ALC");
  EXPECT_EQ(text(b, "body"), "two");
  EXPECT_EQ(text((*commands)[1], "body"), "three");
}

TEST(OVNYotCommandParser, MissingOrNonNumericSequenceCountsAsZero) {
  // The sequence " 3rd" counts as 3: the leading blank is skipped and reading stops at the first
  // letter. "abc" and the missing element count as 0, so y comes first. The order of x and z,
  // equal at 0, is left unchecked.
  const std::string doc =
      "<c><command><id>x</id><seq>abc</seq></command>"
      "<command><id>y</id><seq> 3rd</seq></command>"
      "<command><id>z</id></command><command></command></c>";
  auto commands = OVNYotCommandParser::parseCommand(doc);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 3u) << "a command without entries is dropped";
  EXPECT_EQ(text((*commands)[0], "id"), "y");
}

TEST(OVNYotCommandParser, ProductPolicyAssignmentsBecomeParameters) {
  // The outer parse undoes the entities, and what remains is a second document. The other element
  // between the two assignments has to be skipped without leaving an entry, so params has two
  // elements and the FW one is at index 1.
  const std::string body =
      "&lt;policyAssignments&gt;"
      "&lt;policyAssignment&gt;&lt;appId&gt;ALC&lt;/appId&gt;&lt;policyId&gt;p1&lt;/policyId&gt;"
      "&lt;/policyAssignment&gt;&lt;other/&gt;"
      "&lt;policyAssignment&gt;&lt;appId&gt;FW&lt;/appId&gt;&lt;policyId&gt;p2&lt;/policyId&gt;"
      "&lt;/policyAssignment&gt;&lt;/policyAssignments&gt;";
  auto commands =
      OVNYotCommandParser::parseCommand("<r>" + command("1", "1", "APPSPROXY", body) + "</r>");
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 1u);
  const auto& c = (*commands)[0];
  EXPECT_FALSE(c.contains("body"));
  const Value::Array& params = *c.find("commandParams")->asArray();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(text(*params[1].asDictionary(), "appId"), "FW");
  EXPECT_EQ(text(*params[1].asDictionary(), "policyId"), "p2");
}

TEST(OVNYotCommandParser, ProductFragmentsAreOrderedAndInheritTheApplication) {
  // Within a list the fragments are sorted by seq: b with 2 and a with 1 come back as a, b, and
  // the one without a seq is left out. In the second list 9 goes before 10, so d precedes c; a
  // text comparison would reverse them.
  const std::string body =
      "<![CDATA[<ns:policyFragments xmlns:ns='urn:x'>"
      "<list><appId>ALC</appId><fragment seq='2' id='b'/><fragment seq='1' id='a'/>"
      "<fragment id='no-seq'/></list>"
      "<list><fragment seq='10' id='c'/><fragment seq='9' id='d'/></list>"
      "<list><appId>FW</appId></list>"
      "</ns:policyFragments>]]>";
  auto commands =
      OVNYotCommandParser::parseCommand("<r>" + command("1", "1", "APPSPROXY", body) + "</r>");
  ASSERT_TRUE(commands);
  const auto& c = (*commands)[0];
  EXPECT_FALSE(c.contains("body"));
  const Value::Array& lists = *c.find("commandFragments")->asArray();
  ASSERT_EQ(lists.size(), 2u) << "a list without fragments is not added";
  EXPECT_EQ(text(*lists[0].asDictionary(), "appId"), "ALC");
  EXPECT_EQ(strings(*lists[0].asDictionary()->find("fragments")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text(*lists[1].asDictionary(), "appId"), "ALC") << "the application id stays in force";
  EXPECT_EQ(strings(*lists[1].asDictionary()->find("fragments")),
            (std::vector<std::string>{"d", "c"}));
}

TEST(OVNYotCommandParser, BodiesLeftAlone) {
  struct Case {
    const char* appId;
    const char* body;
  };
  const Case cases[] = {
      {"appsproxy", "&lt;policyAssignments/&gt;"},  // the comparison is exact
      {"APPSPROXY", "&lt;somethingElse/&gt;"},      // another root
      {"APPSPROXY", "not &lt;xml"},                 // unparsable: kept, logged
  };
  platform::log::CaptureSink capture;
  for (const Case& k : cases) {
    auto commands =
        OVNYotCommandParser::parseCommand("<r>" + command("1", "1", k.appId, k.body) + "</r>");
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_TRUE((*commands)[0].contains("body")) << k.appId << " " << k.body;
    EXPECT_FALSE((*commands)[0].contains("commandParams"));
  }
  // One message for three cases shows that another application id and an unknown root are passed
  // over silently, and that the unparsable body alone is logged.
  EXPECT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages().at(0).find("Parser failed to parse APPSPROXY commands: "),
            std::string::npos);
}

TEST(OVNYotCommandParser, TextThatIsNotXmlGivesNothingAndALogLine) {
  platform::log::CaptureSink capture;
  for (const char* bad : {"", "plain words", "<a><b></a>", "<a>"}) {
    EXPECT_FALSE(OVNYotCommandParser::parseCommand(bad)) << bad;
  }
  // Must stop the test when nothing was logged, because the next check indexes the first message.
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_NE(capture.messages()[0].find("commands : Parser failed to parse commands: "),
            std::string::npos)
      << capture.messages()[0];
}

TEST(OVNYotCommandParser, NoEntityExpansionFromADocumentType) {
  const std::string doc =
      "<!DOCTYPE r [<!ENTITY x \"expanded\">]><r><command><id>&x;</id></command></r>";
  auto commands = OVNYotCommandParser::parseCommand(doc);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 1u);
  // The document is accepted and its command kept; the one thing required of the id is that the
  // entity's replacement text does not appear in it.
  EXPECT_EQ(text((*commands)[0], "id").find("expanded"), std::string::npos);
}

}  // namespace
