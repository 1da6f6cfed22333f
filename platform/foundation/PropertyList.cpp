/*
 * Converts between Value trees and property-list bytes, with libplist's node tree as the general
 * middle form. Reading tries the direct binary reader first; otherwise a scan of the raw bytes
 * checks the nesting, libplist parses, and fromPlistNode copies the nodes into Values. Writing in
 * binary tries the direct writer first; otherwise toPlist builds the nodes and libplist serializes
 * them. The file helpers at the end wrap these two paths and add the file's path to conversion
 * errors.
 */
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/UTF8.h"

namespace platform::foundation {

namespace {

// Deeper property lists are refused rather than converted recursively.
constexpr std::size_t kMaxDepth = 512;

// plist_t is a plain void pointer, hence unique_ptr<void>. plist_free releases the whole subtree,
// so a PlistPtr may own a root or an item not yet attached, but not a node that already has a
// parent.
struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// For the iterator and the key copies that libplist allocates with malloc and leaves to the
// caller.
struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};

Error writeError(std::string why) {
  return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
               {{NSDebugDescriptionErrorKey, std::move(why)}});
}

Error readError(std::string why) {
  return Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
               {{NSDebugDescriptionErrorKey, std::move(why)}});
}

// Builds the node tree for one value, calling itself for container elements. The root has depth 0,
// so an element at depth 512 still converts and one at 513 is refused. A single element that fails
// makes the whole conversion return null, and the PlistPtr of each container under construction
// frees what it had collected.
PlistPtr toPlist(const Value& value, std::size_t depth, Error* error) {
  if (depth > kMaxDepth) {
    setError(error, writeError("property list nested too deeply"));
    return nullptr;
  }
  switch (value.type()) {
    case Value::Type::Boolean:
      return PlistPtr(plist_new_bool(*value.asBool() ? 1 : 0));
    case Value::Type::Integer:
      // libplist stores 64-bit two's complement; an unsigned value above INT64_MAX would read
      // back negative, so it is refused instead of changed.
      if (value.isUnsignedInteger()) {
        setError(error, writeError("integer above INT64_MAX"));
        return nullptr;
      }
      return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.asInt64())));
    case Value::Type::Real:
      return PlistPtr(plist_new_real(*value.asDouble()));
    case Value::Type::String: {
      const std::string& s = *value.asString();
      if (s.find('\0') != std::string::npos || !isValidUTF8(s)) {
        setError(error, writeError("string with a NUL character or not in UTF-8"));
        return nullptr;
      }
      // The constructor reads up to the first NUL, so without the check above a string of "a",
      // NUL, "b" would be stored as "a".
      return PlistPtr(plist_new_string(s.c_str()));
    }
    case Value::Type::Data: {
      const Data& d = *value.asData();
      return PlistPtr(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case Value::Type::Date: {
      // The node takes whole seconds since 2001 in 32 bits plus microseconds. Rounding down with
      // floor keeps the fraction non-negative for earlier dates too: -1.25 becomes second -2 and
      // 750000 microseconds.
      double since2001 = value.asDate()->timeIntervalSinceReferenceDate();
      double whole = std::floor(since2001);
      // Written as a negated range test so that NaN, which fails every comparison, is refused here
      // and never reaches the integer cast.
      if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
            whole <= std::numeric_limits<std::int32_t>::max())) {
        setError(error, writeError("date outside the range a property list can store here"));
        return nullptr;
      }
      auto usec = static_cast<std::int32_t>(std::lround((since2001 - whole) * 1e6));
      auto sec = static_cast<std::int32_t>(whole);
      // Rounding can fill up a whole second: 5.9999999 gives second 5 and 1000000 microseconds,
      // which is carried to second 6 and 0. At the largest 32-bit second a carry would overflow,
      // so the fraction stays at 999999 there.
      if (usec >= 1000000) {
        if (sec == std::numeric_limits<std::int32_t>::max())
          usec = 999999;
        else
          ++sec, usec -= 1000000;
      }
      return PlistPtr(plist_new_date(sec, usec));
    }
    case Value::Type::Array: {
      PlistPtr array(plist_new_array());
      for (const Value& element : *value.asArray()) {
        PlistPtr item = toPlist(element, depth + 1, error);
        if (!item) return nullptr;
        // The array takes ownership of the item, so it has to be released from its PlistPtr or it
        // would be freed twice.
        plist_array_append_item(array.get(), item.release());
      }
      return array;
    }
    case Value::Type::Dictionary: {
      PlistPtr dict(plist_new_dict());
      for (const auto& [key, element] : *value.asDictionary()) {
        // Keys are handed over as C strings as well, so the rule for string values applies to
        // them: a NUL would cut the key short and could make two keys equal.
        if (key.find('\0') != std::string::npos || !isValidUTF8(key)) {
          setError(error, writeError("dictionary key with a NUL character or not in UTF-8"));
          return nullptr;
        }
        PlistPtr item = toPlist(element, depth + 1, error);
        if (!item) return nullptr;
        plist_dict_set_item(dict.get(), key.c_str(), item.release());
      }
      return dict;
    }
    case Value::Type::Null:
      setError(error, writeError("the null object has no property-list form"));
      return nullptr;
    case Value::Type::Object:
      setError(error, writeError("an object of class " + (*value.asObjectPtr())->className() +
                                 " has no property-list form"));
      return nullptr;
  }
  return nullptr;
}

