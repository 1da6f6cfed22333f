#pragma once

// Extensions of dictionaries: nil and empty tests, typed reads of values and the single-line,
// compact and indented renderings (see NSArray+Orvane.h). Entries come in the dictionary's own
// order; keys are rendered as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace NSDictionary {

using Dictionary = platform::foundation::Value::Dictionary;

bool isNilOrEmpty(const std::optional<Dictionary>& dictionary);
bool hasContent(const std::optional<Dictionary>& dictionary);

// Text: length above 0; list or dictionary: at least one element; missing or the null object:
// false; any other value: true.
bool hasValueForKey(const Dictionary& dictionary, std::string_view key);
// A number or text value read as a boolean (boolValue); anything else false.
bool boolValueForKey(const Dictionary& dictionary, std::string_view key);

// "{a : 2, b : x}"
std::string singleLineDescription(const Dictionary& dictionary);
// Entries separated by ",\n "; nested collections single-line.
std::string compactDescription(const Dictionary& dictionary);
// "{}" for an empty dictionary, else niceDescriptionWithIndent(dictionary, 0).
std::string niceDescription(const Dictionary& dictionary);
// One entry a line; the keys padded so that the colons of one level line up.
std::string niceDescriptionWithIndent(const Dictionary& dictionary, std::int32_t level);

// The dictionary as pretty-printed JSON; nil and the writer's error when it cannot be written.
std::optional<std::string> jsonString(const Dictionary& dictionary,
                                      platform::foundation::Error* error = nullptr);

}  // namespace NSDictionary
