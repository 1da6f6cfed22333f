/*
 * Pins down the hex and Base64 helpers: exact output for small inputs, round trips for binary
 * data, and the reaction to malformed text. Hex decoding is strict and throws, while Base64
 * decoding skips line breaks and blanks and does not throw on the bad input tried here.
 */
#include "trust/crypto/Encoding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "trust/crypto/Exceptions.h"

namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const std::string bytes("\x00\xab", 2);
  EXPECT_EQ(crypto::hex(bytes), "00ab");
  EXPECT_EQ(crypto::hex2bin("00AB"), bytes);
  EXPECT_EQ(crypto::hex2bin("00ab"), bytes);
  EXPECT_EQ(crypto::hex2bin(""), "");
  EXPECT_EQ(crypto::hex(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(crypto::hex2bin(crypto::hex(all)), all);
}

TEST(Hex, RefusesOddLengthsAndNonHexCharacters) {
  for (const char* text : {"abc", "0g", "zz", "0 ", "-1", "0x"}) {
    // The exception text ends with errno, so it is cleared to make the expected message end in 0.
    errno = 0;
    try {
      crypto::hex2bin(text);
      FAIL() << text;
    } catch (const crypto::crypto_exception& e) {
      EXPECT_STREQ(e.what(), "Illegal hex string error: 0") << text;
    }
  }
}

TEST(Base64, EncodesOnOneLine) {
  EXPECT_EQ(crypto::base64_encode("abc"), "YWJj");
  EXPECT_EQ(crypto::base64_encode("ab"), "YWI=");
  EXPECT_EQ(crypto::base64_encode(""), "");
  // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136 characters.
  const std::string encoded = crypto::base64_encode(std::string(100, '\xff'));
  EXPECT_EQ(encoded.size(), 136u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(Base64, DecodesIgnoringLineBreaksAndBlanks) {
  EXPECT_EQ(crypto::base64_decode("YWJj"), "abc");
  EXPECT_EQ(crypto::base64_decode("YW Jj\r\n"), "abc");
  EXPECT_EQ(crypto::base64_decode(""), "");
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i * 7);
  std::string wrapped = crypto::base64_encode(binary);
  // Breaks the text after every 64 characters; the step of 66 counts the two characters just
  // inserted.
  for (std::size_t i = 64; i < wrapped.size(); i += 66) wrapped.insert(i, "\r\n");
  EXPECT_EQ(crypto::base64_decode(wrapped), binary);
  const std::string large(200000, 'q');  // more than one read block
  EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(large)), large);
}

TEST(Base64, MalformedInputYieldsNoMoreThanWasDecodable) {
  EXPECT_NO_THROW(crypto::base64_decode("@@@@"));
  EXPECT_LE(crypto::base64_decode("YWJ").size(), 3u);
}

}  // namespace
