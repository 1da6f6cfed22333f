#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/Object.h"
#include "platform/testing/TempRootTest.h"

extern char** environ;

namespace platform::foundation {
namespace {

class PropertyListTest : public testing::TempRootTest {
 protected:
  std::string file(const char* name) { return (tempRoot().root() / name).string(); }
};

// Runs a program with arguments (no shell) and answers its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Value sample() {
  return Value::Dictionary{
      {"string", "caf\xC3\xA9 & <tags>"},
      {"empty", ""},
      {"int", 42},
      {"negative", -9000000000LL},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"real", 0.1},
      {"yes", true},
      {"no", false},
      {"data", Data{0, 1, 2, 255}},
      {"date", Date::dateWithTimeIntervalSinceReferenceDate(700000000)},
      {"before2001", Date::dateWithTimeIntervalSinceReferenceDate(-100)},
      {"array", Value::Array{1, "two", Value::Array{}, Value::Dictionary{}}},
      {"nested", Value::Dictionary{{"z", 1}, {"a", Value::Dictionary{{"deep", "x"}}}}},
  };
}

TEST_F(PropertyListTest, BothFormatsRoundTripEveryTypeInOrder) {
  for (PropertyListFormat format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    Error error(NSCocoaErrorDomain, 0);
    std::optional<Data> bytes =
        PropertyListSerialization::dataWithPropertyList(sample(), format, &error);
    ASSERT_TRUE(bytes) << error.description();
    PropertyListFormat detected{};
    std::optional<Value> back =
        PropertyListSerialization::propertyListWithData(*bytes, &detected, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_EQ(detected, format);
    EXPECT_EQ(*back, sample());
    EXPECT_EQ(back->asDictionary()->keys(), sample().asDictionary()->keys());
    EXPECT_EQ((*back)["nested"].asDictionary()->keys(), (std::vector<std::string>{"z", "a"}));
  }
}

TEST_F(PropertyListTest, BinaryKeepsSubsecondDates) {
  Value date = Date::dateWithTimeIntervalSince1970(1700000000.123456);
  std::optional<Value> back = Value::fromPlist(*Value(Value::Array{date}).toBinaryPlist());
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->objectAtIndex(0)->asDate()->timeIntervalSince1970(), 1700000000.123456, 1e-6);
}

TEST_F(PropertyListTest, FilesInteroperateWithPlistutil) {
  // Ours (binary) -> plistutil -> XML -> ours.
  ASSERT_TRUE(writePropertyListFile(sample(), file("ours.bin"), PropertyListFormat::Binary));
  ASSERT_EQ(run({"plistutil", "-i", file("ours.bin"), "-o", file("theirs.xml"), "-f", "xml"}), 0);
  PropertyListFormat format{};
  std::optional<Value> fromXml = readPropertyListFile(file("theirs.xml"), nullptr, &format);
  ASSERT_TRUE(fromXml);
  EXPECT_EQ(format, PropertyListFormat::XML);
  EXPECT_EQ(*fromXml, sample());

  // Ours (XML) -> plistutil -> binary -> ours.
  ASSERT_TRUE(writePropertyListFile(sample(), file("ours.xml"), PropertyListFormat::XML));
  ASSERT_EQ(run({"plistutil", "-i", file("ours.xml"), "-o", file("theirs.bin"), "-f", "bin"}), 0);
  std::optional<Value> fromBin = readPropertyListFile(file("theirs.bin"), nullptr, &format);
  ASSERT_TRUE(fromBin);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  EXPECT_EQ(*fromBin, sample());
}

TEST_F(PropertyListTest, ReadsHandWrittenXml) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <!-- a comment with <array> in it -->\n"
      "  <key>ProductVersion</key><string>13.4.1</string>\n"
      "  <key>Flags</key><array><true/><false/><integer>-3</integer><real>2.5</real></array>\n"
      "  <key>Blob</key><data>AAEC</data>\n"
      "  <key>When</key><date>2001-01-01T00:00:10Z</date>\n"
      "</dict></plist>\n";
  std::optional<Value> v = Value::fromPlist(Data(xml.begin(), xml.end()));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["ProductVersion"], Value("13.4.1"));
  EXPECT_EQ((*v)["Flags"], Value(Value::Array{true, false, -3, 2.5}));
  EXPECT_EQ((*v)["Blob"], Value(Data{0, 1, 2}));
  EXPECT_EQ((*v)["When"], Value(Date::dateWithTimeIntervalSinceReferenceDate(10)));
}

std::string deepXml(std::size_t levels) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < levels; ++i) s += "<array>";
  for (std::size_t i = 0; i < levels; ++i) s += "</array>";
  return s + "</plist>";
}

// A binary property list of nested one-element arrays.
Data deepBinary(std::uint32_t levels) {
  Data d{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint32_t> offsets;
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
  };
  for (std::uint32_t i = 0; i + 1 < levels; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(d.size()));
    d.push_back(0xA1);
    be32(i + 1);
  }
  offsets.push_back(static_cast<std::uint32_t>(d.size()));
  d.push_back(0xA0);
  auto table = static_cast<std::uint32_t>(d.size());
  for (auto o : offsets) be32(o);
  d.insert(d.end(), 6, 0);
  d.push_back(4);
  d.push_back(4);
  for (std::uint64_t v : {std::uint64_t{levels}, std::uint64_t{0}, std::uint64_t{table}}) {
    for (int s = 56; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
  }
  return d;
}