// Copies a node and everything below it into a Value. The nodes stay owned by the caller's root,
// so nothing here frees them. As in toPlist, the first bad element rejects the whole document
// rather than being dropped.
std::optional<Value> fromPlistNode(plist_t node, std::size_t depth, Error* error) {
  if (depth > kMaxDepth) {
    setError(error, readError("property list nested too deeply"));
    return std::nullopt;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // By pointer and length: libplist's copying accessor aborts on a string with a NUL inside.
      std::uint64_t length = 0;
      const char* p = plist_get_string_ptr(node, &length);
      std::string text = p ? std::string(p, static_cast<std::size_t>(length)) : std::string();
      // libplist hands out the bytes of a string object as they stand, and an ASCII-typed one
      // may hold any byte: what is not UTF-8 (or holds a NUL) could never be written again, so
      // it is refused here.
      if (text.find('\0') != std::string::npos || !isValidUTF8(text)) {
        setError(error, readError("string with a NUL character or not in UTF-8"));
        return std::nullopt;
      }
      return Value(std::move(text));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      auto bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      // A null pointer becomes empty data, because the range constructor must not be given one.
      return Value(bytes ? Data(bytes, bytes + length) : Data());
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The inverse of the split in toPlist: second -2 with 750000 microseconds gives -1.25 again.
      return Value(Date::dateWithTimeIntervalSinceReferenceDate(sec + usec / 1e6));
    }
    case PLIST_ARRAY: {
      Value::Array out;
      std::uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::optional<Value> element =
            fromPlistNode(plist_array_get_item(node, i), depth + 1, error);
        if (!element) return std::nullopt;
        out.push_back(std::move(*element));
      }
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      Value::Dictionary out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // The iterator is freed through this owner on the error returns inside the loop as well as
      // at the normal end.
      std::unique_ptr<void, MallocDeleter> ownedIter(it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // Each step hands out a fresh copy of the key, so it is owned before anything can leave
        // the loop.
        std::unique_ptr<char, MallocDeleter> ownedKey(key);
        // A null item is how libplist reports that the dictionary has no more entries.
        if (!item) break;
        if (key && !isValidUTF8(key)) {
          setError(error, readError("dictionary key not in UTF-8"));
          return std::nullopt;
        }
        std::optional<Value> element = fromPlistNode(item, depth + 1, error);
        if (!element) return std::nullopt;
        out.set(key ? key : "", std::move(*element));
      }
      return Value(std::move(out));
    }
    default:
      // Node types without a case above, such as the UID nodes of keyed archives, end here. Code
      // that needs them can work on the tree from parsePropertyListNode, which does no conversion.
      setError(error, readError("unsupported property-list element"));
      return std::nullopt;
  }
}

// The size is tested first so that memcmp does not read past shorter data. Whatever lacks these
// eight bytes is scanned as XML text by the callers.
bool isBinary(const Data& data) {
  static const char magic[] = "bplist00";
  return data.size() >= 8 && std::memcmp(data.data(), magic, 8) == 0;
}

// libplist parses nested containers recursively without a limit, so a deeply nested document
// (easily made: a few bytes per level) would overflow the stack. These scans measure the nesting
// first, iteratively, and refuse anything deeper than kMaxDepth before libplist sees it.

std::uint64_t readBigEndian(const Data& d, std::size_t pos, std::size_t size) {
  // The caller makes sure that pos + size lies inside the data and that size is at most 8, since a
  // ninth byte would push the first one out of the result. The bytes 01 2C give 300.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | d[pos + i];
  return v;
}

