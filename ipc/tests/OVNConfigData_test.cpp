/*
 * Checks the envelope that carries one optional property-list value as archived bytes. Values are
 * wrapped with initWithPayload and read back with payload(), and content that is not a property
 * list reads as nil. The last tests code the envelope itself, first in a normal round trip and
 * then from hand-made archives whose fields are absent or of the wrong type.
 */
#include "ipc/OVNConfigData.h"

#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

namespace {

using platform::foundation::Data;
using platform::foundation::Date;
using platform::foundation::Value;

// A coded class of the system that is not a property-list class.
class ForeignThing : public platform::foundation::Coded<ForeignThing> {
 public:
  static constexpr const char* kClassName = "ConfigDataTestForeignThing";
  void encodeWithCoder(platform::foundation::Coder& c) const override { c.encodeInt64(7, "n"); }
  static std::shared_ptr<ForeignThing> initWithCoder(platform::foundation::Decoder&) {
    return std::make_shared<ForeignThing>();
  }
};

// An archive as the keyed archiver writes it, with `object` as the root's fields.
Data archiveOfEnvelope(Value::Dictionary fields) {
  // The class name sits among the fields, so a case's dictionary need not supply it and the
  // decoder knows to build an envelope.
  fields.set("$class", "OVNConfigData");
  Value top(Value::Dictionary{{"root", Value(std::move(fields))}});
  Value archive(
      Value::Dictionary{{"$archiver", "OrvaneKeyedArchive"}, {"$version", 1}, {"$top", top}});
  return *archive.toBinaryPlist();
}

TEST(OVNConfigDataTest, PropertyListValuesReadBackEqual) {
  const std::vector<std::optional<Value>> values = {
      Value("registered"),
      Value(true),
      Value(2.5),
      Value(std::int64_t{-42}),
      Value(
          Value::Dictionary{{"relays", Value(Value::Array{"a", "b"})}, {"empty", Value::Array{}}}),
      Value(Data{0, 1, 2, 255}),
      Value(Date::dateWithTimeIntervalSinceReferenceDate(1000.0)),
      std::nullopt,
  };
  for (const auto& v : values) {
    auto envelope = OVNConfigData::initWithPayload(v);
    // Holds for the nil case as well. rawPayload() therefore tells an envelope wrapped around nil
    // from one decoded without data, though payload() is nil for both.
    ASSERT_TRUE(envelope->rawPayload().has_value());
    EXPECT_EQ(envelope->payload(), v) << (v ? v->description() : "nil");
    // Each read decodes afresh and gives the same value again.
    EXPECT_EQ(envelope->payload(), envelope->payload());
  }
}

TEST(OVNConfigDataTest, ValuesThatAreNotPropertyListsReadAsNil) {
  EXPECT_EQ(OVNConfigData::initWithPayload(Value(std::make_shared<ForeignThing>()))->payload(),
            std::nullopt);
  // A foreign object one level down must spoil the whole array, not just drop out of it.
  EXPECT_EQ(
      OVNConfigData::initWithPayload(Value(Value::Array{Value(std::make_shared<ForeignThing>())}))
          ->payload(),
      std::nullopt);

  OVNConfigData garbage;
  garbage.setRawPayload(Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'});
  EXPECT_EQ(garbage.payload(), std::nullopt);
  EXPECT_EQ(OVNConfigData().payload(), std::nullopt);
}

TEST(OVNConfigDataTest, CodedEnvelopeKeepsItsArchiveByteForByte) {
  auto envelope = OVNConfigData::initWithPayload(Value(Value::Dictionary{{"k", 1}}));
  auto bytes = platform::foundation::archivedDataWithRootObject(Value(envelope));
  ASSERT_TRUE(bytes);
  auto back = platform::foundation::unarchivedObjectOfClass<OVNConfigData>(*bytes);
  ASSERT_TRUE(back);
  // Compares the archive bytes and not just the value, so coding the envelope must not encode its
  // payload anew.
  EXPECT_EQ(back->rawPayload(), envelope->rawPayload());
  EXPECT_EQ(back->payload(), Value(Value::Dictionary{{"k", 1}}));
}

TEST(OVNConfigDataTest, CodedEnvelopeWithoutDataUnderRawPayloadHasNoArchive) {
  const std::vector<Value::Dictionary> cases = {
      {},
      {{"Raw Payload", "a string"}},
      {{"Raw Payload", 12}},
  };
  for (const auto& fields : cases) {
    auto back =
        platform::foundation::unarchivedObjectOfClass<OVNConfigData>(archiveOfEnvelope(fields));
    // A wrong type under the key is no decoding error: the envelope still comes back, only without
    // its archive.
    ASSERT_TRUE(back) << Value(fields).description();
    EXPECT_EQ(back->rawPayload(), std::nullopt);
    EXPECT_EQ(back->payload(), std::nullopt);
  }
}

}  // namespace
