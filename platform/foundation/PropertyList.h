#pragma once

#include <plist/plist.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform::foundation {

enum class PropertyListFormat { XML, Binary };

// Property lists in XML and binary form, through libplist. Readable: booleans, integers, reals,
// strings, data, dates, arrays and dictionaries. Writing fails with NSPropertyListWriteInvalidError
// for what a property list cannot hold: the null object, objects, and dates outside the range
// libplist can store (seconds since 2001 must fit in 32 bits: about 1933 to 2069). Reading fails
// with NSPropertyListReadCorruptError. Integers read back signed 64-bit.
namespace PropertyListSerialization {
std::optional<Value> propertyListWithData(const Data& data, PropertyListFormat* format = nullptr,
                                          Error* error = nullptr);
std::optional<Data> dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                         Error* error = nullptr);
}  // namespace PropertyListSerialization

// libplist's parser for code that works on its nodes, behind the reader's own checks: a document
// that nests too deeply for libplist (which recurses without bound) or a malformed binary one is
// refused. Null when refused or unreadable; the caller frees the result with plist_free. With
// `binaryOnly` an XML document is refused as well.
plist_t parsePropertyListNode(const Data& data, bool binaryOnly = false);

// Reads a property-list file of either format.
std::optional<Value> readPropertyListFile(const std::string& path, Error* error = nullptr,
                                          PropertyListFormat* format = nullptr);
// Writes atomically (writeDataAtomically, with its mode rule).
bool writePropertyListFile(const Value& plist, const std::string& path, PropertyListFormat format,
                           Error* error = nullptr, std::optional<mode_t> mode = std::nullopt);

}  // namespace platform::foundation
