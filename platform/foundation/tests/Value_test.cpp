#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::foundation {
namespace {

TEST(Value, NumbersCompareByKindAndValue) {
  EXPECT_EQ(Value(1), Value(1LL));
  EXPECT_EQ(Value(7u), Value(std::int64_t{7}));
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()),
            Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_NE(Value(std::numeric_limits<std::uint64_t>::max()), Value(-1));
  // An integer, a real and a boolean of the same magnitude are different values.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1.0), Value(true));
  EXPECT_NE(Value(), Value(0));
  EXPECT_EQ(Value(), Value(nullptr));
}

TEST(Value, DictionariesKeepInsertionOrderAndCompareIgnoringIt) {
  Value::Dictionary d{{"b", 1}, {"a", 2}};
  d.set("c", 3);
  d.set("b", 9);  // replaced in place
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*d.find("b"), Value(9));
  EXPECT_TRUE(d.remove("a"));
  EXPECT_FALSE(d.remove("a"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(*d.find("c"), Value(3));  // the index stays right after a removal

  Value::Dictionary reordered{{"c", 3}, {"b", 9}};
  EXPECT_EQ(Value(d), Value(reordered));
  reordered.set("c", 3.0);
  EXPECT_NE(Value(d), Value(reordered));
}

TEST(Value, DictionariesOfEverySizeFindReplaceAndRemoveTheirKeys) {
  // Small dictionaries are searched in order, larger ones through an index made as they grow:
  // both ways give the same answers, across the size where one turns into the other.
  for (int n : {0, 1, 5, 11, 12, 13, 40}) {
    SCOPED_TRACE(n);
    Value::Dictionary d;
    for (int i = 0; i < n; ++i) d.set("k" + std::to_string(i), i);
    for (int i = 0; i < n; ++i) d.set("k" + std::to_string(i), i * 10);  // replaced in place
    ASSERT_EQ(d.size(), static_cast<std::size_t>(n));
    EXPECT_FALSE(d.contains("absent"));
    for (int i = 0; i < n; ++i) ASSERT_EQ(*d.find("k" + std::to_string(i)), Value(i * 10));
    for (int i = 0; i < n; i += 2) EXPECT_TRUE(d.remove("k" + std::to_string(i)));
    std::vector<std::string> expected;
    for (int i = 1; i < n; i += 2) expected.push_back("k" + std::to_string(i));
    EXPECT_EQ(d.keys(), expected);
    for (int i = 0; i < n; ++i) {
      const Value* v = d.find("k" + std::to_string(i));
      if (i % 2 == 0) {
        EXPECT_EQ(v, nullptr);
      } else {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, Value(i * 10));
      }
    }
    d["late"] = 1;  // added after the removals
    EXPECT_EQ(*d.find("late"), Value(1));
    Value::Dictionary copy = d;
    EXPECT_EQ(Value(copy), Value(d));
    EXPECT_EQ(*copy.find("late"), Value(1));
  }
}

TEST(Value, MovedFromContainersStayUsable) {
  Value list = Value::Array{1, 2};
  Value dict = Value::Dictionary{{"a", 1}};
  Value takenList = std::move(list);
  Value takenDict = std::move(dict);
  EXPECT_EQ(takenList.count(), 2u);
  EXPECT_EQ(takenDict["a"], Value(1));
  // NOLINTBEGIN(bugprone-use-after-move): a moved-from value must still be safe to read and reuse
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.description(), "(\n)");
  EXPECT_TRUE(dict["a"].isNull());
  EXPECT_EQ(Value(list), Value(Value::Array{}));
  dict.asDictionary()->set("b", 2);
  EXPECT_EQ(dict["b"], Value(2));
  // NOLINTEND(bugprone-use-after-move)
}