// Also refuses strings with a NUL character, which libplist cannot hand out safely.
bool binaryDepthWithinLimit(const Data& d) {
  // Eight header bytes and the 32-byte trailer are the least a document can have; with less, the
  // trailer reads below would leave the buffer.
  if (d.size() < 8 + 32) return false;
  const std::size_t trailer = d.size() - 32;
  const std::size_t offsetSize = d[trailer + 6];
  const std::size_t refSize = d[trailer + 7];
  const std::uint64_t objectCount = readBigEndian(d, trailer + 8, 8);
  const std::uint64_t top = readBigEndian(d, trailer + 16, 8);
  const std::uint64_t tableOffset = readBigEndian(d, trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  // The objects lie between the header and the offset table, and the table lies before the
  // trailer. The bounds checks below measure against tableOffset for that reason.
  if (objectCount == 0 || top >= objectCount || tableOffset < 8 || tableOffset > trailer)
    return false;
  // Dividing avoids the overflow that objectCount * offsetSize could have. It also ties the
  // vectors sized by objectCount below to the size of the input: 100 bytes of table with 2-byte
  // offsets allow at most 50 objects.
  if (objectCount > (trailer - tableOffset) / offsetSize) return false;

  auto objectOffset = [&](std::uint64_t index, std::size_t& out) {
    std::uint64_t off =
        readBigEndian(d, static_cast<std::size_t>(tableOffset + index * offsetSize), offsetSize);
    // Keeps each object's first byte inside the object area, so reading its marker needs no
    // further check.
    if (off < 8 || off >= tableOffset) return false;
    out = static_cast<std::size_t>(off);
    return true;
  };
  // Child references of a container object; false when the object is malformed.
  auto children = [&](std::uint64_t index, std::size_t& firstRef, std::uint64_t& refCount) {
    std::size_t pos = 0;
    if (!objectOffset(index, pos)) return false;
    const std::uint8_t marker = d[pos];
    const std::uint8_t type = marker >> 4;
    refCount = 0;
    const bool container = type == 0xA || type == 0xC || type == 0xD;
    const bool string = type == 0x5 || type == 0x6;
    // Other types count as leaves: they have no references, and refCount stays 0.
    if (!container && !string) return true;
    // The low half of the marker is the count itself, up to 14. The value 15 means that an integer
    // object with the real count follows: after marker AF, the bytes 11 01 2C announce 1 << 1 = 2
    // bytes holding 300, and pos moves on by 3 to the first reference.
    std::uint64_t count = marker & 0x0F;
    ++pos;
    if (count == 0x0F) {
      if (pos >= tableOffset || (d[pos] >> 4) != 0x1) return false;
      std::size_t intSize = std::size_t{1} << (d[pos] & 0x0F);
      if (intSize > 8 || pos + 1 + intSize > tableOffset) return false;
      count = readBigEndian(d, pos + 1, intSize);
      pos += 1 + intSize;
    }
    if (string) {
      // libplist aborts on a dictionary key with a NUL inside, so such strings are refused.
      const std::size_t unit = type == 0x6 ? 2 : 1;
      // For type 6 the count is in 16-bit units, so the byte length is twice the count. Dividing
      // the space left keeps a huge count from overflowing.
      if (count > (tableOffset - pos) / unit) return false;
      for (std::uint64_t k = 0; k < count; ++k) {
        std::size_t at = pos + static_cast<std::size_t>(k) * unit;
        // In a 16-bit string one zero byte is normal, as in 00 41 for "A"; only a pair of zero
        // bytes is a NUL character.
        if (d[at] == 0 && (unit == 1 || d[at + 1] == 0)) return false;
      }
      return true;
    }
    // A dictionary holds count key references followed by count value references, so 3 entries
    // mean 6 references to follow. The check against 2 * refSize comes first, which also keeps the
    // doubling from overflowing.
    if (type == 0xD) {
      if (count > (tableOffset - pos) / (2 * refSize)) return false;
      count *= 2;
    } else if (count > (tableOffset - pos) / refSize) {
      return false;
    }
    firstRef = pos;
    refCount = count;
    return true;
  };

  // Depth-first walk with an explicit stack; heights are remembered so shared objects are
  // measured once, and an object met again while still on the stack is a cycle.
  std::vector<std::int32_t> height(static_cast<std::size_t>(objectCount), -1);
  std::vector<bool> onStack(static_cast<std::size_t>(objectCount), false);
  // One object on the current path: next is the position of the child reference to read next, and
  // tallest the greatest height among the children finished so far.
  struct Frame {
    std::uint64_t index;
    std::size_t firstRef;
    std::uint64_t refCount;
    std::uint64_t next;
    std::int32_t tallest;
  };
  std::vector<Frame> stack;
  // Opens an object on the path. It fails when the object is malformed or when the path would hold
  // more than kMaxDepth objects, the top object counting as the first.
  auto push = [&](std::uint64_t index) {
    Frame f{index, 0, 0, 0, 0};
    if (!children(index, f.firstRef, f.refCount)) return false;
    onStack[index] = true;
    stack.push_back(f);
    return stack.size() <= kMaxDepth;
  };
  if (!push(top)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All children are measured, so the object's height is one more than its tallest child and a
    // leaf gets 1. An array that holds an array that holds a number gets 3, and each result is
    // passed up to the parent frame.
    if (f.next == f.refCount) {
      height[f.index] = f.tallest + 1;
      onStack[f.index] = false;
      std::int32_t h = height[f.index];
      stack.pop_back();
      if (!stack.empty()) stack.back().tallest = std::max(stack.back().tallest, h);
      continue;
    }
    std::uint64_t child =
        readBigEndian(d, f.firstRef + static_cast<std::size_t>(f.next * refSize), refSize);
    // Advanced before push, which may reallocate the stack and leave f dangling. The child's
    // height reaches this frame later through stack.back().
    ++f.next;
    // The range test must come first, since child is used as an index into onStack and height.
    if (child >= objectCount || onStack[child]) return false;
    if (height[child] >= 0) {
      // A child measured earlier is not walked again, so its height is added to the current path:
      // 500 open objects and a child of height 13 would reach 513 levels and are refused.
      if (stack.size() + static_cast<std::size_t>(height[child]) > kMaxDepth) return false;
      f.tallest = std::max(f.tallest, height[child]);
      continue;
    }
    if (!push(child)) return false;
  }
  return true;
}

// Goes from one '<' to the next and keeps the names of the elements still open, so the size of
// that list is the nesting depth. The names are views into the data and are not copied.
bool xmlDepthWithinLimit(const Data& d) {
  std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  std::vector<std::string_view> open;
  std::size_t i = 0;
  // Searches from the current position and leaves i just behind the terminator. It returns false
  // when the terminator is missing, which refuses the document.
  auto skipPast = [&](std::string_view end) {
    std::size_t e = text.find(end, i);
    if (e == std::string_view::npos) return false;
    i = e + end.size();
    return true;
  };
  while ((i = text.find('<', i)) != std::string_view::npos) {
    std::string_view rest = text.substr(i);
    // Comments and CDATA sections are tested before the general "<!" case because they begin the
    // same way but may contain '>': in "<!-- a > b -->" the general rule would stop in the middle.
    if (rest.starts_with("<!--")) {
      if (!skipPast("-->")) return false;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skipPast("]]>")) return false;
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skipPast("?>")) return false;
      continue;
    }
    if (rest.starts_with("<!")) {
      if (!skipPast(">")) return false;
      continue;
    }
    // A tag: find its end, stepping over quoted attribute values.
    std::size_t j = i + 1;
    // Holds the quote character that opened the value, so the other kind is plain text inside it
    // and a '>' there does not end the tag.
    char quote = 0;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= text.size()) return false;
    std::string_view tag = text.substr(i + 1, j - i - 1);
    i = j + 1;
    bool closing = tag.starts_with("/");
    if (closing) tag.remove_prefix(1);
    // An element such as <true/> opens and closes at once, so it adds no level.
    bool selfClosing = !closing && tag.ends_with("/");
    // Cuts off attributes and trailing blanks: plist version="1.0" gives plist. Without any such
    // character nameEnd is npos, and substr takes the whole tag.
    std::size_t nameEnd = tag.find_first_of(" \t\r\n/");
    std::string_view name = tag.substr(0, nameEnd);
    if (closing) {
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
    } else if (!selfClosing) {
      open.push_back(name);
      if (open.size() > kMaxDepth) return false;
    }
  }
  // Elements still open at the end are not refused here. The scan rejects only excessive depth,
  // closing tags that do not match and constructs without an end.
  return true;
}
}  // namespace

