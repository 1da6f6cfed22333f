/*
 * Builds small XML documents with pugixml and reads text back out of them. Elements start as the
 * only child of a document of their own, gain attributes and copied children, and are then written
 * out as one compact string. Attribute text comes from a single conversion that accepts only text
 * and numbers. Node handles own nothing, so the document behind a handle must outlive its use.
 */
#include "foundation/NSXMLNode+Orvane.h"

#include <sstream>

namespace {

// The text of every descendant in document order. A loop, not recursion: documents come from
// outside and may nest as deeply as they like.
void appendText(const pugi::xml_node& root, std::string& out) {
  // For a root holding "x", an element with "y", then "z", the walk goes down into the element,
  // climbs back from "y" and moves on to "z", giving "xyz". Reaching the root again ends it, so
  // siblings of the root are never read.
  pugi::xml_node node = root.first_child();
  while (node) {
    const pugi::xml_node_type type = node.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) out += node.value();
    if (type == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

}  // namespace

namespace NSXMLNode {

pugi::xml_document compactElementWithName(std::string_view name) {
  pugi::xml_document fragment;
  fragment.append_child(std::string(name).c_str());
  return fragment;
}

Attribute attributeWithName(std::string_view name, const platform::foundation::Value& number) {
  // A value that is neither text nor number still yields an attribute, with empty text.
  return {std::string(name), stringValue(number).value_or("")};
}

std::optional<std::string> stringValue(const platform::foundation::Value& value) {
  if (const auto* s = value.asString()) return *s;
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

std::string XMLString(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace NSXMLNode

namespace NSXMLElement {

void addChildren(pugi::xml_node element, const std::vector<pugi::xml_node>& children) {
  for (const pugi::xml_node& child : children) element.append_copy(child);
}

void addAttribute(pugi::xml_node element, const NSXMLNode::Attribute& attribute) {
  element.append_attribute(attribute.name.c_str()).set_value(attribute.stringValue.c_str());
}

void addAttributesfromDictionary(
    pugi::xml_node element,
    const std::optional<platform::foundation::Value::Dictionary>& attributes) {
  if (!attributes) return;
  for (const auto& [key, value] : *attributes) {
    // Unlike attributeWithName, a value without text adds no attribute at all.
    if (auto text = NSXMLNode::stringValue(value)) addAttribute(element, {key, std::move(*text)});
  }
}

std::optional<std::string> extractElementByName(const pugi::xml_node& element,
                                                std::string_view name) {
  const pugi::xml_node child = element.child(std::string(name).c_str());
  if (!child) return std::nullopt;
  std::string text;
  appendText(child, text);
  // An element that is present but holds no text gives an empty string, not nullopt.
  return text;
}

}  // namespace NSXMLElement