TEST(Value, AccessorsAnswerNothingForTheWrongType) {
  Value s("text");
  EXPECT_EQ(s.asInt64(), std::nullopt);
  EXPECT_EQ(s.asBool(), std::nullopt);
  EXPECT_EQ(s.asArray(), nullptr);
  EXPECT_EQ(s.asDictionary(), nullptr);
  EXPECT_EQ(*s.asString(), "text");
  EXPECT_TRUE(s["key"].isNull());
  EXPECT_EQ(s.objectAtIndex(0), nullptr);

  Value big(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(big.isUnsignedInteger());
  EXPECT_EQ(big.asInt64(), std::nullopt);
  EXPECT_EQ(big.asUInt64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value(-1).asUInt64(), std::nullopt);
  EXPECT_EQ(Value(3).asDouble(), 3.0);

  Value nested = Value::Dictionary{{"a", Value::Dictionary{{"b", Value::Array{1, "x"}}}}};
  EXPECT_EQ(nested["a"]["b"].objectAtIndex(1)->stringValue(), "x");
  EXPECT_TRUE(nested["a"]["missing"]["deeper"].isNull());
  EXPECT_EQ(nested.count(), 1u);
}

TEST(Value, ConversionsFollowNumberAndStringRules) {
  struct Case {
    Value value;
    bool b;
    std::int64_t i;
    double d;
  };
  const Case cases[] = {
      {Value(true), true, 1, 1.0},
      {Value(0), false, 0, 0.0},
      {Value(-2.9), true, -2, -2.9},
      {Value(1e30), true, std::numeric_limits<std::int64_t>::max(), 1e30},
      {Value("  +0042abc"), true, 42, 42.0},
      {Value("YES"), true, 0, 0.0},
      {Value("true"), true, 0, 0.0},
      {Value("no"), false, 0, 0.0},
      {Value("000"), false, 0, 0.0},
      {Value("-7.5e1"), true, -7, -75.0},
      {Value("99999999999999999999"), true, std::numeric_limits<std::int64_t>::max(), 1e20},
      {Value(Data{1}), false, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.boolValue(), c.b);
    EXPECT_EQ(c.value.integerValue(), c.i);
    EXPECT_DOUBLE_EQ(c.value.doubleValue(), c.d);
  }
  EXPECT_EQ(Value(-5).unsignedIntegerValue(), 0u);
  EXPECT_EQ(Value(7).stringValue("fallback"), "fallback");
}

TEST(Value, ScalarDescriptions) {
  struct Case {
    Value value;
    const char* text;
  };
  Data longData;
  for (int i = 0; i < 100; ++i) longData.push_back(static_cast<std::uint8_t>(i));
  const Case cases[] = {
      {Value(42), "42"},
      {Value(-3), "-3"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(0.1), "0.1"},
      {Value(3.0), "3"},
      {Value(1e20), "1e+20"},
      {Value(-2.5), "-2.5"},
      {Value("plain text"), "plain text"},
      {Value(Data{'a', 'b', 'c'}), "{length = 3, bytes = 0x616263}"},
      {Value(Data{}), "{length = 0, bytes = 0x}"},
      {Value(Data(24, 0xff)),
       "{length = 24, bytes = 0xffffffffffffffffffffffffffffffffffffffffffffffff}"},
      {Value(longData),
       "{length = 100, bytes = 0x00010203 04050607 08090a0b 0c0d0e0f ... 5c5d5e5f 60616263 }"},
      {Value(Date::dateWithTimeIntervalSinceReferenceDate(0)), "2001-01-01 00:00:00 +0000"},
      {Value(), "<null>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(Value, CollectionDescriptionsIndentAndQuote) {
  Value v = Value::Dictionary{
      {"name", "Orvane"},
      {"with space", "two words"},
      {"empty", ""},
      {"quote", "say \"hi\"\\\n"},
      {"accent", "caf\xC3\xA9"},
      {"dotted", "com.orvane.x"},
      {"when", Date::dateWithTimeIntervalSince1970(0)},
      {"bytes", Data{1, 2}},
      {"nested", Value::Dictionary{{"n", 1}}},
      {"list", Value::Array{1, Value::Array{}, Value::Array{true}}},
  };
  EXPECT_EQ(v.description(),
            "{\n"
            "    name = Orvane;\n"
            "    \"with space\" = \"two words\";\n"
            "    empty = \"\";\n"
            "    quote = \"say \\\"hi\\\"\\\\\\n\";\n"
            "    accent = \"caf\\U00e9\";\n"
            "    dotted = \"com.orvane.x\";\n"
            "    when = \"1970-01-01 00:00:00 +0000\";\n"
            "    bytes = {length = 2, bytes = 0x0102};\n"
            "    nested =     {\n"
            "        n = 1;\n"
            "    };\n"
            "    list =     (\n"
            "        1,\n"
            "                (\n"
            "        ),\n"
            "                (\n"
            "            1\n"
            "        )\n"
            "    );\n"
            "}");
  EXPECT_EQ(Value(Value::Array{}).description(), "(\n)");
  EXPECT_EQ(Value(Value::Dictionary{}).description(), "{\n}");
}

TEST(Value, ObjectsDescribeAndCompareThroughTheirClass) {
  auto a = std::make_shared<Error>("d", 1);
  auto b = std::make_shared<Error>("d", 1);
  EXPECT_EQ(Value(a), Value(b));
  EXPECT_NE(Value(a), Value(std::make_shared<Error>("d", 2)));
  EXPECT_EQ(Value(a).asObject<Error>()->code(), 1);
  EXPECT_EQ(Value(ObjectPtr()).type(), Value::Type::Null);
  EXPECT_EQ(Value(Value::Array{Value(a)}).description(),
            "(\n    Error Domain=d Code=1 \"(null)\"\n)");
}

}  // namespace
}  // namespace platform::foundation