namespace PropertyListSerialization {

std::optional<Value> propertyListWithData(const Data& data, PropertyListFormat* format,
                                          Error* error) {
  // plist_from_memory takes a 32-bit length, so larger data would be parsed only in part after the
  // cast.
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) {
    setError(error, readError(data.empty() ? "no data" : "data too large"));
    return std::nullopt;
  }
  if (isBinary(data)) {
    // The common binary documents are read directly; the reader leaves everything else, and
    // everything near the nesting limit, to the checks and libplist below.
    if (std::optional<Value> value = detail::readBinaryPropertyList(data, kMaxDepth - 2)) {
      if (format) *format = PropertyListFormat::Binary;
      return value;
    }
  }
  if (!(isBinary(data) ? binaryDepthWithinLimit(data) : xmlDepthWithinLimit(data))) {
    setError(error, readError("data is not a property list, or nests too deeply"));
    return std::nullopt;
  }
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data.data()),
                    static_cast<std::uint32_t>(data.size()), &raw);
  // The result code of the parser is not used; raw starts as null, and a null root is what signals
  // failure.
  PlistPtr root(raw);
  if (!root) {
    setError(error, readError("data is not a property list"));
    return std::nullopt;
  }
  std::optional<Value> value = fromPlistNode(root.get(), 0, error);
  // The format is reported only on success, so the caller's variable keeps its old value when
  // reading fails.
  if (value && format)
    *format = isBinary(data) ? PropertyListFormat::Binary : PropertyListFormat::XML;
  return value;
}

