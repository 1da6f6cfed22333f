/*
 * Feeds literal texts to the string helpers and compares each answer with one written out by hand.
 * Most tests walk a table whose rows pair an input with its expected answers, and print the input
 * when a check fails. No test leaves state for another, so they can run in any order. Nil is
 * passed as std::nullopt, which several helpers tell apart from empty text. Inputs with a zero
 * byte inside are std::string literals, because a plain C string would end at that byte.
 */
#include "foundation/NSString+Orvane.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

using namespace std::string_literals;

namespace {

// The two flags differ only for text made of blanks: nil and "" set both, "   " sets just
// nilOrWhiteSpace. No row has nilOrEmpty true and nilOrWhiteSpace false.
struct BlankCase {
  std::optional<std::string> text;
  bool nilOrEmpty;
  bool nilOrWhiteSpace;
};

TEST(NSStringNilAndBlank, ClassifiesNilEmptyWhiteSpaceAndContent) {
  const BlankCase cases[] = {
      {std::nullopt, true, true},
      {"", true, true},
      {"   ", false, true},
      {" \t\r\n\v\f", false, true},
      // No-break space, next line, line separator, ideographic space.
      {"\u00a0\u0085\u2028\u3000", false, true},
      // Zero-width space is a format character, not white space.
      {"\u200b", false, false},
      {" x ", false, false},
      {"\xff", false, false},  // ill-formed UTF-8 is content
      {"\0"s, false, false},
  };
  for (const auto& c : cases) {
    // A nil row has no text to print, so a marker stands in for it in the failure trace.
    SCOPED_TRACE(c.text.value_or("<nil>"));
    EXPECT_EQ(NSString::isNilOrEmpty(c.text), c.nilOrEmpty);
    // hasContent is the exact opposite of isNilOrEmpty, not of isNilOrWhiteSpace: "   " has
    // content although it is blank.
    EXPECT_EQ(NSString::hasContent(c.text), !c.nilOrEmpty);
    EXPECT_EQ(NSString::isNilOrWhiteSpace(c.text), c.nilOrWhiteSpace);
  }
}

TEST(NSStringNilAndBlank, TakesPlainStringsAndGivesEmptyTextForNil) {
  const std::string text = "value";
  EXPECT_TRUE(NSString::hasContent(text));
  EXPECT_EQ(NSString::valueOrEmptyString(text), "value");
  EXPECT_EQ(NSString::valueOrEmptyString(std::nullopt), "");
}

TEST(NSStringBoolean, RecognisesBooleanWordsInAnyCaseWithoutTrimming) {
  // The two flags are needed because value alone is ambiguous: "0" and "2" both read as false, but
  // only "0" is a boolean word.
  struct Case {
    std::optional<std::string> text;
    bool isBoolean;
    bool value;
  };
  const Case cases[] = {
      {"On", true, true},      {"TRUE", true, true},    {"yes", true, true},
      {"1", true, true},       {"0", true, false},      {"off", true, false},
      {"no", true, false},     {"False", true, false},  {"2", false, false},
      {" true", false, false}, {"true ", false, false}, {"", false, false},
      {"  ", false, false},    {"yess", false, false},  {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<nil>"));
    // isBoolean is given a plain string, so the nil row skips it; boolValueFor accepts nil and
    // answers false.
    if (c.text) {
      EXPECT_EQ(NSString::isBoolean(*c.text), c.isBoolean);
    }
    EXPECT_EQ(NSString::boolValueFor(c.text), c.value);
  }
}

TEST(NSStringCharacterClasses, TestsDigitsHexAndAlphanumericsOverUnicode) {
  struct Case {
    std::string text;
    bool decimal;
    bool hex;
    bool alphaNumeric;
  };
  // Empty text is the odd row: it counts as alphanumeric but as neither decimal nor hexadecimal.
  // The decimal test accepts digits of other scripts, while the hexadecimal test takes ASCII only
  // and no "0x" prefix, since x is not a hex digit.
  const Case cases[] = {
      {"", false, false, true},
      {"  ", false, false, false},
      {"0123456789", true, true, true},
      {"\u0661\u0662\u0663", true, false, true},  // Arabic-Indic digits
      {"\u00bd", false, false, true},             // a number, but not a decimal digit
      {"12a", false, true, true},
      {"DEADbeef", false, true, true},
      {"12 ", false, false, false},
      {"0x1f", false, false, true},
      {"e\u0301t\u00e9", false, false, true},  // letters with a combining and a composed accent
      {"a-b", false, false, false},
      {"a_b", false, false, false},
      {"\xff", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NSString::isDecimalDigits(c.text), c.decimal);
    EXPECT_EQ(NSString::isHexadecimalCharacters(c.text), c.hex);
    EXPECT_EQ(NSString::isAlphaNumeric(c.text), c.alphaNumeric);
  }
}

TEST(NSStringCaseInsensitive, ComparesWholeTextsPrefixesAndSuffixesIgnoringCase) {
  EXPECT_TRUE(NSString::isCaseInsensitiveEqualToString("Hello", "hELLO"s));
  EXPECT_TRUE(NSString::isCaseInsensitiveEqualToString("\u00c9cole", "\u00e9COLE"s));
  // One character has to match two letters here, so the comparison cannot first require equal
  // lengths or go character by character.
  EXPECT_TRUE(NSString::isCaseInsensitiveEqualToString("Stra\u00dfe", "STRASSE"s));
  EXPECT_FALSE(NSString::isCaseInsensitiveEqualToString("Hello", "Hello "s));
  // Nil equals nothing, not even the empty text.
  EXPECT_FALSE(NSString::isCaseInsensitiveEqualToString("", std::nullopt));

  struct Case {
    std::string text;
    std::string affix;
    bool prefix;
    bool suffix;
  };
  // An empty affix never matches, even on empty text, unlike std::string::starts_with. An affix
  // longer than the text is a plain false.
  const Case cases[] = {
      {"Orvane.App", "orvane", true, false},
      {"Orvane.App", ".APP", false, true},
      {"\u00c9cole", "\u00e9C", true, false},
      {"abc", "", false, false},
      {"", "", false, false},
      {"ab", "abc", false, false},
      {"xabcx", "abc", false, false},  // anchored, not found in the middle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.affix);
    EXPECT_EQ(NSString::hasPrefixCaseInsensitiveSearch(c.text, c.affix), c.prefix);
    EXPECT_EQ(NSString::hasSuffixCaseInsensitiveSearch(c.text, c.affix), c.suffix);
  }
}

TEST(NSStringDigests, WritesLowerCaseHexOfTheRightBytes) {
  EXPECT_EQ(NSString::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The digest is 16 bytes, written as 32 lower-case hex digits.
  EXPECT_EQ(NSString::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(NSString::md5("\u00e9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");  // UTF-8 bytes
  EXPECT_EQ(NSString::sha256Hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(NSString::sha256Hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // md5 stops at the first zero byte; sha256Hash hashes every byte.
  EXPECT_EQ(NSString::md5("abc\0def"s), NSString::md5("abc"));
  // The input is seven bytes long, and this digest differs from the one for "abc" above, which
  // shows that the bytes after the zero are included.
  EXPECT_EQ(NSString::sha256Hash("abc\0def"s),
            "516a5e926ce20c5f4d80f00e1a01abdf14986def6588d6abeed9fce090bc660c");
}

TEST(NSStringDigests, SaltedHashPrefixesSaltToTheLowerCasedText) {
  // The first salt byte is zero, so the salt has to travel with its length. sizeof gives 6 only
  // while this is an array; on a pointer it would give the pointer's size.
  const unsigned char salt[] = {0x00, 0x01, 's', 'a', 'l', 't'};
  const std::string expected = "3fcdf85672822a4f972bf1640ba9a51d8a2a92a78db006d91210e14fabd1263c";
  // Three spellings share one digest: lower-casing must cover the accented letter as well as
  // ASCII, and the text, unlike the salt, ends at its first zero byte.
  EXPECT_EQ(NSString::sha256HashWithSalt("\u00e4bc", salt, sizeof salt), expected);
  EXPECT_EQ(NSString::sha256HashWithSalt("\u00c4BC", salt, sizeof salt), expected);
  EXPECT_EQ(NSString::sha256HashWithSalt("\u00c4Bc\0tail"s, salt, sizeof salt), expected);
  // A null salt is allowed when its length is zero and then adds nothing to the hash. Null with a
  // non-zero length throws.
  EXPECT_EQ(NSString::sha256HashWithSalt("abc", nullptr, 0), NSString::sha256Hash("abc"));
  EXPECT_THROW(NSString::sha256HashWithSalt("abc", nullptr, 4), std::invalid_argument);
}

TEST(NSStringThreatId, RollsOverUtf16CodeUnits) {
  // The hash starts from this value, then for each UTF-16 unit multiplies by 31 and adds the unit.
  // Empty text therefore returns the seed itself, and "a", unit 97, gives 34902897112120604.
  constexpr std::uint64_t seed = 1125899906842597ULL;
  EXPECT_EQ(NSString::orvaneThreatId(""), seed);
  EXPECT_EQ(NSString::orvaneThreatId("a"), seed * 31 + 97);
  // One code point outside the basic plane is two UTF-16 units (a surrogate pair).
  EXPECT_EQ(NSString::orvaneThreatId("\U0001F600"), 1081989810477508616ULL);
  // Long texts wrap modulo 2^64 rather than saturating.
  std::uint64_t value = seed;
  // The same recurrence is worked out here independently. The product passes 2^64 at the third
  // step, and unsigned arithmetic in C++ is defined to wrap, so both sides must use unsigned
  // 64-bit values.
  for (int i = 0; i < 40; ++i) value = value * 31 + 'z';
  EXPECT_EQ(NSString::orvaneThreatId(std::string(40, 'z')), value);
}

TEST(NSStringReverse, KeepsEachUserPerceivedCharacterWhole) {
  // The order of the clusters is reversed, never the bytes or code points inside one. Carriage
  // return plus line feed is a single cluster, so "\r\nz" becomes "z\r\n" with the pair still in
  // order.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "cba"},
      {"e\u0301a", "ae\u0301"},                            // combining accent stays on its letter
      {"x\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EAx"},  // a flag is one character
      {"\r\nz", "z\r\n"},
  };
  for (const auto& [text, reversed] : cases) {
    EXPECT_EQ(NSString::reverse(text), reversed) << text;
  }
}

TEST(NSStringIP4, AcceptsInetAtonFormsAndTellsPrivateRanges) {
  struct Case {
    std::string text;
    bool valid;
    bool isPrivate;
  };
  const Case cases[] = {
      {"10.1", true, true},    // 10.0.0.1
      {"0x7f.1", true, true},  // 127.0.0.1
      {"172.16.0.0", true, true},   {"172.31.255.255", true, true},
      {"172.32.0.1", true, false},  {"172.15.255.255", true, false},
      {"192.168.10.1", true, true}, {"192.169.0.1", true, false},
      {"8.8.8.8", true, false},     {"11.0.0.1", true, false},
      {"256.1.1.1", false, false},  {"abc", false, false},
      {"", false, false},           {"10.0.0.1\0junk"s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NSString::isValidIP4Address(c.text), c.valid);
    EXPECT_EQ(NSString::isPrivateIP4Address(c.text), c.isPrivate);
  }
}

TEST(NSStringAllowedServer, AcceptsOnlyNamesBelowTheServiceDomains) {
  for (std::string_view suffix : NSString::kAllowedServerSuffixes) {
    // Each suffix begins with a dot, which is dropped to get the bare domain: ".orvane.com"
    // becomes "orvane.com". The bare domain is refused and a name with a label before it is
    // accepted.
    const std::string domain(suffix.substr(1));
    EXPECT_TRUE(NSString::isAllowedServer("content-1." + domain)) << domain;
    EXPECT_FALSE(NSString::isAllowedServer(domain)) << "bare " << domain;
  }
  // The match is case-sensitive, so capitals in the domain are refused. A space, slash, colon or
  // non-ASCII letter before the suffix also refuses the name. The suffix has to end the name and
  // include its dot, which rules out "x.orvane.com.evil.net" and "xorvane.com".
  const std::string refused[] = {
      "WWW.ORVANE.COM",        "www.Orvane.com",
      "a b.orvane.com",        "a/b.orvane.com",
      "a:443.orvane.com",      "\u00e9.orvane.com",
      "x.orvane.com.evil.net", "x.orvane-cloud.net",
      "xorvane.com",           "",
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(NSString::isAllowedServer(name)) << name;
  }
  // The longest accepted name is 1024 characters including the suffix. The suffix has 11, so 1013
  // letters pass and 1014 do not.
  const std::string suffix = ".orvane.com";
  EXPECT_TRUE(NSString::isAllowedServer(std::string(1024 - suffix.size(), 'a') + suffix));
  EXPECT_FALSE(NSString::isAllowedServer(std::string(1025 - suffix.size(), 'a') + suffix));
}

TEST(NSStringUuid, RegroupsMd5TextsAndRefusesOthers) {
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12 and keep their case; nothing is hashed
  // here.
  EXPECT_EQ(NSString::formatToUuidWithMD5String("0123456789ABCDEFabcdef0123456789"s),
            "01234567-89AB-CDEF-abcd-ef0123456789");
  EXPECT_TRUE(NSString::isMD5String("0123456789ABCDEFabcdef0123456789"));
  // The lengths 31 and 33 bracket the required 32, and the fourth text has the right length but
  // ends in a letter that is not a hex digit. Each of them gives no result instead of a partly
  // grouped one.
  const std::optional<std::string> refused[] = {
      std::nullopt, std::string(31, 'a'), std::string(33, 'a'), "0123456789ABCDEFabcdef012345678g",
      "",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(NSString::formatToUuidWithMD5String(text), std::nullopt) << text.value_or("<nil>");
  }
}

TEST(NSStringPaths, DropsTheUserDataFirmlinkAsATextualPrefix) {
  // The prefix is compared as text, with case, and only at the start. No slash is required after
  // it, so "DataX" leaves "X" and the bare prefix leaves an empty string; the result need not be
  // an absolute path.
  const std::pair<std::string, std::string> cases[] = {
      {"/System/Volumes/Data/Users", "/Users"},
      {"/System/Volumes/DataX", "X"},
      {"/System/Volumes/Data", ""},
      {"/system/volumes/data/Users", "/system/volumes/data/Users"},
      {"/Users/System/Volumes/Data", "/Users/System/Volumes/Data"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(NSString::stringByAbbreviatingUserDataFirmlinkInPath(path), expected) << path;
  }
}

TEST(NSStringNumbers, ReadsLeadingDecimalDigitsAfterWhiteSpace) {
  // Values too large stop at this maximum, 18446744073709551615. The text one higher gives the
  // same answer, so a caller cannot tell a real maximum from an overflow.
  constexpr auto max = std::numeric_limits<unsigned long long>::max();
  // Leading white space, including the no-break space, is skipped, then digits are read up to the
  // first other character. A sign is such a character, so "+5" reads as 0, just like text without
  // digits.
  const std::pair<std::string, unsigned long long> cases[] = {
      {"  42abc", 42},
      {"\n\t 7", 7},
      {"\u00a012", 12},
      {"abc", 0},
      {"-5", 0},
      {"+5", 0},
      {"", 0},
      {"\u0661", 0},  // only ASCII digits are read
      {"18446744073709551615", max},
      {"18446744073709551616", max},
      {"99999999999999999999999", max},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(NSString::unsignedLongLongValue(text), value) << text;
  }
}

TEST(NSStringJSON, ParsesTopLevelCollectionsAndReportsParseErrors) {
  // The error starts with a recognisable domain so that the check after parsing can show that
  // success leaves it alone.
  platform::foundation::Error error("untouched", 0);
  const auto dictionary =
      NSString::JSONStringToDictionary(R"({"name": "\u00e9t\u00e9", "n": [1, 2]})", &error);
  // This has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(dictionary && dictionary->isDictionary());
  EXPECT_EQ((*dictionary)["name"].stringValue(), "\u00e9t\u00e9");
  EXPECT_EQ((*dictionary)["n"].count(), 2u);
  EXPECT_EQ(error.domain(), "untouched");

  // Despite the function's name, a top-level array is returned as well.
  const auto array = NSString::JSONStringToDictionary("[true, null]");
  ASSERT_TRUE(array && array->isArray());

  // "42" is a complete JSON value but not a collection, and it gets the same error as truncated or
  // empty text.
  for (std::string_view bad : {"{\"a\": ", "42", "", "[1,]"}) {
    platform::foundation::Error parseError("untouched", 0);
    EXPECT_EQ(NSString::JSONStringToDictionary(bad, &parseError), std::nullopt) << bad;
    EXPECT_EQ(parseError.domain(), platform::foundation::NSCocoaErrorDomain) << bad;
    EXPECT_EQ(parseError.code(), platform::foundation::NSPropertyListReadCorruptError) << bad;
  }
  EXPECT_EQ(NSString::JSONStringToDictionary("{bad"), std::nullopt);  // no error wanted
}

}  // namespace
