/*
 * Checks two wrappers that replace unusable JSON values with a default: false for DefaultFalse,
 * nothing for DefaultNil. Record reads and writes one of each by key, so the tests can go from
 * text to wrapper and back. Reading takes a bare value as well as the object with "wrappedValue"
 * that writing produces. The tolerance has limits, which the last tests mark: a keyed read from
 * something that is no object throws, and so does writing a value that JSON cannot hold.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "foundation/OrvaneKit/DefaultFalse.h"
#include "foundation/OrvaneKit/DefaultNil.h"

using namespace OrvaneKit;

namespace {

// A record with one field of each wrapper, read and written as a record's coder would.
struct Record {
  DefaultFalse flag;
  DefaultNil<int> count;

  static Record decode(const Value& json) {
    // The wrappers get the whole object and the key, so a missing key is theirs to turn into the
    // default.
    return Record{DefaultFalse::decode(json, "flag"), DefaultNil<int>::decode(json, "count")};
  }
  Value encode() const {
    return Value(Value::Dictionary{{"flag", flag.encode()}, {"count", count.encode()}});
  }
};

}  // namespace

TEST(DefaultFalse, ReadsFalseForMissingNullOrMistypedValues) {
  // Only a JSON true gives true: 1 and "yes" are not converted, and an object without
  // "wrappedValue" counts as mistyped.
  struct Case {
    const char* json;
    bool expected;
  } cases[] = {
      {R"({})", false},
      {R"({"flag": null})", false},
      {R"({"flag": "yes"})", false},
      {R"({"flag": 1})", false},
      {R"({"flag": [true]})", false},
      {R"({"flag": {"other": true}})", false},
      {R"({"flag": true})", true},
      {R"({"flag": false})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Record::decode(parseJSON(c.json)).flag.wrappedValue, c.expected) << c.json;
}

TEST(DefaultNil, ReadsNothingForMissingNullOrMistypedValues) {
  // A real is accepted only when it is whole, so 5.0 gives 5 and 5.5 gives nothing. 4294967296 is
  // 2^32, which does not fit a 32-bit int.
  struct Case {
    const char* json;
    std::optional<int> expected;
  } cases[] = {
      {R"({"count": 5})", 5},
      {R"({"count": 5.0})", 5},
      {R"({"count": "5"})", std::nullopt},
      {R"({"count": 5.5})", std::nullopt},
      {R"({"count": true})", std::nullopt},
      {R"({"count": 4294967296})", std::nullopt},
      {R"({"count": null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Record::decode(parseJSON(c.json)).count.wrappedValue, c.expected) << c.json;
}

TEST(DecodeWrappers, WriteTheWrappedValueForm) {
  EXPECT_EQ(encodeJSON(Record{true, 5}.encode()),
            R"({"count":{"wrappedValue":5},"flag":{"wrappedValue":true}})");
  // An absent value is written as an object without the "wrappedValue" key, not as null.
  EXPECT_EQ(encodeJSON(Record{false, std::nullopt}.encode()),
            R"({"count":{},"flag":{"wrappedValue":false}})");
}

TEST(DecodeWrappers, ReadBackWhatTheyWrite) {
  // The count 0 is included because it must stay distinct from an absent count.
  for (bool flag : {false, true})
    for (std::optional<int> count :
         {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{-7}}) {
      Record written{flag, count};
      Record read = Record::decode(parseJSON(encodeJSON(written.encode())));
      EXPECT_EQ(read.flag, written.flag);
      EXPECT_EQ(read.count, written.count);
    }

  // A wrapped type that is itself an object: the written form still reads back as itself.
  using Map = std::map<std::string, int>;
  // An absent map, an empty map and a map that has its own "wrappedValue" key must stay three
  // different values, so reading may unwrap only one level.
  for (std::optional<Map> value : {std::optional<Map>{}, std::optional<Map>{Map{}},
                                   std::optional<Map>{Map{{"wrappedValue", 1}}}}) {
    DefaultNil<Map> written(value);
    EXPECT_EQ(DefaultNil<Map>::decode(written.encode()), written);
  }
}

TEST(DecodeWrappers, SingleValuesFollowTheSingleValueRule) {
  // An element that does not fit becomes the default in its own place, so the list keeps its
  // length and the later elements their positions.
  auto flags =
      coding::decodeValue<std::vector<DefaultFalse>>(parseJSON(R"([true, null, "true", false])"));
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags[0].wrappedValue, true);
  EXPECT_EQ(flags[1].wrappedValue, false);
  EXPECT_EQ(flags[2].wrappedValue, false);

  auto names =
      coding::decodeValue<std::vector<DefaultNil<std::string>>>(parseJSON(R"(["a", null, 3])"));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].wrappedValue, "a");
  EXPECT_EQ(names[1].wrappedValue, std::nullopt);
  EXPECT_EQ(names[2].wrappedValue, std::nullopt);

  EXPECT_EQ(DefaultFalse::decode(Value(true)).wrappedValue, true);
  EXPECT_EQ(DefaultNil<double>::decode(Value(2.5)).wrappedValue, 2.5);
}

TEST(DecodeWrappers, AKeyedReadOfSomethingThatIsNoObjectIsTheDecodersError) {
  // The default covers the value under the key, not the container: an array or a string has no
  // keys to look up.
  EXPECT_THROW(DefaultFalse::decode(Value(Value::Array{}), "flag"), DecodingError);
  EXPECT_THROW(DefaultNil<int>::decode(Value("text"), "count"), DecodingError);
}

TEST(DecodeWrappers, JSONHasNoFormForDataDatesOrObjects) {
  namespace pf = platform::foundation;
  // The third value holds its data inside an array inside a dictionary, so a check of the
  // outermost value alone would miss it.
  for (const Value& value :
       {Value(pf::Data{1, 2}), Value(pf::Date::dateWithTimeIntervalSinceReferenceDate(0)),
        Value(Value::Dictionary{{"nested", Value(Value::Array{Value(pf::Data{})})}})})
    EXPECT_THROW(encodeJSON(value), EncodingError) << value.description();
  // What JSON does have reads back as the same value, integers and reals kept apart.
  const Value mixed(Value::Dictionary{
      {"a", Value(Value::Array{Value(1), Value(1.0), Value(true), Value(nullptr), Value("x/y")})},
      {"big", Value(std::uint64_t{18446744073709551615u})}});
  // 1.0 keeps its fraction in the text; written as 1 it would read back as an integer and fail the
  // comparison below. 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range.
  EXPECT_EQ(encodeJSON(mixed), R"({"a":[1,1.0,true,null,"x\/y"],"big":18446744073709551615})");
  EXPECT_EQ(parseJSON(encodeJSON(mixed)), mixed);
}
