/*
 * Runs XPath queries and attribute reads that give an empty result instead of failing when a node
 * or attribute is absent, so calls can be chained without checks between them; parse_uint64 is the
 * exception and throws when the text holds no usable number.
 */
#include "distribution/tarn3/PugiUtils.h"

#include <limits>
#include <stdexcept>

namespace utilities::pugixml {

pugi::xml_node pugi_get_node(const pugi::xml_node& node, const char* query) {
  if (!node) {
    return {};
  }
  return node.select_node(query).node();
}

std::vector<pugi::xml_node> pugi_get_nodes(const pugi::xml_node& node, const char* query) {
  std::vector<pugi::xml_node> result;
  if (!node) {
    return result;
  }
  for (const pugi::xpath_node& selected : node.select_nodes(query)) {
    // A query that selects attributes, such as "a/@b", adds an empty node for each, because node()
    // is empty for an attribute.
    result.push_back(selected.node());
  }
  return result;
}

std::string pugi_get_attr(const pugi::xml_node& node, const char* name) {
  if (!node) {
    return {};
  }
  pugi::xml_attribute attribute = node.attribute(name);
  return attribute ? std::string(attribute.value()) : std::string();
}

std::string pugi_get_attr(const pugi::xml_node& node, const char* query, const char* name) {
  return pugi_get_attr(pugi_get_node(node, query), name);
}

bool pugi_get_attr_bool(const pugi::xml_node& node, const char* query, const char* name) {
  const std::string value = pugi_get_attr(node, query, name);
  // The comparison is exact, so "False" counts as true.
  return !(value.empty() || value == "false" || value == "0" || value == "no");
}

std::uint64_t parse_uint64(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  if (i == text.size() || text[i] < '0' || text[i] > '9') {
    throw std::invalid_argument("stoull");
  }
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before the multiplication, which would wrap round. At value 1844674407370955161,
    // digit 5 gives a limit of that same number and the result is 2^64 - 1; digit 6 gives a limit
    // one lower and throws.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw std::out_of_range("stoull");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::uintmax_t pugi_get_attr_uintmax_t(const pugi::xml_node& node, const char* name) {
  return pugi_get_attr_numeric<std::uintmax_t>(node, name);
}

std::string pugi_get_text(const pugi::xml_node& node) {
  if (!node) {
    return {};
  }
  pugi::xml_node child = node.first_child();
  // Text further on is not collected: "x", an element and "y" give "x".
  if (child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
    return child.value();
  }
  return {};
}

std::string pugi_get_text(const pugi::xml_node& node, const char* query) {
  return pugi_get_text(pugi_get_node(node, query));
}

}  // namespace utilities::pugixml
