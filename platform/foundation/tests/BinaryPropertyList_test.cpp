/*
 * Checks the direct binary property-list writer and reader against each other and against
 * libplist. Values go through writeBinaryPropertyList and readBinaryPropertyList, then through
 * libplist's own parse and rewrite, and must compare equal after both trips. The flat dictionary
 * calls are held to the same document form, duplicate keys included. The later tests cover
 * refusals: values left to the general path, nesting past the limit, cut or altered bytes, and a
 * container that refers to itself.
 */
#include "platform/foundation/BinaryPropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

namespace platform::foundation {
namespace {

using detail::readBinaryPropertyList;
using detail::writeBinaryPropertyList;

// Nesting limit for the calls that are meant to succeed. The deepest tree built here is 21 arrays,
// far below it, so the depth test passes 10 to reach a limit.
constexpr std::size_t kDepth = 500;

// libplist's own binary form of the document `bytes`, or nullopt when libplist refuses them.
std::optional<Data> rewrittenByLibplist(const Data& bytes) {
  // Starts null so that a failed parse shows as a null root, which is what the check below relies
  // on.
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  // The tree is released before the output is examined, so neither return below leaks it; the
  // output is a separate buffer.
  plist_free(root);
  if (!out) return std::nullopt;
  // The bytes are copied into a Data first because the buffer belongs to libplist and is freed on
  // the next line.
  Data result(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
  plist_to_bin_free(out);
  return result;
}

// Builds a tree that crosses the format's size steps. The integers sit on both sides of the one-,
// two- and four-byte limits, "many" takes the object count past 255 so that one-byte references no
// longer suffice, and the 70000 data bytes push offsets past 65535. The string "same" occurs 43
// times (i = 0, 7, ... 294), which gives libplist equal objects to share.
Value sample() {
  Value::Array many;
  for (int i = 0; i < 300; ++i) many.push_back(i % 7 == 0 ? Value("same") : Value(i * 1000));
  return Value::Dictionary{
      {"integers", Value::Array{0, 1, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1,
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}},
      {"reals", Value::Array{0.0, -2.5, 1e300}},
      {"flags", Value::Array{true, false}},
      {"text", Value::Array{"", "short", std::string(40, 'x')}},
      {"data", Value::Array{Data{}, Data(20, 0), Data(70000, 0xab)}},
      {"nested",
       Value::Dictionary{
           {"empty array", Value::Array{}},
           {"empty dictionary", Value::Dictionary{}},
           {"inner", Value::Dictionary{{"k", Value::Array{Value(Value::Array{1})}}}}}},
      {"many", many},
  };
}

TEST(BinaryPropertyListTest, DirectFormAndLibplistReadEachOther) {
  // Small, with one-byte references and offsets; and large, with wider ones and long counts.
  for (const Value& value : {Value(Value::Dictionary{{"k", 1}}), sample()}) {
    std::optional<Data> ours = writeBinaryPropertyList(value, kDepth);
    ASSERT_TRUE(ours);
    EXPECT_EQ(readBinaryPropertyList(*ours, kDepth), value);
    // libplist shares equal objects between references and picks its own widths.
    std::optional<Data> theirs = rewrittenByLibplist(*ours);
    ASSERT_TRUE(theirs) << "libplist refuses the direct form";
    EXPECT_EQ(readBinaryPropertyList(*theirs, kDepth), value);
  }
}

TEST(BinaryPropertyListTest, FlatDictionariesAreTheSameDocumentAsTheirValue) {
  detail::FlatEntries entries = {{"k", 1},
                                 {"id", std::numeric_limits<std::int64_t>::max()},
                                 {"sel", "doThis:withReply:"},
                                 {"args", Data(300, 1)},
                                 {"wantsReply", true},
                                 {"k", 2}};
  // set() replaces in place, so the six entries become five: "k" stays first but holds 2, the
  // later value.
  Value::Dictionary same;
  for (const auto& [key, value] : entries) same.set(std::string(key), value);
  std::optional<Data> flat = detail::writeBinaryDictionary(entries);
  ASSERT_TRUE(flat);
  // Duplicate keys are written as given; a reader keeps the last, as a dictionary does.
  EXPECT_EQ(readBinaryPropertyList(*flat, kDepth), Value(same));
  // Without the second "k" the keys are unique, and the two writers must then agree byte for byte,
  // not just in the value read back.
  detail::FlatEntries unique(entries.begin(), entries.end() - 1);
  Value::Dictionary five;
  for (const auto& [key, value] : unique) five.set(std::string(key), value);
  EXPECT_EQ(detail::writeBinaryDictionary(unique), writeBinaryPropertyList(Value(five), kDepth));

  detail::FlatEntries seen;
  // The visitor is handed all six entries, both "k" ones included. Literals are stored in place of
  // the key, so nothing in seen depends on how long the key view lasts.
  EXPECT_TRUE(detail::readBinaryDictionary(*flat, kDepth, [&](std::string_view key, Value&& value) {
    seen.emplace_back(key == "k" ? "k" : "other", std::move(value));
    return true;
  }));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].second, Value(2));
  // A visitor that returns false makes the whole read fail, and so does a root that is not a
  // dictionary.
  EXPECT_FALSE(
      detail::readBinaryDictionary(*flat, kDepth, [](std::string_view, Value&&) { return false; }));
  EXPECT_FALSE(detail::readBinaryDictionary(*writeBinaryPropertyList(Value::Array{1}, kDepth),
                                            kDepth,
                                            [](std::string_view, Value&&) { return true; }));
  // The flat writer takes neither a container as a value nor text outside ASCII.
  EXPECT_FALSE(detail::writeBinaryDictionary({{"k", Value::Array{}}}));
  EXPECT_FALSE(detail::writeBinaryDictionary({{"desc", "Fehler: ungültig"}}));
}

TEST(BinaryPropertyListTest, LeavesOtherValuesToTheGeneralPathWhichStillHandlesThem) {
  const Value others[] = {
      Value("grüße"),
      Value(Value::Dictionary{{"schlüssel", 1}}),
      Value(Date::dateWithTimeIntervalSinceReferenceDate(12.5)),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(nullptr),
  };
  for (const Value& v : others) {
    EXPECT_FALSE(writeBinaryPropertyList(Value::Array{v}, kDepth)) << v.description();
  }
  // These three can be written by toBinaryPlist. The direct reader refuses the resulting bytes
  // too, while fromPlist restores the value; null has no property-list form on either path.
  for (const Value& v : {others[0], others[1], others[2]}) {
    std::optional<Data> bytes = Value(Value::Array{v}).toBinaryPlist();
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(readBinaryPropertyList(*bytes, kDepth));
    EXPECT_EQ(Value::fromPlist(*bytes), Value(Value::Array{v}));
  }
  EXPECT_FALSE(Value(Value::Array{nullptr}).toBinaryPlist());

  // One empty array wrapped 20 times gives 21 levels. The reader gets bytes written under the
  // larger limit, so its refusal comes from its own depth check.
  Value deep = Value::Array{};
  for (int i = 0; i < 20; ++i) deep = Value::Array{deep};
  EXPECT_FALSE(writeBinaryPropertyList(deep, 10));
  EXPECT_FALSE(readBinaryPropertyList(*writeBinaryPropertyList(deep, kDepth), 10));
}

TEST(BinaryPropertyListTest, DamagedDocumentsAreNeverMisreadOrReadOutOfBounds) {
  Value value = Value::Dictionary{
      {"name", "value"}, {"list", Value::Array{1, 70000, 2.5, true}}, {"bytes", Data(3, 7)}};
  Data good = *writeBinaryPropertyList(value, kDepth);
  // Every cut, and every byte changed to a few telling values: whatever the direct reader
  // accepts, libplist accepts too, and reads the same.
  for (std::size_t length = 0; length < good.size(); ++length) {
    Data cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(readBinaryPropertyList(cut, kDepth)) << length;
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::uint8_t b : {0x00, 0x01, 0x0f, 0x5f, 0x7f, 0xd2, 0xff}) {
      Data bad = good;
      bad[at] = b;
      std::optional<Value> read = readBinaryPropertyList(bad, kDepth);
      // A refusal is a valid outcome. Some changes still leave a readable document, such as one
      // inside the three data bytes, and those must match libplist's reading.
      if (!read) continue;
      std::optional<Data> theirs = rewrittenByLibplist(bad);
      ASSERT_TRUE(theirs) << "byte " << at << " = " << int(b);
      EXPECT_EQ(readBinaryPropertyList(*theirs, kDepth), read) << "byte " << at << " = " << int(b);
    }
  }
  // A container that holds itself is refused, not followed for ever.
  // Objects: 0 the outer array (refers to 1), 1 the inner one; object 1 is made to be object 0.
  Data cyclic = *writeBinaryPropertyList(Value::Array{Value(Value::Array{})}, kDepth);
  // The last byte is the low end of the table position, enough while that is below 256. Here it is
  // 11: 8 header bytes, two for the outer array and one for the inner. Copying entry 0 over entry
  // 1 makes the outer array its own element.
  std::size_t table = cyclic.back();  // offset table position (one byte here), one-byte offsets
  cyclic[table + 1] = cyclic[table];
  EXPECT_FALSE(readBinaryPropertyList(cyclic, kDepth));
  EXPECT_FALSE(Value::fromPlist(cyclic));
}

}  // namespace
}  // namespace platform::foundation
