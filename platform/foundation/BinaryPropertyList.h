#pragma once

// A direct reader and writer of the binary property-list form ("bplist00") for the common
// values, without building libplist's node tree on the way. PropertyListSerialization uses them
// first and hands anything they do not take to libplist, so what is accepted, refused and
// produced stays the same; they only make the usual case cheap (messages between processes
// are small binary property lists, read and written many times a second).

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"

namespace platform::foundation::detail {

// The binary form of `value`, or nullopt when the value holds anything this writer leaves to
// libplist: a string or key that is not plain ASCII or holds a NUL, an integer above INT64_MAX,
// a date, null, an object, or nesting deeper than `maxDepth`.
std::optional<Data> writeBinaryPropertyList(const Value& value, std::size_t maxDepth);

// The value of a well-formed binary property list made only of booleans, integers of up to 8
// bytes, reals, ASCII strings without NUL, data, arrays and dictionaries with string keys,
// nested at most `maxDepth` deep; nullopt for anything else, well-formed or not.
std::optional<Value> readBinaryPropertyList(const Data& data, std::size_t maxDepth);

// The same as writeBinaryPropertyList of a dictionary of `entries` (keys in this order), with
// the values where they are: nothing is copied into a Value first.
using RootEntries = std::vector<std::pair<std::string_view, const Value*>>;
std::optional<Data> writeBinaryDictionaryOf(const RootEntries& entries, std::size_t maxDepth);

// A dictionary written or read entry by entry, for small messages that are never kept as a
// Value: the same binary form as writeBinaryPropertyList of a Value::Dictionary of those
// entries, without building one. The values must be booleans, integers, reals, ASCII strings or
// data (nullopt otherwise, and for keys that are not plain ASCII).
using FlatEntries = std::vector<std::pair<std::string_view, Value>>;
std::optional<Data> writeBinaryDictionary(const FlatEntries& entries);
// Calls `entry` with each key and value of the dictionary at the top of `data`, in order; false
// when `data` is not such a dictionary within the rules of readBinaryPropertyList, or when
// `entry` answers false.
bool readBinaryDictionary(const Data& data, std::size_t maxDepth,
                          const std::function<bool(std::string_view key, Value&& value)>& entry);

}  // namespace platform::foundation::detail
