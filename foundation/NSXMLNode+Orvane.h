#pragma once

// Building and reading small XML documents on pugixml.
//
// Empty elements: XMLString writes every element without content as an empty-element tag,
// "<name/>", which is the compact form the management-service documents use. An element that
// must be written with a start and an end tag ("<name></name>") gets an empty text child.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "platform/foundation/Value.h"

namespace NSXMLNode {

// An attribute that belongs to no element yet (NSXMLElement::addAttribute adds it).
struct Attribute {
  std::string name;
  std::string stringValue;
};

// A new element that belongs to no document yet: the returned document holds it as its only
// child (document.first_child()). Written "<name/>" while it has no content.
pugi::xml_document compactElementWithName(std::string_view name);

// An attribute whose text is the number's decimal text ("1" / "0" for booleans).
Attribute attributeWithName(std::string_view name, const platform::foundation::Value& number);

// The text of a number or a text value, as the platform's stringValue gives it; nothing for
// other values (lists, dictionaries, data, dates, null).
std::optional<std::string> stringValue(const platform::foundation::Value& value);

// The node written without declaration, indentation or line breaks; empty elements compact.
std::string XMLString(const pugi::xml_node& node);

}  // namespace NSXMLNode

namespace NSXMLElement {

// Appends a copy of each node as a child, in order.
void addChildren(pugi::xml_node element, const std::vector<pugi::xml_node>& children);
void addAttribute(pugi::xml_node element, const NSXMLNode::Attribute& attribute);
// One attribute per entry, named by the key, in the dictionary's order: a text value as it is,
// a number's text, other values skipped. Nothing for nil.
void addAttributesfromDictionary(
    pugi::xml_node element,
    const std::optional<platform::foundation::Value::Dictionary>& attributes);
// All text inside the first child element of that name; nil when there is none.
std::optional<std::string> extractElementByName(const pugi::xml_node& element,
                                                std::string_view name);

}  // namespace NSXMLElement
