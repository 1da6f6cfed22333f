#pragma once
// Small XPath queries over pugixml nodes shared by the repository's XML readers. Every text result
// is a new text; a query that selects nothing gives the empty node, "" or false.

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace utilities::pugixml {

pugi::xml_node pugi_get_node(const pugi::xml_node& node, const char* query);
std::vector<pugi::xml_node> pugi_get_nodes(const pugi::xml_node& node, const char* query);
std::string pugi_get_attr(const pugi::xml_node& node, const char* name);
std::string pugi_get_attr(const pugi::xml_node& node, const char* query, const char* name);
// False for "false", "0", "no" and "" (missing too); true for anything else.
bool pugi_get_attr_bool(const pugi::xml_node& node, const char* query, const char* name);
// Base-10 unsigned: leading white space, then at least one digit; what follows the digits is
// ignored. No digits: std::invalid_argument; above 2^64 - 1: std::out_of_range. A sign is not a
// digit, so "-1" fails instead of wrapping round.
std::uint64_t parse_uint64(const std::string& text);
template <class T>
T pugi_get_attr_numeric(const pugi::xml_node& node, const char* name) {
  return static_cast<T>(parse_uint64(pugi_get_attr(node, name)));
}
std::uintmax_t pugi_get_attr_uintmax_t(const pugi::xml_node& node, const char* name);
// The first child's value when it is character data or CDATA, else "".
std::string pugi_get_text(const pugi::xml_node& node);
std::string pugi_get_text(const pugi::xml_node& node, const char* query);

}  // namespace utilities::pugixml