TEST_F(PropertyListTest, RefusesCorruptAndTooDeeplyNestedInput) {
  Data binary = *sample().toBinaryPlist();
  std::string xml = deepXml(100000);
  // A key with a NUL inside ("ab" becomes "a\0"), which libplist would abort on.
  Data nulKey = *Value(Value::Dictionary{{"ab", 1}}).toBinaryPlist();
  auto key = std::search(nulKey.begin(), nulKey.end(), std::begin("ab"), std::begin("ab") + 2);
  ASSERT_NE(key, nulKey.end());
  key[1] = 0;
  // ASCII-typed strings holding a byte above 0x7F (a value and a key): they could never be
  // written again.
  auto withByte = [](Value value, std::string_view text) {
    Data bytes = *value.toBinaryPlist();
    auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    EXPECT_NE(at, bytes.end());
    if (at != bytes.end()) at[1] = 0x91;
    return bytes;
  };
  const std::string xmlHighByte =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><string>a\x91"
      "</string></plist>";
  const std::vector<std::pair<const char*, Data>> bad = {
      {"byte 0x91 in an ASCII string", withByte(Value::Array{"xyz"}, "xyz")},
      {"byte 0x91 in an ASCII key", withByte(Value::Dictionary{{"xyz", 1}}, "xyz")},
      {"xml string not in UTF-8", Data(xmlHighByte.begin(), xmlHighByte.end())},
      {"empty", {}},
      {"garbage", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'}},
      {"truncated binary",
       Data(binary.begin(), binary.begin() + static_cast<std::ptrdiff_t>(binary.size() / 2))},
      {"binary without trailer", Data(binary.begin(), binary.end() - 20)},
      {"deep xml", Data(xml.begin(), xml.end())},
      {"deep binary", deepBinary(100000)},
      {"NUL inside a binary key", nulKey},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    Error error(NSCocoaErrorDomain, 0);
    EXPECT_FALSE(Value::fromPlist(bytes, &error));
    EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
  }
  // Moderate nesting is fine in both forms.
  std::string okXml = deepXml(100);
  EXPECT_TRUE(Value::fromPlist(Data(okXml.begin(), okXml.end())));
  EXPECT_TRUE(Value::fromPlist(deepBinary(100)));

  // Every prefix of a valid binary list is refused or read, never a crash.
  for (std::size_t n = 0; n < binary.size(); ++n) {
    (void)Value::fromPlist(Data(binary.begin(), binary.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

class NotAPlist final : public Coded<NotAPlist> {
 public:
  static constexpr const char* kClassName = "NotAPlist";
  void encodeWithCoder(Coder&) const override {}
  static std::shared_ptr<NotAPlist> initWithCoder(Decoder&) {
    return std::make_shared<NotAPlist>();
  }
};

TEST_F(PropertyListTest, RefusesToWriteWhatAPropertyListCannotHold) {
  const std::vector<std::pair<const char*, Value>> bad = {
      {"null", Value::Array{Value()}},
      {"object", Value::Dictionary{{"o", std::make_shared<NotAPlist>()}}},
      {"unsigned above int64", Value(std::numeric_limits<std::uint64_t>::max())},
      {"date out of range", Date::dateWithTimeIntervalSinceReferenceDate(1e12)},
      {"NUL in string", std::string("a\0b", 3)},
      {"string not in UTF-8", "\xFF\xFE"},
      {"key not in UTF-8", Value::Dictionary{{"\xC3", 1}}},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    for (PropertyListFormat format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
      Error error(NSCocoaErrorDomain, 0);
      EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(value, format, &error));
      EXPECT_EQ(error.code(), NSPropertyListWriteInvalidError);
    }
  }
  EXPECT_FALSE(writePropertyListFile(Value(), file("never.plist"), PropertyListFormat::XML));
  EXPECT_FALSE(std::filesystem::exists(file("never.plist")));
}

TEST_F(PropertyListTest, AtomicWriteReplacesWholeFileKeepsModeAndLeavesNoTemporaries) {
  std::string path = file("settings.plist");
  ASSERT_TRUE(writePropertyListFile(Value::Dictionary{{"v", 1}}, path, PropertyListFormat::XML));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writePropertyListFile(Value::Dictionary{{"v", 2}}, path, PropertyListFormat::Binary));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*readPropertyListFile(path), Value(Value::Dictionary{{"v", 2}}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tempRoot().root()))
    ++entries;
  EXPECT_EQ(entries, 1u);

  // A mode asked for wins over the existing file's.
  ASSERT_TRUE(writePropertyListFile(Value::Dictionary{{"v", 3}}, path, PropertyListFormat::XML,
                                    nullptr, 0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PropertyListTest, FileErrorsNameThePath) {
  Error error(NSCocoaErrorDomain, 0);
  EXPECT_FALSE(readPropertyListFile(file("missing.plist"), &error));
  EXPECT_EQ(error.code(), NSFileReadNoSuchFileError);
  EXPECT_EQ(error.userInfo().find(NSFilePathErrorKey)->stringValue(), file("missing.plist"));
  EXPECT_EQ(error.underlyingError()->code(), ENOENT);

  EXPECT_FALSE(writeDataAtomically(Data{1}, file("no/such/folder/x"), &error));
  EXPECT_EQ(error.code(), NSFileWriteUnknownError);

  ASSERT_TRUE(writeDataAtomically(Data{'x'}, file("garbage.plist")));
  EXPECT_FALSE(readPropertyListFile(file("garbage.plist"), &error));
  EXPECT_EQ(error.code(), NSPropertyListReadCorruptError);
  EXPECT_EQ(error.userInfo().find(NSFilePathErrorKey)->stringValue(), file("garbage.plist"));
}

}  // namespace
}  // namespace platform::foundation
