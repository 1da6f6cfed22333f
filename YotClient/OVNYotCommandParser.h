#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

// Turns the management service's commands document into command dictionaries, in the order the
// command broker works on them: sorted by "seq", descending, since the broker takes commands from
// the end (so the smallest sequence number runs first).
//
// Each dictionary holds one text entry per child element of a "command" element (local name ->
// text content). A command of the product's own application (appId exactly "APPSPROXY") has its
// body unfolded: a "policyAssignments" body becomes "commandParams" (one dictionary per
// "policyAssignment"), a "policyFragments" body becomes "commandFragments" (dictionaries of
// "appId" and "fragments", the fragment ids by ascending "seq"); the "body" entry is dropped.
class OVNYotCommandParser {
 public:
  using Command = platform::foundation::Value::Dictionary;

  // Nothing (and a diagnostics line under the tag "commands") when the text is not XML.
  static std::optional<std::vector<Command>> parseCommand(std::string_view commandsDocument);
};
