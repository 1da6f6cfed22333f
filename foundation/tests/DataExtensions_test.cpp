/*
 * Checks Base64, hex output, digests and AES encryption of byte data against known answers and
 * round trips. The encryption tests work below a temporary root, where writeKey stores a key in
 * the settings file that the cipher code reads. The fixture reloads the key before and after each
 * test so that none is carried over. A failed operation returns no data and fills in an Error if
 * one was passed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/Base64.h"
#include "foundation/NSData+Orvane.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

Data sequence(std::size_t n) {
  Data d(n);
  // The cast keeps the low eight bits: i = 37 gives 262, stored as 6. As 7 is odd, the first 256
  // bytes all differ, so a lost or swapped byte shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return d;
}

TEST(Base64, EncodesWithAndWithoutLineBreaks) {
  // Inputs of one, two and three bytes cover both padding lengths and none. The bytes FB FF
  // produce "+" and "/", the last two characters of the standard alphabet.
  struct Case {
    Data input;
    const char* lines;
    const char* oneLine;
  } cases[] = {
      {Data{}, "", ""},
      {bytes("f"), "Zg==", "Zg=="},
      {bytes("fo"), "Zm8=", "Zm8="},
      {bytes("foo"), "Zm9v", "Zm9v"},
      {bytes("foob"), "Zm9vYg==", "Zm9vYg=="},
      {Data{0xFB, 0xFF}, "+/8=", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSData::base64EncodedString(c.input), c.lines);
    EXPECT_EQ(NSData::base64EncodedStringWithoutLineBreaks(c.input), c.oneLine);
  }
}

TEST(Base64, BreaksLinesAfterEvery64Characters) {
  // 48 bytes are 16 groups of three and give exactly one full line of 64 characters, which must
  // not be followed by a break. A 49th byte adds a break and one more group: 64 + 2 + 4 = 70.
  const std::string at48 = NSData::base64EncodedString(sequence(48));
  EXPECT_EQ(at48.size(), 64u);
  EXPECT_EQ(at48.find('\r'), std::string::npos);

  const std::string at49 = NSData::base64EncodedString(sequence(49));
  ASSERT_EQ(at49.size(), 64u + 2 + 4);
  EXPECT_EQ(at49.substr(64, 2), "\r\n");
  EXPECT_EQ(at49.substr(66), NSData::base64EncodedStringWithoutLineBreaks(sequence(49)).substr(64));

  const std::string at96 = NSData::base64EncodedString(sequence(96));  // two whole lines
  EXPECT_EQ(at96.size(), 64u + 2 + 64);
  // A break separates two lines and does not end the text, even when the last line is full.
  EXPECT_NE(at96.substr(at96.size() - 2), "\r\n");

  std::size_t length = 0;
  // The temporary from sequence lives until the end of this statement, so its data stays valid
  // during the call. The returned length leaves out the closing zero checked below.
  const auto raw = newBase64Encode(sequence(49).data(), 49, true, &length);
  ASSERT_TRUE(raw);
  EXPECT_EQ(length, 70u);
  EXPECT_EQ(raw.get()[length], '\0');
}

TEST(Base64, DecodesLeniently) {
  // 200 = 66 * 3 + 2, so the encoded text also ends in padding.
  const Data original = sequence(200);
  const std::string oneLine = NSData::base64EncodedStringWithoutLineBreaks(original);
  // Blanks, line breaks and punctuation outside the alphabet are skipped wherever they stand. A
  // lone last character carries six bits, less than a byte, and is dropped. A byte beyond ASCII is
  // treated differently: it makes the whole text yield nothing, not even the valid group before
  // it.
  struct Case {
    std::optional<std::string> text;
    Data expected;
  } cases[] = {
      {NSData::base64EncodedString(original), original},
      {oneLine, original},
      {"Zm9v\r\n", bytes("foo")},  // line break after a whole group
      {" Zm 9v Yg ", bytes("foob")},
      {"Zm9vYg", bytes("foob")},  // padding is optional
      {"Zm9vY", bytes("foo")},    // a lone last character gives nothing
      {"====", Data{}},
      {"*&^%$\r\n", Data{}},
      {"   ", Data{}},
      {std::nullopt, Data{}},
      {"Zm9v\xC3\xA9", Data{}},  // not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSData::dataFromBase64String(c.text), c.expected) << c.text.value_or("nil");
  }
}

TEST(Base64, DecodeTakesTerminatedTextOrLength) {
  std::size_t length = 0;
  // A length of -1 means that the text runs to its closing zero. With 4, just the first group
  // "Zm9v" is read, which gives "foo".
  auto decoded = newBase64Decode("Zm9vYmFy", -1, &length);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.get()), length), "foobar");
  decoded = newBase64Decode("Zm9vYmFy", 4, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.get()), length), "foo");
}

TEST(DataExtensions, HexForms) {
  // Bytes are grouped in fours. hexDescription shows nil and empty data alike as "(null)", while
  // hexRepresentation gives "<>" for empty data.
  struct Case {
    std::optional<Data> data;
    const char* description;
  } cases[] = {
      {std::nullopt, "(null)"},
      {Data{}, "(null)"},
      {Data{0xAB}, "<ab>"},
      {Data{1, 2, 3, 4}, "<01020304>"},
      {Data{1, 2, 3, 4, 5}, "<01020304 05>"},
      {Data{0, 1, 2, 3, 4, 5, 6, 7, 0xFF}, "<00010203 04050607 ff>"},
  };
  for (const auto& c : cases) EXPECT_EQ(NSData::hexDescription(c.data), c.description);
  EXPECT_EQ(NSData::hexRepresentation(Data{}), "<>");
}

TEST(DataExtensions, NilAndEmptyTests) {
  EXPECT_TRUE(NSData::isNilOrEmpty(std::nullopt));
  EXPECT_TRUE(NSData::isNilOrEmpty(Data{}));
  EXPECT_FALSE(NSData::hasContent(Data{}));
  EXPECT_TRUE(NSData::hasContent(Data{0}));
}

TEST(DataExtensions, Digests) {
  EXPECT_EQ(NSData::sha1Hash(Data{}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(NSData::sha1Hash(bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(NSData::sha256Hash(Data{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(NSData::sha256Hash(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class DataEncryption : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { NSData::reloadDataEncryptionKeyForTesting(); }
  void TearDown() override { NSData::reloadDataEncryptionKeyForTesting(); }

  // ASSERT_TRUE leaves only this helper, so after a failed write the calling test is marked as
  // failed but goes on.
  void writeKey(const Value& key) {
    tempRoot().makeDirectory("/Library/Preferences");
    ASSERT_TRUE(platform::foundation::writePropertyListFile(
        Value(Value::Dictionary{{NSData::kDataEncryptionKeySettingKey, key}}),
        tempRoot().path(NSData::kDataEncryptionSettingsPath),
        platform::foundation::PropertyListFormat::XML));
  }
};

TEST_F(DataEncryption, WithoutAKeyTheTransformFails) {
  Error error("", 0);
  EXPECT_FALSE(NSData::aesEncrypt(bytes("secret"), &error));
  EXPECT_EQ(error.domain(), "kEncryptionError");
  EXPECT_EQ(error.code(), NSData::kCCParamError);
  // 16 bytes are a whole block, so the size cannot be the reason for this failure; the missing key
  // is. It also shows that the error may be left out.
  EXPECT_FALSE(NSData::aesDecrypt(Data(16), nullptr));
}

TEST_F(DataEncryption, KeyOfTheWrongSizeOrTypeIsRefused) {
  // 16 bytes would make an AES-128 key, but the cipher here takes 32 and must not fall back to the
  // shorter form.
  writeKey(Value(Data(16, 1)));
  Error error("", 0);
  EXPECT_FALSE(NSData::aesEncrypt(bytes("secret"), &error));
  EXPECT_EQ(error.code(), NSData::kCCKeySizeError);

  // The key is dropped before the new file is written, so the file has to be read at the next use
  // and not during this call.
  NSData::reloadDataEncryptionKeyForTesting();
  // The text has the right length of 32, so its type is what rules it out, and the code is the one
  // for a missing key.
  writeKey(Value(std::string(32, 'k')));  // a text is no key
  EXPECT_FALSE(NSData::aesEncrypt(bytes("secret"), &error));
  EXPECT_EQ(error.code(), NSData::kCCParamError);
}

TEST_F(DataEncryption, EncryptsWithTheConfiguredKey) {
  // These key bytes, 0 to 31, belong to the known answer below; with another key the expected hex
  // would no longer match.
  Data key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  writeKey(Value(key));

  // The AES-256 known-answer block; padding adds a second block.
  const Data plain{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const auto encrypted = NSData::aesEncrypt(plain);
  ASSERT_TRUE(encrypted);
  ASSERT_EQ(encrypted->size(), 32u);
  EXPECT_EQ(NSData::hexRepresentation(Data(encrypted->begin(), encrypted->begin() + 16)),
            "<8ea2b7ca 516745bf eafc4990 4b496089>");
  EXPECT_EQ(NSData::aesDecrypt(*encrypted), plain);

  // Padding adds 1 to 16 bytes, so whole blocks grow too: 0 gives 16, 15 gives 16, 17 gives 32 and
  // 100 gives 112.
  for (std::size_t n : {0u, 1u, 15u, 17u, 100u}) {
    const auto e = NSData::doCipher(sequence(n), NSData::kCCEncrypt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(NSData::doCipher(*e, NSData::kCCDecrypt), sequence(n));
  }
}

TEST_F(DataEncryption, BadCipherTextIsAnError) {
  writeKey(Value(Data(32, 7)));
  Error error("", 0);
  // 15 bytes are not a whole block, which is reported as an alignment error. The 16 bytes below
  // get past that check and fail on the padding instead.
  EXPECT_FALSE(NSData::aesDecrypt(Data(15, 1), &error));
  EXPECT_EQ(error.code(), NSData::kCCAlignmentError);
  EXPECT_FALSE(NSData::aesDecrypt(Data(16, 1), &error));  // padding does not check out
  EXPECT_EQ(error.domain(), "kEncryptionError");
  EXPECT_EQ(error.code(), NSData::kCCDecodeError);
  EXPECT_TRUE(error.userInfo().empty());
  // 7 names no operation, so it is refused although a valid key is configured and the size is a
  // whole block.
  EXPECT_FALSE(NSData::doCipher(Data(16), 7, &error));
  EXPECT_EQ(error.code(), NSData::kCCParamError);
}

}  // namespace
