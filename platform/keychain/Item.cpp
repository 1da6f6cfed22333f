/*
 * Converts an item's raw attribute bytes to and from text and 32-bit big-endian numbers, and tests
 * items against a query.
 */
#include "platform/keychain/Item.h"

namespace platform::keychain {

std::optional<Data> Item::attribute(const std::string& tag) const {
  auto it = attributes.find(tag);
  if (it == attributes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Item::text(const std::string& tag) const {
  auto it = attributes.find(tag);
  if (it == attributes.end()) return std::nullopt;
  return toString(it->second);
}

void Item::setText(const std::string& tag, const std::string& value) {
  attributes[tag] = toData(value);
}

void Item::setUInt32(const std::string& tag, std::uint32_t value) {
  attributes[tag] = uint32Data(value);
}

std::optional<std::uint32_t> Item::uint32(const std::string& tag) const {
  auto it = attributes.find(tag);
  // A value that is not exactly four bytes counts as absent rather than being padded or cut.
  if (it == attributes.end() || it->second.size() != 4) return std::nullopt;
  const Data& d = it->second;
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
         d[3];
}

Data toData(const std::string& text) { return Data(text.begin(), text.end()); }

std::string toString(const Data& data) { return std::string(data.begin(), data.end()); }

Data uint32Data(std::uint32_t value) {
  // Most significant byte first, so 256 becomes 00 00 01 00.
  return Data{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// An attribute the item lacks fails the match even against an empty value. The predicate runs
// last, only on items that passed the other tests.
bool Query::matches(const Item& item) const {
  if (item.itemClass != itemClass) return false;
  for (const auto& [tag, value] : match) {
    auto it = item.attributes.find(tag);
    if (it == item.attributes.end() || it->second != value) return false;
  }
  return !predicate || predicate(item);
}

}  // namespace platform::keychain
