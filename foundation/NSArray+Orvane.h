#pragma once

// Extensions of lists: nil and empty tests, key paths, medians, JSON text and the three text
// renderings of nested collections that logs and report records use (single-line, compact and
// indented). Elements that are dictionaries or lists are rendered by the same kind of rendering;
// anything else by its description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace NSArray {

using Array = platform::foundation::Value::Array;

// Nil-safe helpers.
bool isNilOrEmpty(const std::optional<Array>& array);
bool hasContent(const std::optional<Array>& array);
Array valueOrEmptyArray(const std::optional<Array>& array);

// Each element's value for the dot-separated key path, in element order. An element without a
// value for the path (not a dictionary, or a key missing) contributes the null object, so the
// result lines up with the list. A blank key path gives the empty list.
Array objectsForKeyPath(const Array& array, std::string_view keyPath);

// "[1, {a : 2}, x]"
std::string singleLineDescription(const Array& array);
// Elements separated by ",\n " (comma, line feed, one blank); nested collections single-line.
std::string compactDescription(const Array& array);
// "[]" for an empty list, else niceDescriptionWithIndent(array, 0).
std::string niceDescription(const Array& array);
// Each element on its own line, indented by 4 * (level + 1) blanks; the closing bracket by
// 4 * level blanks (none at level 0 and below).
std::string niceDescriptionWithIndent(const Array& array, std::int32_t level);

// Median of a list of numbers: 0 for none or no elements, the middle element of an odd count,
// the average of the two middle elements of an even count.
float medianFromArray(const std::optional<Array>& array);

// The list as pretty-printed JSON; nil and the writer's error when it cannot be written.
std::optional<std::string> jsonString(const Array& array,
                                      platform::foundation::Error* error = nullptr);

// True when any element of `objects` is in the list; false for an empty collection.
bool containsObjectFrom(const Array& array, const Array& objects);

}  // namespace NSArray
