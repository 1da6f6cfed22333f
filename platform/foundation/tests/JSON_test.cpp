/*
 * Checks writing values as JSON text and reading them back. Writing takes a mask of options and
 * keeps the insertion order of keys unless sorting is asked for; reading keeps the order of the
 * text. By default the top level must be an array or a dictionary, and FragmentsAllowed lifts that
 * on both sides. Failures return nothing and fill in a Cocoa error with one code for writing and
 * another for reading.
 */
#include "platform/foundation/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::foundation {
namespace {

using namespace JSONSerialization;

TEST(JSON, WritesCompactPrettySortedAndEscaped) {
  // The keys are deliberately out of alphabetical order, so that kept order and sorted order give
  // different texts.
  Value v = Value::Dictionary{
      {"z", Value::Array{1, -2.5, true, Value()}},
      {"a", "x/y \"q\" \\ \n\t\x01 caf\xC3\xA9"},
      {"m", Value::Dictionary{}},
      {"e", Value::Array{}},
  };
  struct Case {
    unsigned options;
    const char* text;
  };
  const Case cases[] = {
      {None, R"({"z":[1,-2.5,true,null],"a":"x\/y \"q\" \\ \n\t\u0001 café","m":{},"e":[]})"},
      {WithoutEscapingSlashes,
       R"({"z":[1,-2.5,true,null],"a":"x/y \"q\" \\ \n\t\u0001 café","m":{},"e":[]})"},
      {SortedKeys, R"({"a":"x\/y \"q\" \\ \n\t\u0001 café","e":[],"m":{},"z":[1,-2.5,true,null]})"},
      {PrettyPrinted | SortedKeys,
       "{\n  \"a\" : \"x\\/y \\\"q\\\" \\\\ \\n\\t\\u0001 café\",\n  \"e\" : [],\n  \"m\" : {},\n"
       "  \"z\" : [\n    1,\n    -2.5,\n    true,\n    null\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Error error(NSCocoaErrorDomain, 0);
    std::optional<std::string> text = stringWithJSONObject(v, c.options, &error);
    ASSERT_TRUE(text) << error.description();
    EXPECT_EQ(*text, c.text);
    // Whatever the layout, the text must read back as an equal value, which also checks that each
    // escape is undone.
    EXPECT_EQ(JSONObjectWithString(*text), v);
  }
}

TEST(JSON, RefusesValuesJSONCannotHold) {
  const std::vector<std::pair<const char*, Value>> bad = {
      {"top-level string", Value("fragment")},
      {"data", Value::Array{Data{1}}},
      {"date", Value::Dictionary{{"d", Date()}}},
      {"NaN", Value::Array{std::nan("")}},
      {"infinity", Value::Array{std::numeric_limits<double>::infinity()}},
      {"invalid UTF-8", Value::Array{"\xFF"}},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    Error error(NSCocoaErrorDomain, 0);
    EXPECT_FALSE(dataWithJSONObject(value, None, &error));
    EXPECT_EQ(error.code(), NSPropertyListWriteInvalidError);
    // The check made without writing has to agree with the writer on each refused value.
    EXPECT_FALSE(isValidJSONObject(value));
  }
  EXPECT_EQ(stringWithJSONObject(Value("frag"), FragmentsAllowed), "\"frag\"");
  EXPECT_EQ(stringWithJSONObject(Value(3), FragmentsAllowed), "3");
}

TEST(JSON, ReadsTypesAndKeepsKeyOrder) {
  std::optional<Value> v = JSONObjectWithString(
      R"({"b": 1, "a": [true, null, 1.0, -3, 18446744073709551615, "\u00e9\/"], "c": {}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->asDictionary()->keys(), (std::vector<std::string>{"b", "a", "c"}));
  const Value& a = (*v)["a"];
  EXPECT_EQ(*a.objectAtIndex(0), Value(true));
  EXPECT_TRUE(a.objectAtIndex(1)->isNull());
  EXPECT_TRUE(a.objectAtIndex(2)->isReal());
  EXPECT_EQ(*a.objectAtIndex(3), Value(-3));
  EXPECT_EQ(a.objectAtIndex(4)->asUInt64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*a.objectAtIndex(5), Value("\xC3\xA9/"));
  EXPECT_EQ(JSONObjectWithString("42", FragmentsAllowed), Value(42));
}

TEST(JSON, ReadErrorsComeBackAsErrors) {
  // 100000 nested brackets could exhaust the stack of a reader that recurses without a limit; they
  // must come back as an ordinary error.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"garbage", "{nope"},
      {"trailing text", "[1] x"},
      {"fragment not allowed", "\"text\""},
      {"invalid UTF-8", "[\"\xFF\"]"},
      {"too deep", deep},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    // The domain starts as "unset" so that the check below proves the reader filled the error in.
    Error error("unset", 0);
    EXPECT_FALSE(JSONObjectWithData(Data(text.begin(), text.end()), None, &error));
    EXPECT_EQ(error.domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
  }
}

}  // namespace
}  // namespace platform::foundation
