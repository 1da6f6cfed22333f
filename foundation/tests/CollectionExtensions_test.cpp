/*
 * Checks the array and dictionary helpers on literal values: text rendering, tests for nil and
 * content, the median, key paths, JSON output and lookups by key. A missing collection is
 * std::nullopt, while a null inside a collection is nullptr.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/NSArray+Orvane.h"
#include "foundation/NSDictionary+Orvane.h"
#include "platform/foundation/Date.h"

namespace {

using platform::foundation::Error;
using platform::foundation::Value;
using Array = Value::Array;
using Dictionary = Value::Dictionary;

TEST(CollectionDescriptions, RenderAsWritten) {
  // The compact form breaks lines between the outer elements and keeps nested ones on one line.
  // The nice form indents by four spaces a level: at level 2 the elements start at column 12 and
  // the closing bracket at 8. An empty array becomes "[]" in niceDescription, but the indenting
  // form, and so a nested empty array, keeps its line break.
  const Array mixed{1, Dictionary{{"a", 2}}, "x"};
  // The nice form pads keys to the longest one in the same dictionary, so "a" gets two extra
  // spaces to line up with "abc".
  const Dictionary nested{{"a", 1}, {"abc", Array{2}}};
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {NSArray::singleLineDescription(mixed), "[1, {a : 2}, x]"},
      {NSArray::compactDescription(Array{1, 2}), "[1,\n 2]"},
      {NSArray::compactDescription(Array{1, Array{2, 3}}), "[1,\n [2, 3]]"},
      {NSArray::singleLineDescription(Array{}), "[]"},
      {NSArray::niceDescription(Array{}), "[]"},
      {NSArray::niceDescriptionWithIndent(Array{}, 0), "[\n]"},
      {NSArray::niceDescription(Array{1, "two"}), "[\n    1,\n    two\n]"},
      {NSArray::niceDescriptionWithIndent(Array{1}, 2), "[\n            1\n        ]"},
      {NSDictionary::singleLineDescription(nested), "{a : 1, abc : [2]}"},
      {NSDictionary::compactDescription(nested), "{a : 1,\n abc : [2]}"},
      {NSDictionary::singleLineDescription(Dictionary{}), "{}"},
      {NSDictionary::niceDescription(Dictionary{}), "{}"},
      {NSDictionary::niceDescription(nested), "{\n    a   : 1,\n    abc : [\n        2\n    ]\n}"},
      {NSArray::niceDescription(Array{Dictionary{{"k", Array{}}}}),
       "[\n    {\n        k : [\n        ]\n    }\n]"},
      // Key widths count characters, not bytes.
      {NSDictionary::niceDescription(Dictionary{{"\xC3\xA9t\xC3\xA9", 1}, {"x", 2}}),
       "{\n    \xC3\xA9t\xC3\xA9 : 1,\n    x   : 2\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(CollectionDescriptions, NegativeLevelsIndentLikeLevelZero) {
  // The element and the closing bracket both start at column 0, so a negative width has to be
  // treated as no indent.
  EXPECT_EQ(NSArray::niceDescriptionWithIndent(Array{1}, -3), "[\n1\n]");
}

TEST(ArrayExtensions, NilAndEmptyTests) {
  EXPECT_TRUE(NSArray::isNilOrEmpty(std::nullopt));
  EXPECT_TRUE(NSArray::isNilOrEmpty(Array{}));
  // A zero is an element like any other: content depends on the number of elements, not on their
  // values.
  EXPECT_FALSE(NSArray::isNilOrEmpty(Array{0}));
  EXPECT_FALSE(NSArray::hasContent(std::nullopt));
  EXPECT_TRUE(NSArray::hasContent(Array{0}));
  EXPECT_TRUE(NSArray::valueOrEmptyArray(std::nullopt).empty());
  EXPECT_TRUE(NSDictionary::isNilOrEmpty(std::nullopt));
  EXPECT_FALSE(NSDictionary::hasContent(Dictionary{}));
  EXPECT_TRUE(NSDictionary::hasContent(Dictionary{{"a", 1}}));
}

TEST(ArrayExtensions, MedianOfNumbers) {
  // The numbers are put in order first, and an even count gives the mean of the middle two: {4, 1,
  // 3, 2} becomes 1, 2, 3, 4 and yields (2 + 3) / 2 = 2.5. Nil and empty input give 0, which a
  // caller cannot tell from a real median of 0.
  struct Case {
    std::optional<Array> numbers;
    float expected;
  } cases[] = {
      {std::nullopt, 0.0f},   {Array{}, 0.0f},           {Array{7.5}, 7.5f},
      {Array{3, 1, 2}, 2.0f}, {Array{4, 1, 3, 2}, 2.5f}, {Array{-1, 10, 2.5}, 2.5f},
      {Array{10, 2}, 6.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(NSArray::medianFromArray(c.numbers), c.expected);
}

TEST(ArrayExtensions, ObjectsForKeyPathKeepsElementPositions) {
  // The last element is a plain number, so following a key path through it has to give null
  // instead of failing.
  const Array people{Dictionary{{"name", "Ann"}, {"address", Dictionary{{"city", "Oslo"}}}},
                     Dictionary{{"name", "Bo"}}, 42};
  EXPECT_EQ(NSArray::objectsForKeyPath(people, "name"), (Array{"Ann", "Bo", nullptr}));
  // The dot steps into the nested dictionary. The second person has no address, and null holds
  // that place so that results still match the input by index.
  EXPECT_EQ(NSArray::objectsForKeyPath(people, "address.city"), (Array{"Oslo", nullptr, nullptr}));
  // A blank path gives an empty array, not one null per element.
  EXPECT_TRUE(NSArray::objectsForKeyPath(people, "  ").empty());
  EXPECT_TRUE(NSArray::objectsForKeyPath(people, "").empty());
}

TEST(ArrayExtensions, ContainsObjectFrom) {
  const Array list{1, "a"};
  EXPECT_TRUE(NSArray::containsObjectFrom(list, Array{"b", "a"}));
  // Elements are compared by value: "b" is not in the list and 1.5 does not match 1. One common
  // element would be enough.
  EXPECT_FALSE(NSArray::containsObjectFrom(list, Array{"b", 1.5}));
  EXPECT_FALSE(NSArray::containsObjectFrom(list, Array{}));
}

TEST(CollectionJSON, PrettyPrintedOrError) {
  EXPECT_EQ(NSArray::jsonString(Array{1}), "[\n  1\n]");
  EXPECT_EQ(NSDictionary::jsonString(Dictionary{{"a", "b"}}), "{\n  \"a\" : \"b\"\n}");
  // The domain starts out empty, so finding text in it later shows that the failed call filled in
  // the error.
  Error error("", 0);
  // JSON has no type for a date or for raw bytes, so both calls must return no text. The second
  // leaves the error out, which has to be allowed.
  EXPECT_FALSE(NSArray::jsonString(Array{platform::foundation::Date()}, &error));
  EXPECT_FALSE(error.domain().empty());
  EXPECT_FALSE(NSDictionary::jsonString(Dictionary{{"d", platform::foundation::Data{1}}}));
}

TEST(DictionaryExtensions, HasValueForKey) {
  // A value needs content, not just a key: empty texts, empty collections and null count as
  // missing. Zero and false do count as values, so this must not be used as a truth test.
  const Dictionary d{{"emptyText", ""},
                     {"text", "x"},
                     {"emptyList", Array{}},
                     {"list", Array{1}},
                     {"emptyDict", Dictionary{}},
                     {"null", nullptr},
                     {"zero", 0},
                     {"false", false},
                     {"date", platform::foundation::Date()}};
  struct Case {
    const char* key;
    bool expected;
  } cases[] = {{"emptyText", false}, {"text", true},    {"emptyList", false}, {"list", true},
               {"emptyDict", false}, {"null", false},   {"zero", true},       {"false", true},
               {"date", true},       {"missing", false}};
  for (const auto& c : cases)
    EXPECT_EQ(NSDictionary::hasValueForKey(d, c.key), c.expected) << c.key;
}

TEST(DictionaryExtensions, BoolValueForKey) {
  // Texts are read by their meaning and numbers by being non-zero. A date, a list or a missing key
  // gives false, so false alone does not prove that a "no" was stored.
  const Dictionary d{{"yesText", "yes"}, {"noText", "no"}, {"one", 1},
                     {"zero", 0},        {"true", true},   {"date", platform::foundation::Date()},
                     {"list", Array{1}}};
  struct Case {
    const char* key;
    bool expected;
  } cases[] = {{"yesText", true}, {"noText", false}, {"one", true},   {"zero", false},
               {"true", true},    {"date", false},   {"list", false}, {"missing", false}};
  for (const auto& c : cases)
    EXPECT_EQ(NSDictionary::boolValueForKey(d, c.key), c.expected) << c.key;
}

}  // namespace
