#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::keychain {

using Data = std::vector<std::uint8_t>;
using ItemId = std::uint64_t;

// Record types of a keychain file.
enum class ItemClass : std::uint32_t {
  GenericPassword = 0x67656E70,  // 'genp'
  PublicKey = 0x0000000F,
  PrivateKey = 0x00000010,
  SymmetricKey = 0x00000011,
  Certificate = 0x80001000,
};

// Attribute names: four-character tags, the way items describe themselves.
namespace attr {
inline constexpr const char* label = "labl";
inline constexpr const char* service = "svce";
inline constexpr const char* account = "acct";
inline constexpr const char* type = "type";
inline constexpr const char* description = "desc";
inline constexpr const char* invisible = "invi";
inline constexpr const char* access = "acls";         // trusted programs, one path per line
inline constexpr const char* subject = "subj";        // subject name, DER
inline constexpr const char* issuer = "issu";         // issuer name, DER
inline constexpr const char* serialNumber = "snbr";   // serial number, DER INTEGER content
inline constexpr const char* keyClass = "kcls";       // KeyClass, 4 bytes big-endian
inline constexpr const char* keyType = "keyt";        // KeyType, 4 bytes big-endian
inline constexpr const char* keySizeInBits = "bsiz";  // 4 bytes big-endian
inline constexpr const char* applicationLabel =
    "klbl";  // the public key digest that pairs keys and certificates
inline constexpr const char* applicationTag = "atag";
// What a key may be used for and how it is kept: 4 bytes big-endian, 1 or 0.
inline constexpr const char* canEncrypt = "encr";
inline constexpr const char* canDecrypt = "decr";
inline constexpr const char* canSign = "sign";
inline constexpr const char* canVerify = "vrfy";
inline constexpr const char* canWrap = "wrap";
inline constexpr const char* canUnwrap = "unwp";
inline constexpr const char* permanent = "perm";
inline constexpr const char* extractable = "extr";
inline constexpr const char* sensitive = "sens";
}  // namespace attr

using Attributes = std::map<std::string, Data>;

struct Item {
  ItemId id = 0;  // given by the keychain when the item is added
  ItemClass itemClass = ItemClass::GenericPassword;
  Attributes attributes;
  Data data;

  std::optional<Data> attribute(const std::string& tag) const;
  std::optional<std::string> text(const std::string& tag) const;
  void setText(const std::string& tag, const std::string& value);
  void setUInt32(const std::string& tag, std::uint32_t value);
  std::optional<std::uint32_t> uint32(const std::string& tag) const;
};

Data toData(const std::string& text);
std::string toString(const Data& data);
Data uint32Data(std::uint32_t value);

// Which items a search returns: the class, attributes that must be equal, an optional further
// test, and at most `limit` results (0 for all).
struct Query {
  ItemClass itemClass = ItemClass::GenericPassword;
  Attributes match;
  std::function<bool(const Item&)> predicate;
  std::size_t limit = 0;

  bool matches(const Item& item) const;
};

}  // namespace platform::keychain
