/*
 * Pins down the XML helpers by the exact text they write and the text they read back. Three tests
 * build a small pugi document, change it through the helpers and compare the string from
 * XMLString; the last parses documents and extracts the text of a named child. Pugi nodes are
 * handles that own nothing, so the document behind each node must stay alive while the node is
 * used.
 */
#include <gtest/gtest.h>

#include "foundation/NSXMLNode+Orvane.h"

namespace {

using platform::foundation::Value;

TEST(XMLNodeExtensions, EmptyElementsAreWrittenCompact) {
  pugi::xml_document fragment = NSXMLNode::compactElementWithName("status");
  pugi::xml_node status = fragment.first_child();
  EXPECT_EQ(NSXMLNode::XMLString(status), "<status/>");

  // Nested empty elements stay compact; an empty text child forces start and end tags.
  status.append_child("appId");
  status.append_child("body").append_child(pugi::node_pcdata).set_value("");
  EXPECT_EQ(NSXMLNode::XMLString(status), "<status><appId/><body></body></status>");
}

TEST(XMLNodeExtensions, AddsAttributesFromADictionary) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ns:computerStatus");
  // An absent dictionary must leave the element as it was.
  NSXMLElement::addAttributesfromDictionary(root, std::nullopt);
  EXPECT_EQ(NSXMLNode::XMLString(root), "<ns:computerStatus/>");

  NSXMLElement::addAttributesfromDictionary(
      root, Value::Dictionary{{"name", "mac <1> & \"2\""},
                              {"count", 42},
                              {"ratio", 0.5},
                              {"list", Value::Array{1}},
                              {"nested", Value::Dictionary{{"a", 1}}},
                              {"null", nullptr},
                              {"flag", true}});
  // Only the string, the numbers and the flag become attributes, with true written as 1; the
  // array, the dictionary and the null are dropped. In a value, <, & and the quote are escaped but
  // > is not.
  EXPECT_EQ(NSXMLNode::XMLString(root),
            "<ns:computerStatus name=\"mac &lt;1> &amp; &quot;2&quot;\" count=\"42\" "
            "ratio=\"0.5\" flag=\"1\"/>");
}

TEST(XMLNodeExtensions, AddsChildrenAndNumberAttributes) {
  pugi::xml_document doc;
  pugi::xml_node events = doc.append_child("events");
  pugi::xml_document first = NSXMLNode::compactElementWithName("event");
  NSXMLElement::addAttribute(first.first_child(), NSXMLNode::attributeWithName("seq", Value(0)));
  pugi::xml_document second = NSXMLNode::compactElementWithName("event");
  second.first_child().append_child(pugi::node_pcdata).set_value("x");
  // Both children belong to documents of their own, yet must appear under events in list order,
  // with attribute and text intact.
  NSXMLElement::addChildren(events, {first.first_child(), second.first_child()});
  EXPECT_EQ(NSXMLNode::XMLString(events), "<events><event seq=\"0\"/><event>x</event></events>");
}

TEST(XMLNodeExtensions, ExtractsTheTextOfTheFirstNamedChild) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<root><other>o</other><token>ab<b>c</b><![CDATA[d]]></token><token>second</token>"
      "<empty/></root>"));
  const pugi::xml_node root = doc.first_child();
  // Text is joined across nesting and CDATA: "ab", "c" and "d" give "abcd". The second token is
  // ignored.
  EXPECT_EQ(NSXMLElement::extractElementByName(root, "token"), "abcd");
  // A child without text gives an empty string, which callers can tell from the nullopt of a
  // missing child.
  EXPECT_EQ(NSXMLElement::extractElementByName(root, "empty"), "");
  EXPECT_EQ(NSXMLElement::extractElementByName(root, "missing"), std::nullopt);
  EXPECT_EQ(NSXMLElement::extractElementByName(root, "b"), std::nullopt);  // children only

  // A document from outside may nest without end; its text is still read, in order.
  std::string deep = "<root><token>";
  // Recursing once per level could exhaust the stack at this depth. The y after each end tag
  // checks that text following a child is read after the child's own.
  for (int i = 0; i < 200000; ++i) deep += "<n>";
  deep += "x";
  for (int i = 0; i < 200000; ++i) deep += "</n>y";
  deep += "</token></root>";
  pugi::xml_document deepDoc;
  ASSERT_TRUE(deepDoc.load_string(deep.c_str()));
  auto text = NSXMLElement::extractElementByName(deepDoc.first_child(), "token");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x" + std::string(200000, 'y'));
}

}  // namespace
