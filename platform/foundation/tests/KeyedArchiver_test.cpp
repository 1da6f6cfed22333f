/*
 * Checks archiving of values and objects into a binary property list and strict reading back. An
 * object writes its fields to a Coder under string keys, and its class rebuilds it from a Decoder
 * through initWithCoder, which may refuse by answering null. The reader names the classes it
 * accepts, and a class outside that set, a wrong type or a refusal makes the whole result nil. The
 * test classes cover plain fields, inheritance and file descriptors, which travel beside the bytes
 * as attachments. Crafted archives then probe what the encoder would not produce itself.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "platform/foundation/PropertyList.h"

namespace platform::foundation {
namespace {

// A record with scalar fields, texts, a nested object and collections of objects.
class Record : public Coded<Record> {
 public:
  // This name is what an archive stores under "$class", as the crafted archives below show, so it
  // has to match them.
  static constexpr const char* kClassName = "TestRecord";

  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::shared_ptr<Record> child;
  Value::Array children;     // of Records
  Value::Dictionary byName;  // of Records

  // The keys must agree with those in decode(). The last field is named "$class" on purpose: it
  // collides with the archive's own class marker, so the coder has to store it escaped, as
  // "$$class".
  void encodeWithCoder(Coder& coder) const override {
    coder.encodeObject(Value(name), "name");
    coder.encodeInt64(count, "count");
    coder.encodeBool(flag, "flag");
    coder.encodeDouble(ratio, "ratio");
    Value::Array t(tags.begin(), tags.end());
    coder.encodeObject(Value(t), "tags");
    coder.encodeObject(child, "child");
    coder.encodeObject(Value(children), "children");
    coder.encodeObject(Value(byName), "byName");
    coder.encodeObject(Value("escaped"), "$class");
  }

  static std::shared_ptr<Record> initWithCoder(Decoder& decoder) {
    auto r = std::make_shared<Record>();
    if (!decode(decoder, *r)) return nullptr;
    return r;
  }

  // dynamic_cast alone would let a SubRecord pass as a Record; comparing the class names rules
  // that out. Objects held in values are compared by content, since a decoded tree equals its
  // source although its objects are new.
  bool isEqual(const Object& other) const override {
    auto o = dynamic_cast<const Record*>(&other);
    return o && o->className() == className() && o->name == name && o->count == count &&
           o->flag == flag && o->ratio == ratio && o->tags == tags &&
           Value(o->child) == Value(child) && o->children == children && o->byName == byName;
  }

 protected:
  // Fills the part of the object that belongs to Record, and is shared with SubRecord, which
  // passes its own instance. Missing fields fall back to defaults, while a value of the wrong type
  // marks the decoder as failed, so one look at that flag at the end covers the reads before it.
  static bool decode(Decoder& decoder, Record& r) {
    r.name = decoder.decodeString("name").value_or("");
    r.count = decoder.decodeInt64ForKey("count");
    r.flag = decoder.decodeBoolForKey("flag");
    r.ratio = decoder.decodeDoubleForKey("ratio");
    if (auto t = decoder.decodeObjectOfClasses({NSArrayClass, NSStringClass}, "tags")) {
      for (const Value& v : *t->asArray()) r.tags.push_back(v.stringValue());
    }
    // The last argument accepts subclasses; tree() stores a SubRecord here, which would otherwise
    // be refused.
    r.child = decoder.decodeObjectOfClass<Record>("child", true);
    AllowedClasses objects;
    // Arrays and dictionaries are listed beside the records because the set applies to the
    // container as well as to its elements.
    objects.add(NSArrayClass).add(NSDictionaryClass).addWithSubclasses<Record>();
    if (auto c = decoder.decodeObjectOfClasses(objects, "children")) r.children = *c->asArray();
    if (auto b = decoder.decodeObjectOfClasses(objects, "byName")) r.byName = *b->asDictionary();
    // Proves that the escaped field came back as data and was not confused with the class marker.
    // An archive lacking it is refused.
    if (decoder.decodeString("$class") != "escaped") return false;
    return !decoder.failed();
  }
};

class SubRecord final : public Coded<SubRecord, Record> {
 public:
  static constexpr const char* kClassName = "TestSubRecord";
  std::string extra;

  // Base and subclass write into the same coder, so the keys added here must differ from those of
  // Record.
  void encodeWithCoder(Coder& coder) const override {
    Record::encodeWithCoder(coder);
    coder.encodeObject(Value(extra), "extra");
  }
  // Creates the subclass instance first and lets the inherited decode() fill its base part; a
  // refusal there ends the decoding before the extra field is read.
  static std::shared_ptr<SubRecord> initWithCoder(Decoder& decoder) {
    auto r = std::make_shared<SubRecord>();
    if (!decode(decoder, *r)) return nullptr;
    r->extra = decoder.decodeString("extra").value_or("");
    return r;
  }
  bool isEqual(const Object& other) const override {
    auto o = dynamic_cast<const SubRecord*>(&other);
    return o && Record::isEqual(other) && o->extra == extra;
  }
};

// Carries an open descriptor, as a listener endpoint does.
class Pipe final : public Coded<Pipe> {
 public:
  static constexpr const char* kClassName = "TestPipe";
  explicit Pipe(FileDescriptor fd = FileDescriptor()) : fd(std::move(fd)) {}
  FileDescriptor fd;

  // The archive bytes hold only the index of the descriptor in the attachment list. The coder
  // receives a duplicate, so the object keeps its own descriptor and both can be closed
  // independently.
  void encodeWithCoder(Coder& coder) const override {
    coder.encodeInt64(
        static_cast<std::int64_t>(coder.addAttachment(FileDescriptor(::dup(fd.get())))), "fd");
  }
  static std::shared_ptr<Pipe> initWithCoder(Decoder& decoder) {
    // An absent integer reads as 0, which is also a valid index, so presence must be checked first
    // or an item without the field would claim the first attachment.
    if (!decoder.containsValueForKey("fd")) return nullptr;
    FileDescriptor fd =
        decoder.takeAttachment(static_cast<std::size_t>(decoder.decodeInt64ForKey("fd")));
    // The attachment is moved out of the decoder, so a missing index, or one already taken, gives
    // an empty descriptor and the object is refused.
    if (!fd) return nullptr;
    return std::make_shared<Pipe>(std::move(fd));
  }
};

// Builds a tree that covers quotes and non-ASCII text, a negative number, and a subclass instance
// held both where a Record pointer is expected and in an array.
std::shared_ptr<Record> tree() {
  auto leaf = std::make_shared<Record>();
  leaf->name = "leaf";
  auto sub = std::make_shared<SubRecord>();
  sub->name = "sub";
  sub->extra = "more";
  auto root = std::make_shared<Record>();
  root->name = "root \"quoted\" caf\xC3\xA9";
  root->count = -42;
  root->flag = true;
  root->ratio = 0.25;
  root->tags = {"a", "b"};
  root->child = sub;
  root->children = {Value(leaf), Value(sub)};
  root->byName = {{"leaf", Value(leaf)}};
  return root;
}

TEST(KeyedArchiver, PropertyListValuesArchiveAsThemselves) {
  const Value values[] = {
      Value("text"),
      Value(7),
      Value(-1.5),
      Value(true),
      Value(Data{1, 2, 3}),
      Value(Date::dateWithTimeIntervalSince1970(1700000000.5)),
      Value(Value::Array{1, "x", Value::Array{}}),
      Value(Value::Dictionary{{"a", Value::Array{Value::Dictionary{{"b", false}}}}, {"$x", 1}}),
  };
  AllowedClasses plist = AllowedClasses::propertyListClasses();
  for (const Value& v : values) {
    SCOPED_TRACE(v.description());
    std::optional<Data> archive = archivedDataWithRootObject(v);
    ASSERT_TRUE(archive);
    // The "$x" key in the last value shows that keys starting with a dollar sign survive in plain
    // dictionaries too.
    EXPECT_EQ(unarchivedObjectOfClasses(plist, *archive), v);
    // The wire form is a binary property list: the archiver's name, its version and the top.
    EXPECT_TRUE(std::equal(archive->begin(), archive->begin() + 8, "bplist00"));
    std::optional<Value> whole = Value::fromPlist(*archive);
    ASSERT_TRUE(whole && whole->isDictionary());
    EXPECT_EQ(whole->asDictionary()->keys(),
              (std::vector<std::string>{"$archiver", "$version", "$top"}));
    EXPECT_EQ((*whole)["$archiver"], Value("OrvaneKeyedArchive"));
  }
  // nil archives and reads back as nil, without error.
  Error error("unset", 0);
  std::optional<Data> nilArchive = archivedDataWithRootObject(std::nullopt);
  ASSERT_TRUE(nilArchive);
  // A nil result alone does not tell an archived nil from a failure. The error does: it still has
  // the domain it was given, so nothing was reported.
  EXPECT_FALSE(unarchivedObjectOfClasses(plist, *nilArchive, &error));
  EXPECT_EQ(error.domain(), "unset");
  // The null object needs NSNull in the set.
  std::optional<Data> nullArchive = archivedDataWithRootObject(Value());
  EXPECT_FALSE(unarchivedObjectOfClasses(plist, *nullArchive));
  // An archived null object is a value of its own class, distinct from nil, and reads back only if
  // that class is allowed.
  EXPECT_EQ(unarchivedObjectOfClasses(AllowedClasses{NSNullClass}, *nullArchive), Value());
}

TEST(KeyedArchiver, NestedObjectsRoundTrip) {
  auto root = tree();
  std::optional<Data> archive = archivedDataWithRootObject(Value(root));
  ASSERT_TRUE(archive);
  Error error(NSCocoaErrorDomain, 0);
  std::shared_ptr<Record> back = unarchivedObjectOfClass<Record>(*archive, &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_TRUE(back->isEqual(*root));
  // The child was stored through a Record pointer, yet its actual class must come back.
  auto sub = std::dynamic_pointer_cast<SubRecord>(back->child);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->extra, "more");
  EXPECT_EQ(back->children[0].asObject<Record>()->name, "leaf");
}

TEST(KeyedArchiver, RefusesClassesOutsideTheAllowedSet) {
  auto record = std::make_shared<Record>();
  std::optional<Data> archive = archivedDataWithRootObject(Value(record));
  Error error(NSCocoaErrorDomain, 0);
  EXPECT_FALSE(unarchivedObjectOfClasses(AllowedClasses::propertyListClasses(), *archive, &error));
  EXPECT_EQ(error.code(), NSCoderReadCorruptError);

  // A plain value of a class not asked for.
  EXPECT_FALSE(
      unarchivedObjectOfClasses({NSDataClass}, *archivedDataWithRootObject(Value("text"))));
  // An element of an allowed collection must be allowed too.
  Value list = Value::Array{"ok", Value(record)};
  EXPECT_FALSE(unarchivedObjectOfClasses(AllowedClasses::propertyListClasses(),
                                         *archivedDataWithRootObject(list)));
  Value dict = Value::Dictionary{{"k", Value(record)}};
  EXPECT_FALSE(unarchivedObjectOfClasses(AllowedClasses::propertyListClasses(),
                                         *archivedDataWithRootObject(dict)));
  AllowedClasses withRecord = AllowedClasses::propertyListClasses();
  withRecord.add<Record>();
  // The list refused above passes once Record is added, so the refusal was due to the class alone.
  EXPECT_TRUE(unarchivedObjectOfClasses(withRecord, *archivedDataWithRootObject(list)));
}

TEST(KeyedArchiver, AcceptsASubclassOnlyWhereAsked) {
  auto sub = std::make_shared<SubRecord>();
  sub->extra = "x";
  std::optional<Data> archive = archivedDataWithRootObject(Value(sub));
  // The allowed class is matched exactly by default; the final true in the next call widens it to
  // subclasses.
  EXPECT_FALSE(unarchivedObjectOfClass<Record>(*archive));
  std::shared_ptr<Record> asked = unarchivedObjectOfClass<Record>(*archive, nullptr, {}, true);
  ASSERT_TRUE(asked);
  EXPECT_EQ(std::dynamic_pointer_cast<SubRecord>(asked)->extra, "x");
  EXPECT_TRUE(unarchivedObjectOfClass<SubRecord>(*archive));
  // A base-class instance is not a subclass instance.
  EXPECT_FALSE(unarchivedObjectOfClass<SubRecord>(
      *archivedDataWithRootObject(Value(std::make_shared<Record>()))));
}

// Replaces what is stored under "$top" / "root" with crafted contents.
Data craft(const Value& root) {
  // The outer keys are those of a genuine archive, so that reading gets past them and the test
  // reaches the crafted root.
  Value archive = Value::Dictionary{{"$archiver", "OrvaneKeyedArchive"},
                                    {"$version", 1},
                                    {"$top", Value::Dictionary{{"root", root}}}};
  return *archive.toBinaryPlist();
}

TEST(KeyedArchiver, AnswersNilForBrokenArchives) {
  Data good = *archivedDataWithRootObject(Value(tree()));
  // Every truncation and a field of randomly flipped bytes: nil or a value, never a crash.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Each proper prefix, from zero bytes to all but the last one, must give nil.
    EXPECT_FALSE(unarchivedObjectOfClass<Record>(
        Data(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))));
  }
  // The fixed seed makes each run change the same bytes. The result is ignored because a changed
  // byte, for example inside a text, can still leave a readable archive.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    Data mutated = good;
    for (int k = 0; k < 4; ++k)
      mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
    (void)unarchivedObjectOfClass<Record>(mutated);
  }

  // The escaped "$$class" field is supplied so that the count of the wrong type is what gets this
  // record refused.
  Value::Dictionary wrongType = {
      {"$class", "TestRecord"}, {"count", "not a number"}, {"$$class", "escaped"}};
  Value::Dictionary missingClass = {{"count", 1}};
  const std::vector<std::pair<const char*, Data>> bad = {
      {"garbage", Data{'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
      {"plist but not an archive", *Value(Value::Dictionary{{"root", 1}}).toBinaryPlist()},
      {"other archiver",
       *Value(Value::Dictionary{
                  {"$archiver", "NSKeyedArchiver"}, {"$version", 1}, {"$top", Value::Dictionary{}}})
            .toXMLPlist()},
      {"unknown class", craft(Value::Dictionary{{"$class", "NoSuchClass"}})},
      {"field of the wrong type", craft(wrongType)},
      {"item without class", craft(missingClass)},
      {"object that refuses its fields", craft(Value::Dictionary{{"$class", "TestRecord"}})},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    Error error(NSCocoaErrorDomain, 0);
    AllowedClasses allowed = AllowedClasses::propertyListClasses();
    // Allowing "NoSuchClass" by name gets it past the set, so the refusal has to come from there
    // being no such class to create.
    allowed.add<Record>().add("NoSuchClass");
    EXPECT_FALSE(unarchivedObjectOfClasses(allowed, bytes, &error));
    EXPECT_EQ(error.code(), NSCoderReadCorruptError);
  }
}

TEST(KeyedArchiver, RefusesTooDeepNestingOnBothSides) {
  Value deep = Value::Array{};
  // Wrapping the empty array 300 times gives 301 levels. Archiving them succeeds, while reading
  // them back is refused.
  for (int i = 0; i < 300; ++i) deep = Value::Array{deep};
  std::optional<Data> archive = archivedDataWithRootObject(deep);
  ASSERT_TRUE(archive);
  EXPECT_FALSE(unarchivedObjectOfClasses(AllowedClasses::propertyListClasses(), *archive));

  // An object that contains itself cannot be archived.
  auto loop = std::make_shared<Record>();
  // Encoding this record would descend into itself without end, so the archiver has to stop and
  // report an invalid value.
  loop->child = loop;
  Error error(NSCocoaErrorDomain, 0);
  EXPECT_FALSE(archivedDataWithRootObject(Value(loop), &error));
  EXPECT_EQ(error.code(), NSCoderInvalidValueError);
  // The record owns itself through the shared pointer; the cycle must be broken or it would not be
  // freed.
  loop->child.reset();
}

TEST(KeyedArchiver, CarriesDescriptorsAsAttachments) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both ends get an owner at once, so they are closed even if an assertion ends the test early.
  FileDescriptor readEnd(fds[0]);
  auto pipeObject = std::make_shared<Pipe>(FileDescriptor(fds[1]));
  std::vector<FileDescriptor> attachments;
  std::optional<Data> archive =
      archivedDataWithRootObject(Value(Value::Array{Value(pipeObject)}), nullptr, &attachments);
  ASSERT_TRUE(archive);
  ASSERT_EQ(attachments.size(), 1u);
  pipeObject.reset();  // only the attachment keeps the write end open now

  AllowedClasses allowed{NSArrayClass};
  allowed.add<Pipe>();
  // The attachments are handed over by move; the descriptor then belongs to the decoded object.
  std::optional<Value> back =
      unarchivedObjectOfClasses(allowed, *archive, nullptr, std::move(attachments));
  ASSERT_TRUE(back);
  auto decoded = back->objectAtIndex(0)->asObject<Pipe>();
  ASSERT_TRUE(decoded && decoded->fd);
  // A byte written through the decoded descriptor and read at the original other end proves that
  // it is the same pipe, not just a valid number.
  ASSERT_EQ(::write(decoded->fd.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(readEnd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  // Without the descriptors, or with one index used twice, the archive is refused.
  EXPECT_FALSE(unarchivedObjectOfClasses(allowed, *archive));
  // Both items claim index 0. The first takes the only descriptor, so the second finds none and
  // the whole array is refused.
  Value twice = Value::Array{Value::Dictionary{{"$class", "TestPipe"}, {"fd", 0}},
                             Value::Dictionary{{"$class", "TestPipe"}, {"fd", 0}}};
  std::vector<FileDescriptor> one;
  // A duplicate is attached so that the original read end keeps its own descriptor.
  one.emplace_back(::dup(readEnd.get()));
  EXPECT_FALSE(unarchivedObjectOfClasses(allowed, craft(twice), nullptr, std::move(one)));
}

TEST(KeyedArchiver, DecoderReadsScalarsAndReportsWrongTypes) {
  Coder coder;
  coder.encodeBool(true, "b");
  coder.encodeInt64(-5, "i");
  coder.encodeInt32(7, "i32");
  coder.encodeDouble(2.5, "d");
  coder.encodeObject(Value("s"), "s");
  // 2^40 does not fit in 32 bits, which the failing read further down depends on.
  coder.encodeInt64(std::int64_t{1} << 40, "big");
  std::optional<Decoder> decoder = Decoder::forReadingFromData(*coder.encodedData());
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(decoder->decodeBoolForKey("b"));
  EXPECT_EQ(decoder->decodeInt64ForKey("i"), -5);
  EXPECT_EQ(decoder->decodeInt32ForKey("i32"), 7);
  EXPECT_EQ(decoder->decodeDoubleForKey("d"), 2.5);
  EXPECT_EQ(decoder->decodeString("s"), "s");
  // An absent key gives a default or nothing and does not count as a failure.
  EXPECT_EQ(decoder->decodeInt64ForKey("absent"), 0);
  EXPECT_FALSE(decoder->decodeString("absent"));
  EXPECT_FALSE(decoder->failed());
  // A number out of range is answered with 0 and marks the decoder as failed, instead of being cut
  // down to its low bits.
  EXPECT_EQ(decoder->decodeInt32ForKey("big"), 0);
  EXPECT_TRUE(decoder->failed());

  // Failure stays with a decoder, so the next case needs a new one. Asking for data where a string
  // is stored fails it, and then even the string that was readable before is withheld.
  std::optional<Decoder> second = Decoder::forReadingFromData(*coder.encodedData());
  EXPECT_FALSE(second->decodeData("s"));
  EXPECT_TRUE(second->failed());
  // Once failed, later reads answer nothing.
  EXPECT_FALSE(second->decodeString("s"));
}

}  // namespace
}  // namespace platform::foundation