std::optional<Data> dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                         Error* error) {
  if (format == PropertyListFormat::Binary) {
    // Values the direct writer does not take (and every error) go the general way below.
    if (std::optional<Data> bytes = detail::writeBinaryPropertyList(plist, kMaxDepth)) return bytes;
  }
  PlistPtr root = toPlist(plist, 0, error);
  if (!root) return std::nullopt;
  char* out = nullptr;
  std::uint32_t length = 0;
  if (format == PropertyListFormat::XML) {
    plist_to_xml(root.get(), &out, &length);
  } else {
    plist_to_bin(root.get(), &out, &length);
  }
  // out starts as null and is still null when serialization failed, so this one test covers both
  // formats.
  if (!out) {
    setError(error, writeError("the property list could not be written"));
    return std::nullopt;
  }
  // Copied into a Data so that libplist's buffer can go back through the release function that
  // belongs to its format.
  Data bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
  if (format == PropertyListFormat::XML) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return bytes;
}

}  // namespace PropertyListSerialization

// Leaves out the direct binary reader, since the caller wants libplist's nodes and not Values. The
// size and nesting checks repeat those of propertyListWithData, so a change to one belongs in the
// other.
plist_t parsePropertyListNode(const Data& data, bool binaryOnly) {
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  const bool binary = isBinary(data);
  if (binaryOnly && !binary) return nullptr;
  if (!(binary ? binaryDepthWithinLimit(data) : xmlDepthWithinLimit(data))) return nullptr;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data.data()),
                    static_cast<std::uint32_t>(data.size()), &raw);
  return raw;
}

std::optional<Value> Value::fromPlist(const foundation::Data& data, Error* error) {
  return PropertyListSerialization::propertyListWithData(data, nullptr, error);
}

std::optional<foundation::Data> Value::toXMLPlist(Error* error) const {
  return PropertyListSerialization::dataWithPropertyList(*this, PropertyListFormat::XML, error);
}

std::optional<foundation::Data> Value::toBinaryPlist(Error* error) const {
  return PropertyListSerialization::dataWithPropertyList(*this, PropertyListFormat::Binary, error);
}

std::optional<Value> readPropertyListFile(const std::string& path, Error* error,
                                          PropertyListFormat* format) {
  std::optional<Data> data = readDataFromFile(path, error);
  if (!data) return std::nullopt;
  // Conversion errors are collected locally because the parser does not know the path; it is added
  // before the error is passed on. Errors from reading the file go to the caller directly.
  Error parseError(NSCocoaErrorDomain, 0);
  std::optional<Value> value =
      PropertyListSerialization::propertyListWithData(*data, format, &parseError);
  if (!value) setError(error, parseError.withUserInfoValue(NSFilePathErrorKey, path));
  return value;
}

bool writePropertyListFile(const Value& plist, const std::string& path, PropertyListFormat format,
                           Error* error, std::optional<mode_t> mode) {
  Error encodeError(NSCocoaErrorDomain, 0);
  std::optional<Data> data =
      PropertyListSerialization::dataWithPropertyList(plist, format, &encodeError);
  // Encoding is complete before the file is touched, so a value that cannot be written leaves an
  // existing file as it was.
  if (!data) {
    setError(error, encodeError.withUserInfoValue(NSFilePathErrorKey, path));
    return false;
  }
  return writeDataAtomically(*data, path, error, mode);
}

}  // namespace platform::foundation
