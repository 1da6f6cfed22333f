/*
 * Parses a commands document with pugixml and turns its command elements into dictionaries sorted
 * by sequence number. Each command is first flattened to one text entry per child; a product
 * command's body is then parsed as a second XML document and replaced by structured values. A
 * failure in the outer document fails the whole call, whereas a failure in a body leaves that one
 * command with its raw body. The helpers keep no shared state, but some return views into a
 * document or dictionary that must still exist while the view is used.
 */
#include "YotClient/OVNYotCommandParser.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/OrvaneDiagnostics.h"

namespace {

using platform::foundation::Value;
using Command = OVNYotCommandParser::Command;

// The document is parsed leniently: no DTD (so no entity expansion from the input), unknown
// entities kept as text, text between elements ignored.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// Drops a namespace prefix, so "a:fragment" and "fragment" compare equal. The view points into the
// node's document.
std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// All text below the node, in document order, as the platform's string value of an element.
std::string textContent(const pugi::xml_node& node) {
  // Walks the subtree with a loop instead of recursion, so deep nesting uses no extra stack. For
  // <a>x<b>y</b>z</a> the result is "xyz".
  std::string text;
  for (pugi::xml_node n = node.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node && !n.next_sibling()) n = n.parent();
    if (!n || n == node) break;
    n = n.next_sibling();
  }
  return text;
}

// One entry per child element: local name -> text content.
Command dictionaryOfChildren(const pugi::xml_node& node) {
  Command dictionary;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    // Keys lose their prefix, so children that differ only by prefix share one key.
    dictionary.set(std::string(localName(child)), Value(textContent(child)));
  }
  return dictionary;
}

// The integer value of a text as the platform reads it: leading white space, an optional sign,
// then digits up to the first other character; 0 when there are none.
std::int64_t integerValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // Accepts a single sign: " -12abc" gives -12, while "--5" gives 0 because the second sign is not
  // a digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Checks before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit of 7 still fits, while 8 returns the limit for the sign.
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// An absent entry and one that is not a string both give an empty view, so callers need no
// separate check.
std::string_view stringEntry(const Command& command, std::string_view key) {
  const Value* value = command.find(key);
  const std::string* text = value ? value->asString() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

Value::Array policyAssignments(const pugi::xml_node& root) {
  Value::Array params;
  for (pugi::xml_node child : root.children()) {
    if (child.type() == pugi::node_element && localName(child) == "policyAssignment") {
      params.emplace_back(dictionaryOfChildren(child));
    }
  }
  return params;
}

// Each child element of the root is one list. With appId "A" and fragments x (seq 2) and y (seq
// 1), a list becomes "A" with [y, x]; a following list without an appId is filed under "A" too.
Value::Array policyFragments(const pugi::xml_node& root) {
  Value::Array lists;
  std::optional<std::string> appId;  // stays in force until another "appId" replaces it
  for (pugi::xml_node list : root.children()) {
    if (list.type() != pugi::node_element) continue;
    std::vector<std::pair<std::int64_t, std::string>> fragments;
    for (pugi::xml_node item : list.children()) {
      if (item.type() != pugi::node_element) continue;
      if (localName(item) == "appId") {
        appId = textContent(item);
      } else if (localName(item) == "fragment") {
        pugi::xml_attribute seq = item.attribute("seq");
        pugi::xml_attribute id = item.attribute("id");
        // A fragment lacking either attribute is skipped; a seq without digits counts as 0.
        if (seq && id) fragments.emplace_back(integerValue(seq.value()), id.value());
      }
    }
    // Tested after the whole list is read, so an appId placed behind the fragments still applies
    // to them. Lists seen before the first appId are dropped.
    if (fragments.empty() || !appId) continue;
    std::stable_sort(fragments.begin(), fragments.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Value::Array ids;
    for (auto& f : fragments) ids.emplace_back(std::move(f.second));
    lists.emplace_back(Command{{"appId", Value(*appId)}, {"fragments", Value(std::move(ids))}});
  }
  return lists;
}

// The body's markup must arrive escaped or as CDATA, because textContent() has already reduced the
// entry to text. The "body" entry is removed only once a replacement is set; a parse error or
// another root name leaves it in place.
void unfoldProductBody(Command& command) {
  pugi::xml_document body;
  const std::string text(stringEntry(command, "body"));
  pugi::xml_parse_result result = body.load_string(text.c_str(), kParseOptions);
  if (!result) {
    OrvaneDiagnostics("commands", "Parser failed to parse APPSPROXY commands: %@",
                      std::string(result.description()));
    return;
  }
  pugi::xml_node root = body.document_element();
  const std::string_view rootName = localName(root);
  if (rootName.find("policyAssignments") != std::string_view::npos) {
    command.set("commandParams", Value(policyAssignments(root)));
    command.remove("body");
  } else if (rootName.find("policyFragments") != std::string_view::npos) {
    command.set("commandFragments", Value(policyFragments(root)));
    command.remove("body");
  }
}

}  // namespace

std::optional<std::vector<Command>> OVNYotCommandParser::parseCommand(
    std::string_view commandsDocument) {
  pugi::xml_document document;
  pugi::xml_parse_result result =
      document.load_buffer(commandsDocument.data(), commandsDocument.size(), kParseOptions);
  if (!result) {
    OrvaneDiagnostics("commands", "Parser failed to parse commands: %@",
                      std::string(result.description()));
    return std::nullopt;
  }
  std::vector<std::pair<std::int64_t, Command>> commands;
  // Finds commands at every depth. Unlike localName(), this query compares the full name, so a
  // prefixed "x:command" does not match.
  for (const pugi::xpath_node& found : document.select_nodes("//command")) {
    Command command = dictionaryOfChildren(found.node());
    if (stringEntry(command, "appId") == "APPSPROXY" && command.contains("body")) {
      unfoldProductBody(command);
    }
    // A command without child elements yields nothing to run and is left out. If none remain, the
    // caller gets an empty vector, which is distinct from the nullopt of a parse failure.
    if (command.empty()) continue;
    const std::int64_t seq = integerValue(stringEntry(command, "seq"));
    commands.emplace_back(seq, std::move(command));
  }
  // Sequence numbers 1, 3, 2 come out as 3, 2, 1. A missing seq counts as 0 and so sorts behind
  // the positive ones, and equal numbers keep the order in which they were found.
  std::stable_sort(commands.begin(), commands.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Command> sorted;
  sorted.reserve(commands.size());
  for (auto& c : commands) sorted.push_back(std::move(c.second));
  return sorted;
}
