/*
 * Checks the zip writer and reader against each other, against 7z, bsdtar and Python's zipfile,
 * and against archives built or damaged byte by byte. Most tests turn a list of Spec values into
 * an archive through WriteArchive and then walk it with a ZipReader, from a path or from memory.
 * The damage tests take the bytes of a good archive, patch fields at their known offsets and
 * compare the outcome of a whole walk, given as one string, with the expected failure. Tests that
 * need an outside program skip themselves when it is absent. A writer takes one entry at a time,
 * so an adder has to be gone before the next entry or the close.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "distribution/tarn3/ZipCodes.h"
#include "distribution/tarn3/ZipFormat.h"
#include "distribution/tarn3/ZipReader.h"
#include "distribution/tarn3/ZipWriter.h"
#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using orvlib::file::FileUtils::OpenMode;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;
using utilities::ZipFileRecord;
using utilities::ZipReader;
using utilities::ZipWriter;

// An even number of seconds, so it also fits the two-second steps of the zip format's DOS time.
constexpr std::time_t kTime = 1700000000;  // 2023-11-14 22:13:20 UTC
// A constant salt makes encrypted entries come out the same on each run, which the byte comparison
// in the time zone test needs. It is 22 bytes long, more than the 16 that zip AES encryption uses
// at most.
const std::string kSalt = "0123456789abcdef-extra";
// As long as a SHA-256 digest but not computed from any content. Entries carrying it still read
// back, so these tests show that the record is carried along, not that it is compared with the
// data.
const std::string kSha = std::string(32, '\x5a');

// Gives repetitive, compressible data with some non-text bytes. The same size and seed give the
// same string everywhere, because the standard defines the output of mt19937 and plain % is used
// instead of a distribution, whose results vary between libraries.
std::string Text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "\x01\x02\xff"};
  while (out.size() < size) {
    // The longest word has 6 bytes, so the loop may pass the wanted size by up to 5 bytes; the
    // resize below cuts that off, perhaps in the middle of a word.
    out += words[random() % 5];
  }
  out.resize(size);
  return out;
}

// One entry to write and to expect back. Methods are zip numbers: 0 stored, 8 deflate, 14 LZMA.
// Level -1 leaves the choice to the library, and an entry without a password is not encrypted.
struct Spec {
  std::string name;
  std::uint16_t method;
  std::int8_t level;
  std::optional<std::string> password;
  std::string content;
};

// Covers the three methods without encryption, deflate and LZMA with it, and an entry of no bytes.
// The order matters: the round-trip test matches entries to this list by index.
std::vector<Spec> Specs() {
  return {
      {"stored.txt", 0, -1, std::nullopt, "stored bytes"},
      {"dir/deflate.bin", 8, 9, std::nullopt, Text(200000, 1)},
      {"dir/lzma.bin", 14, 1, std::nullopt, Text(150000, 2)},
      {"aes/deflate.bin", 8, -1, "secret", Text(70000, 3)},
      {"aes/lzma.bin", 14, 2, "secret", Text(90000, 4)},
      {"empty", 8, -1, std::nullopt, ""},
  };
}

// Writes the specs in order. The adder is local to the loop body, so it is destroyed before the
// next NewEntry and before Close, both of which fail while an adder lives.
void WriteArchive(const fs::path& path, const std::vector<Spec>& specs) {
  ZipWriter writer(path);
  for (const auto& s : specs) {
    auto info = ZipWriter::FileInfo::make_default(kTime);
    info.method = s.method;
    info.level = s.level;
    info.password = s.password;
    // The salt goes with the password, so plain entries are written without one.
    if (s.password) {
      info.aes_salt = kSalt;
    }
    auto adder = writer.NewEntry(s.name, info);
    adder.Write(s.content);
    // Id 23 is the one whose digest GetHash returns; a record under another id, such as 4 in a
    // later test, is passed over.
    adder.SetHash(23, kSha);
    adder.Finish();
  }
  writer.Close();
}

// Runs a command silently and gives its exit code. In a chain such as "cd x && tool" the
// redirection belongs to the last command.
int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // std::system gives a wait status, not an exit code: exit code 1 arrives as 256 on Linux. A
  // command ended by a signal, or a shell that could not be started, gives -1 and so can't pass
  // for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "command -v" is part of the shell and exits with 0 when the tool is found, so the tool itself is
// not run.
bool Have(const char* tool) { return Shell(std::string("command -v ") + tool) == 0; }

class ZipArchive : public platform::testing::TempRootTest {
 protected:
  fs::path Path(const std::string& name) { return tempRoot().root() / name; }
};

// Entries come back in the order they were written, each with its metadata and content. Counting i
// and comparing it at the end catches a walk that stops early; the ASSERT_LT catches one that runs
// too far.
TEST_F(ZipArchive, EntriesOfEveryMethodComeBackWithTheirRecords) {
  const auto specs = Specs();
  WriteArchive(Path("a.zip"), specs);

  // This default password is also in force for the unencrypted entries, which must read normally
  // in spite of it.
  ZipReader reader(Path("a.zip"), std::string("secret"));
  ASSERT_TRUE(reader.GoToFirstEntry());
  std::size_t i = 0;
  do {
    ZipFileRecord info;
    reader.GetCurrentEntryInfo(info);
    ASSERT_LT(i, specs.size());
    EXPECT_EQ(info.filename, specs[i].name);
    EXPECT_EQ(info.compression_method, specs[i].method);
    EXPECT_EQ(info.modified_date, kTime);
    EXPECT_EQ(info.uncompressed_size, static_cast<std::int64_t>(specs[i].content.size()));
    // The upper 16 bits of the external attributes hold the Unix mode: 0600, read and write for
    // the owner, with no file type bits.
    EXPECT_EQ(info.external_fa, 0600u << 16);
    // Version 1 is the AE-1 form of zip AES, which keeps the CRC of the plain data in the header;
    // 0 means no AES.
    EXPECT_EQ(info.aes_version, specs[i].password ? 1 : 0);
    EXPECT_EQ(ZipReader::GetHash(info), kSha);
    // Opening and reading an entry must leave the walk where it is, or the GoToNextEntry below
    // would skip or repeat entries.
    EXPECT_EQ(reader.OpenCurrentEntry().ReadString(), specs[i].content) << info.filename;
    ++i;
  } while (reader.GoToNextEntry());
  EXPECT_EQ(i, specs.size());
  // Past the last entry the answer stays false; it does not turn into an exception.
  EXPECT_FALSE(reader.GoToNextEntry());
}

TEST_F(ZipArchive, NamesPasswordsAndHashRecords) {
  {
    ZipWriter writer(Path("b.zip"));
    auto info = ZipWriter::FileInfo::make_default(kTime);
    info.password = "own";
    {
      auto adder = writer.NewEntry("Folder\\File.txt", info);
      adder.Write(std::string_view("content"));
      adder.SetHash(4, std::string(20, 'x'));  // another algorithm first
      adder.SetHash(23, kSha);
    }  // the adder holds the writer until it goes
    // Finish and Close are not called here, so the destructors must complete the work. The adder
    // is declared after the writer and is therefore destroyed before it, as the writer requires.
    auto plain = writer.NewEntry("plain", ZipWriter::FileInfo::make_default(kTime));
    plain.Write(std::string_view("p"));
  }
  ZipReader reader(Path("b.zip"), std::string("default"));
  // A backslash name finds the entry stored with slashes; case differs: not found.
  EXPECT_EQ(reader.OpenEntry("Folder\\File.txt", false, std::string("own")).ReadString(),
            "content");
  // A leading slash is dropped in the lookup, and the name reported is the stored one, with
  // forward slashes.
  EXPECT_EQ(reader.OpenEntry("/Folder/File.txt", false, std::string("own")).GetInfo().filename,
            "Folder/File.txt");
  try {
    reader.OpenEntry("folder/file.txt");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ZipReader::Entry: error opening file in zip: -100");
  }
  // The reader's default password is wrong for this entry; the call's own one is used first.
  try {
    reader.OpenEntry("Folder/File.txt");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ZipReader::Entry: error opening current file: -108");
  }
  ZipFileRecord info;
  // The failed open above still moved the reader to the encrypted entry, so this describes
  // Folder/File.txt although its data was not readable.
  reader.GetCurrentEntryInfo(info);
  EXPECT_EQ(ZipReader::GetHash(info), kSha);  // the second record: SHA-256
  // The extra field starts with the id 0x1a51, low byte first, as zip stores its numbers.
  EXPECT_EQ(info.extrafield.substr(0, 2), "\x51\x1a");

  auto plain = reader.OpenEntry("plain");
  ZipFileRecord plainInfo = plain.GetInfo();
  // An entry without a hash record gives an empty string, not an error.
  EXPECT_EQ(ZipReader::GetHash(plainInfo), "");
}

TEST_F(ZipArchive, EmptyArchiveAndNonArchive) {
  { ZipWriter writer(Path("empty.zip")); }
  ZipReader empty(Path("empty.zip"));
  EXPECT_FALSE(empty.GoToFirstEntry());
  // An archive without entries is just the end record, 22 bytes when there is no archive comment.
  EXPECT_EQ(ReadFile(Path("empty.zip"), OpenMode::Binary).size(), 22u);

  WriteFile(Path("text.zip"), "not an archive at all", OpenMode::Binary);
  ZipReader text(Path("text.zip"));
  // A file that is no archive does not make the constructor throw. It shows as having no first
  // entry, and asking for the next one throws; a missing file, below, throws at construction.
  EXPECT_FALSE(text.GoToFirstEntry());
  EXPECT_THROW(text.GoToNextEntry(), std::runtime_error);

  EXPECT_THROW(ZipReader(Path("missing.zip")), std::system_error);
}

// Zip's DOS time is local time by custom, so a conversion through the process's zone would change
// the bytes. On the date of kTime Chatham is at UTC+13:45 and St John's at UTC-3:30, which shows
// errors of whole hours and of parts of an hour.
TEST_F(ZipArchive, BytesDoNotDependOnTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Later code tests
  // old for null but does not read through it.
  const std::string saved = old ? old : "";
  std::vector<std::string> images;
  for (const char* zone : {"UTC", "Pacific/Chatham", "America/St_Johns"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    WriteArchive(Path("tz.zip"), Specs());
    images.push_back(ReadFile(Path("tz.zip"), OpenMode::Binary));
  }
  // A variable that was unset is removed again, not set to an empty value, so that later tests in
  // this process see the environment as it was.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0], images[2]);
}

TEST_F(ZipArchive, OurArchivesAreReadBy7zAndBsdtar) {
  if (!Have("7z") || !Have("bsdtar")) {
    GTEST_SKIP() << "7z (p7zip-full) and bsdtar (libarchive-tools) are needed";
  }
  const auto specs = Specs();
  WriteArchive(Path("all.zip"), specs);
  // 7z's own test of every entry (CRC, AES code), then its extraction.
  ASSERT_EQ(Shell("cd " + tempRoot().root().native() + " && 7z t -psecret all.zip"), 0);
  // The x command keeps the directories in entry names, -o names the output directory, and -y
  // answers prompts that would otherwise wait for input.
  ASSERT_EQ(Shell("cd " + tempRoot().root().native() + " && 7z x -y -psecret -oout7z all.zip"), 0);
  for (const auto& s : specs) {
    EXPECT_EQ(ReadFile(Path("out7z") / s.name, OpenMode::Binary), s.content) << s.name;
  }
  // bsdtar reads LZMA entries and AES entries, but not both in one entry.
  std::vector<Spec> lzma, aesDeflate;
  // From Specs this picks dir/lzma.bin for one archive and aes/deflate.bin for the other. The
  // encrypted LZMA entry goes into neither and is covered by 7z above.
  for (const auto& s : specs) {
    if (!s.password && s.method == 14) lzma.push_back(s);
    if (s.password && s.method == 8) aesDeflate.push_back(s);
  }
  WriteArchive(Path("lzma.zip"), lzma);
  WriteArchive(Path("aes.zip"), aesDeflate);
  // bsdtar extracts into the current directory, so the directory has to exist before the cd, and
  // the archives are reached through "..".
  fs::create_directories(Path("outtar"));
  ASSERT_EQ(Shell("cd " + Path("outtar").native() + " && bsdtar -xf ../lzma.zip"), 0);
  ASSERT_EQ(
      Shell("cd " + Path("outtar").native() + " && bsdtar --passphrase secret -xf ../aes.zip"), 0);
  for (const auto& s : lzma) {
    EXPECT_EQ(ReadFile(Path("outtar") / s.name, OpenMode::Binary), s.content) << s.name;
  }
  for (const auto& s : aesDeflate) {
    EXPECT_EQ(ReadFile(Path("outtar") / s.name, OpenMode::Binary), s.content) << s.name;
  }
}

TEST_F(ZipArchive, ReadsArchivesMadeBy7z) {
  if (!Have("7z")) {
    GTEST_SKIP() << "7z (p7zip-full) is needed";
  }
  fs::create_directories(Path("in/sub"));
  const std::string big = Text(300000, 9);
  WriteFile(Path("in/sub/big.bin"), big, OpenMode::Binary);
  WriteFile(Path("in/small.txt"), "small", OpenMode::Binary);
  for (const char* options : {"-mm=LZMA -mem=AES256 -pp7pass", "-mm=Deflate -mem=AES256 -pp7pass",
                              "-mm=LZMA", "-mm=Copy"}) {
    // The "a" command adds to an existing archive, so entries from the previous round's options
    // would otherwise be mixed in.
    fs::remove(Path("7z.zip"));
    ASSERT_EQ(Shell("cd " + Path("in").native() + " && 7z a -tzip " + options +
                    " ../7z.zip sub small.txt"),
              0)
        << options;
    // In -pp7pass the first p is the option, which leaves p7pass as the password. The rounds
    // without encryption get it too and must ignore it.
    ZipReader reader(Path("7z.zip"), std::string("p7pass"));
    EXPECT_EQ(reader.OpenEntry("sub/big.bin").ReadString(), big) << options;
    EXPECT_EQ(reader.OpenEntry("small.txt").ReadString(), "small") << options;
    ZipFileRecord info;
    reader.GetCurrentEntryInfo(info);
    EXPECT_FALSE(info.IsDirectory());
    bool sawFolder = false;
    ASSERT_TRUE(reader.GoToFirstEntry());
    do {
      reader.GetCurrentEntryInfo(info);
      // 7z stores the directory given on its command line as an entry of its own, with a trailing
      // slash. The result is gathered over the whole walk because its position is not assumed.
      sawFolder |= info.filename == "sub/" && info.IsDirectory();
    } while (reader.GoToNextEntry());
    EXPECT_TRUE(sawFolder) << options;
  }
}

// python3's zipfile: stored, deflate and LZMA (with end marker) entries, an entry with a zip64
// local header, and 70,000 entries (a zip64 end record) that the reader walks and reads back
// byte for byte.
TEST_F(ZipArchive, ReadsArchivesMadeByPythonsZipfile) {
  if (!Have("python3")) {
    GTEST_SKIP() << "python3 is needed";
  }
  // The byte pattern is a formula, so the loop below can rebuild the expected content without
  // passing a file between the two languages. 70,000 entries exceed the 65,535 that the 16-bit
  // count of the classic end record can hold.
  const std::string script = R"(
import sys, zipfile
big = bytes((i * 7919) % 251 for i in range(300000))
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("stored.bin", big, compress_type=zipfile.ZIP_STORED)
    z.writestr("deflated.bin", big, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("lzma.bin", big, compress_type=zipfile.ZIP_LZMA)
    with z.open("zip64.bin", "w", force_zip64=True) as f:
        f.write(big)
    for i in range(70000):
        z.writestr("many/%d" % i, str(i))
)";
  WriteFile(Path("make.py"), script, OpenMode::Binary);
  ASSERT_EQ(Shell("python3 " + Path("make.py").native() + " " + Path("py.zip").native()), 0);
  std::string big(300000, '\0');
  // Byte 1 is 7919 % 251 = 138 and byte 2 is 15838 % 251 = 25, as in the script. The product
  // reaches 299,999 * 7,919 = 2,375,692,081, too large for a 32-bit int, so the counter is a
  // size_t.
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 7919) % 251);
  }
  ZipReader reader(Path("py.zip"));
  ASSERT_EQ(reader.OpenResult(), 0) << reader.OpenProblem();
  ASSERT_TRUE(reader.GoToFirstEntry());
  std::size_t many = 0;
  do {
    ZipFileRecord info;
    reader.GetCurrentEntryInfo(info);
    const std::string content = reader.OpenCurrentEntry().ReadString();
    // rfind with position 0 tests for a prefix. The content of "many/123" is "123", which is the
    // name after its first five characters.
    if (info.filename.rfind("many/", 0) == 0) {
      // An assertion that ends the test, so one fault in the walk does not print tens of thousands
      // of failures.
      ASSERT_EQ(content, info.filename.substr(5));
      ++many;
    } else {
      EXPECT_EQ(content, big) << info.filename;
    }
  } while (reader.GoToNextEntry());
  EXPECT_EQ(many, 70000u);
}

// One time fills the three time fields. Level -1 is zlib's own default, and the last check asks
// whether the optional fields hold a value at all.
TEST(ZipFileInfo, DefaultsAreDeflateAtTheLibraryLevel) {
  const auto info = ZipWriter::FileInfo::make_default(1234);
  EXPECT_EQ(info.modified, 1234);
  EXPECT_EQ(info.accessed, 1234);
  EXPECT_EQ(info.created, 1234);
  EXPECT_EQ(info.method, 8);
  EXPECT_EQ(info.level, -1);
  EXPECT_FALSE(info.password || info.aes_salt || info.comment);
}

// Writes to /dev/full fail for lack of space while opening it succeeds, so the constructor passes
// and NewEntry is the first call to throw.
TEST_F(ZipArchive, WriteFailuresAreReportedAndNothingEscapesDestructors) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "/dev/full is needed to make writes fail";
  }
  ZipWriter writer("/dev/full");
  try {
    writer.NewEntry("x", ZipWriter::FileInfo::make_default(kTime));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error opening file in zip: -116");
  }
  // After this failed Close the writer's destructor still runs on the broken output. An exception
  // leaving it would end the whole test program.
  EXPECT_THROW(writer.Close(), std::runtime_error);
}

// Encodes a number low byte first, as zip headers do: Le(45, 2) gives 2d 00. Bytes beyond the
// width are dropped, and the width must not exceed 8, since a 64-bit value can't be shifted
// further.
std::string Le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

TEST_F(ZipArchive, ReadsZip64Directories) {
  const std::string content = "zip64 content";
  const std::string name = "z64.txt";
  const std::uint32_t crc = 0x8b4c3f9e;  // filled below from the reader's own check
  (void)crc;
  // A stored entry whose sizes and offset are given in the zip64 extra field only.
  auto build = [&](std::uint32_t entryCrc) {
    // The local header holds the real sizes; the placeholders are in the directory. It takes 30
    // bytes, and with a 7-byte name and 13 bytes of content the directory starts at offset 50.
    std::string zip = "PK\x03\x04"s + Le(45, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(entryCrc, 4) +
                      Le(content.size(), 4) + Le(content.size(), 4) + Le(name.size(), 2) +
                      Le(0, 2) + name + content;
    const std::uint64_t cd = zip.size();
    // Field id 1 with 24 bytes of payload: uncompressed size, compressed size, local header
    // offset. That order is set by the format, and the three values are present because the
    // matching header fields below hold 0xffffffff.
    const std::string extra =
        Le(1, 2) + Le(24, 2) + Le(content.size(), 8) + Le(content.size(), 8) + Le(0, 8);
    zip += "PK\x01\x02"s + Le(0x033f, 2) + Le(45, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) +
           Le(entryCrc, 4) + Le(0xffffffff, 4) + Le(0xffffffff, 4) + Le(name.size(), 2) +
           Le(extra.size(), 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(0xffffffff, 4) +
           name + extra;
    const std::uint64_t cdSize = zip.size() - cd;
    const std::uint64_t end64 = zip.size();
    // The size field of this 56-byte record leaves out the signature and itself: 56 - 4 - 8 = 44.
    zip += "PK\x06\x06"s + Le(44, 8) + Le(45, 2) + Le(45, 2) + Le(0, 4) + Le(0, 4) + Le(1, 8) +
           Le(1, 8) + Le(cdSize, 8) + Le(cd, 8);
    // The locator must stand directly before the classic end record, as that is where readers look
    // for it; it gives the offset of the zip64 record.
    zip += "PK\x06\x07"s + Le(0, 4) + Le(end64, 8) + Le(1, 4);
    // Counts, size and offset are at their maximum values here, which sends the reader to the
    // zip64 record for the real ones.
    zip += "PK\x05\x06"s + Le(0, 4) + Le(0xffff, 2) + Le(0xffff, 2) + Le(0xffffffff, 4) +
           Le(0xffffffff, 4) + Le(0, 2);
    return zip;
  };
  std::uint32_t realCrc = 0;
  {
    // The CRC of the content, from an archive of our own.
    ZipWriter writer(Path("crc.zip"));
    auto info = ZipWriter::FileInfo::make_default(kTime);
    info.method = 0;
    auto adder = writer.NewEntry("c", info);
    adder.Write(content);
    adder.Finish();
    // The CRC is taken after Finish, when the entry is complete.
    realCrc = adder.GetInfo().crc;
  }
  const std::string zip = build(realCrc);
  ZipReader reader(ZipReader::Memory{zip});
  ASSERT_TRUE(reader.GoToFirstEntry());
  ZipFileRecord info;
  reader.GetCurrentEntryInfo(info);
  EXPECT_TRUE(info.zip64);
  EXPECT_EQ(info.uncompressed_size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(reader.OpenCurrentEntry().ReadString(), content);
  EXPECT_FALSE(reader.GoToNextEntry());
}

// Reads every entry to its end; answers the first failure (exception text or negative code).
std::string Walk(const std::string& bytes) {
  try {
    ZipReader reader(ZipReader::Memory{bytes}, std::string("secret"));
    if (!reader.GoToFirstEntry()) {
      return "no entries";
    }
    do {
      auto entry = reader.OpenCurrentEntry();
      char buffer[4096];
      std::int32_t n;
      // Read gives a count, 0 at the end or a negative code. The loop has to reach the end because
      // a wrong CRC or AES code is reported there, after the data itself.
      while ((n = entry.Read(buffer, sizeof buffer)) > 0) {
      }
      if (n < 0) {
        return "read " + std::to_string(n);
      }
      ZipFileRecord info;
      // Fetching the record and its hash also takes the walk through the extra field, which may be
      // damaged as well.
      reader.GetCurrentEntryInfo(info);
      (void)ZipReader::GetHash(info);
    } while (reader.GoToNextEntry());
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST_F(ZipArchive, DamagedArchivesFailCleanly) {
  std::vector<Spec> specs = {{"a.txt", 8, -1, std::nullopt, Text(3000, 5)},
                             {"b.bin", 14, 1, "secret", Text(2000, 6)},
                             {"c", 0, -1, "secret", "stored and encrypted"}};
  WriteArchive(Path("d.zip"), specs);
  const std::string good = ReadFile(Path("d.zip"), OpenMode::Binary);
  ASSERT_EQ(Walk(good), "ok");

  // Cut at every length: never a crash, never a silent success.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_NE(Walk(good.substr(0, cut)), "ok") << cut;
  }

  // The first central header and the end record.
  const std::size_t eocd = good.size() - 22;
  // The low 16 bits of the directory offset are enough: the three entries hold about 5,000 bytes,
  // far below 65,536.
  const std::size_t firstCd = static_cast<unsigned char>(good[eocd + 16]) |
                              (static_cast<unsigned char>(good[eocd + 17]) << 8);
  ASSERT_EQ(good.substr(firstCd, 4), std::string("PK\x01\x02", 4));
  // Overwrites as many bytes as it is given, so the length and the other offsets stay as they
  // were. Values containing zero bytes need the s suffix or an explicit length, since a plain
  // literal would end at the first zero.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const std::size_t lastData = firstCd - 1;  // the last byte of the AES code of "c"
  // Offsets from a central header: 16 CRC, 20 compressed size, 24 uncompressed size, 28 name
  // length, 42 local header offset. From the end record: 8 and 10 entry counts, 12 directory size,
  // 16 directory offset. With the count raised from 3 to 4, three entries read well and the step
  // to the fourth fails, rather than looking like the end.
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"wrong CRC", patched(firstCd + 16, "\x00\x00\x00\x00"s), "read -105"},
      {"local offset past the end", patched(firstCd + 42, "\xff\xff\xff\x7f"s),
       "ZipReader::Entry: error opening current file: -103"},
      {"compressed size past the directory", patched(firstCd + 20, "\xff\xff\x00\x00"s),
       "no entries"},
      {"name length past the directory", patched(firstCd + 28, "\xff\xff"s), "no entries"},
      {"more entries than the directory holds",
       patched(eocd + 8, std::string("\x04\x00\x04\x00", 4)),
       "ZipReader: unable to go to next member: -103"},
      {"directory larger than the file", patched(eocd + 12, "\xff\xff\x00\x00"s), "no entries"},
      {"directory offset past the end", patched(eocd + 16, "\xff\xff\xff\x00"s), "no entries"},
      {"uncompressed size larger than the data", patched(firstCd + 24, "\xff\xff\x00\x00"s),
       "read -3"},
      {"wrong AES code", patched(lastData, "\x00"), "read -110"},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    if (std::string(c.what) == "wrong AES code") {
      // Derived from the good byte so that it is sure to differ; a constant could match the real
      // code by chance.
      bytes[lastData] = static_cast<char>(good[lastData] ^ 0x55);
    }
    EXPECT_EQ(Walk(bytes), c.expected) << c.what;
  }
}

// Where the fields of one entry lie in an archive that this writer made.
struct Layout {
  std::size_t local;    // local header
  std::size_t central;  // central header
  std::size_t data;     // entry data
};

// Follows the central directory from the end record. It assumes a 22-byte end record and no zip64
// fields, which holds for the small archives written here.
std::vector<Layout> Entries(const std::string& zip) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                    (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  const std::size_t eocd = zip.size() - 22;
  std::vector<Layout> out;
  std::size_t at = u32(eocd + 16);
  for (std::size_t i = 0; i < u16(eocd + 10); ++i) {
    const std::size_t local = u32(at + 42);
    // Name and extra lengths come from the local header, since its extra field may differ in
    // length from the directory's.
    out.push_back({local, at, local + 30 + u16(local + 26) + u16(local + 28)});
    // A central header is 46 bytes plus name, extra field and comment.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return out;
}

// Opens the archive and reads every entry: "ok", or the first failure with its reason.
std::string ReadAll(const std::string& bytes) {
  ZipReader reader(ZipReader::Memory{bytes}, std::string("secret"));
  // This check must come first: an archive refused at opening has no first entry, and the code
  // below would then answer "ok".
  if (reader.OpenResult() != 0) {
    return "open " + std::to_string(reader.OpenResult()) + " (" + reader.OpenProblem() + ")";
  }
  try {
    if (reader.GoToFirstEntry()) {
      do {
        (void)reader.OpenCurrentEntry().ReadString();
      } while (reader.GoToNextEntry());
    }
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Each of these is read by some reader as something other than what this reader would give, or
// makes the reader reserve what the header asks for; every one is refused.
TEST_F(ZipArchive, HostileArchivesAreRefusedWithTheirReason) {
  // The four entries share one content, so the cases differ in method and in the patched field
  // alone.
  const std::string content = Text(3000, 12);
  std::vector<Spec> specs = {{"a.txt", 8, -1, std::nullopt, content},
                             {"b.txt", 0, -1, std::nullopt, content},
                             {"c.txt", 14, 1, std::nullopt, content},
                             {"d.txt", 0, -1, std::nullopt, content}};
  WriteArchive(Path("h.zip"), specs);
  const std::string good = ReadFile(Path("h.zip"), OpenMode::Binary);
  ASSERT_EQ(ReadAll(good), "ok");
  const std::vector<Layout> at = Entries(good);
  ASSERT_EQ(at.size(), 4u);

  using Edit = std::function<void(std::string&)>;
  auto put32 = [](std::string& zip, std::size_t pos, std::uint32_t v) {
    zip.replace(pos, 4, Le(v, 4));
  };
  // Entry i declares `size` bytes (local and central header) with the CRC of that prefix.
  auto declare = [&](std::size_t i, std::uint32_t size) -> Edit {
    // The returned edit runs after this call has ended, so i and size are captured by value; what
    // it takes by reference are locals of the test, which outlive it.
    return [&, i, size](std::string& zip) {
      // The CRC matches the shortened content, so the refusal must come from the surplus data and
      // not from a checksum. For sizes above 3000 the minimum keeps the read inside content.
      const auto crc =
          static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()),
                                             std::min<std::size_t>(size, content.size())));
      // The CRC is at 14 in the local header and at 16 in the central one. The uncompressed size
      // lies 8 bytes further in both, at 22 and 24.
      for (std::size_t header : {at[i].local + 14, at[i].central + 16}) {
        put32(zip, header, crc);
        put32(zip, header + 8, size);
      }
    };
  };
  struct Case {
    const char* what;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"deflate data longer than declared", declare(0, 2000),
       "Error reading from zip file: -3 (deflate data holds more than the declared size)"},
      {"stored data longer than declared", declare(1, 2000),
       "Error reading from zip file: -3 (stored data is longer than the declared size)"},
      {"LZMA data longer than declared", declare(2, 2000),
       "Error reading from zip file: -3 (LZMA data holds more than the declared size)"},
      {"local name differs from the directory's",
       [&](std::string& zip) { zip[at[1].local + 30] = 'x'; },
       "ZipReader::Entry: error opening current file: -103 (the local header names \"x.txt\", "
       "the directory \"b.txt\")"},
      {"two entries of one name",
       [&](std::string& zip) {
         // Both headers get the new name; with one alone, local and directory names would
         // disagree, which is a different fault.
         zip[at[3].local + 30] = 'b';
         zip[at[3].central + 46] = 'b';
       },
       "open -103 (two entries are named \"b.txt\")"},
      {"two directory entries over one stream",
       [&](std::string& zip) {
         // The fourth directory entry now leads to the second entry's local header. The "open" in
         // the expected text shows that this is found before any entry is read.
         put32(zip, at[3].central + 42, static_cast<std::uint32_t>(at[1].local));
         zip[at[3].central + 46] = 'e';
       },
       "open -103 (the entries \"b.txt\" and \"e.txt\" share their data)"},
      {"data running into the next entry",
       [&](std::string& zip) {
         // The new compressed size runs from the data of b.txt to the data of c.txt, so it covers
         // the local header of c.txt in between.
         for (std::size_t header : {at[1].local + 18, at[1].central + 20}) {
           put32(zip, header, static_cast<std::uint32_t>(at[2].data - at[1].data));
         }
       },
       "open -103 (the entries \"b.txt\" and \"c.txt\" share their data)"},
      // A dictionary of 4 GiB - 1 for an entry that claims nearly as much output.
      {"LZMA dictionary above the limit",
       [&](std::string& zip) {
         // LZMA data in a zip starts with a 2-byte version, a 2-byte property length and one
         // property byte, so the dictionary size is at offset 5. 0xffffffff bytes round down to
         // the 4095 MiB in the message.
         put32(zip, at[2].data + 5, 0xffffffff);
         declare(2, 0xfffffff0)(zip);
       },
       "ZipReader::Entry: error opening current file: -4 (LZMA dictionary of 4095 MiB is above "
       "the limit of 256 MiB)"},
      // The same dictionary for the entry's real size: only what the size needs is reserved.
      {"LZMA dictionary larger than the entry",
       [&](std::string& zip) { put32(zip, at[2].data + 5, 0xffffffff); }, "ok"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so faults do not add up.
    std::string bytes = good;
    c.edit(bytes);
    EXPECT_EQ(ReadAll(bytes), c.expected) << c.what;
  }
}

TEST_F(ZipArchive, TheSameThreadsLiveAdderMakesNewEntryAndCloseFailInsteadOfHanging) {
  ZipWriter writer(Path("held.zip"));
  {
    auto adder = writer.NewEntry("first", ZipWriter::FileInfo::make_default(kTime));
    adder.Write(std::string_view("one"));
    try {
      writer.NewEntry("second", ZipWriter::FileInfo::make_default(kTime));
      ADD_FAILURE() << "a second entry was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Error opening file in zip: -102 (the previous entry's adder still lives)");
    }
    try {
      // The refused Close must leave the writer usable: the entry that is still open gets
      // completed, and another one follows it.
      writer.Close();
      ADD_FAILURE() << "closed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error closing zip file: -102 (an entry's adder still lives)");
    }
  }
  // The adder is a temporary that dies at the end of this statement, so the Close after it finds
  // no live adder.
  writer.NewEntry("second", ZipWriter::FileInfo::make_default(kTime))
      .Write(std::string_view("two"));
  writer.Close();
  ZipReader reader(Path("held.zip"));
  EXPECT_EQ(reader.OpenEntry("first").ReadString(), "one");
  EXPECT_EQ(reader.OpenEntry("second").ReadString(), "two");
}

// The 4 GiB limit, lowered to 1 MiB here: the entry fails within one 64 KiB chunk of it, the
// count written is reported, and what was written of it is cut off the file.
TEST_F(ZipArchive, AnEntryReachingTheSizeLimitFailsAtOnceAndIsCutOff) {
  // The limit is static and would affect later tests. A destructor resets it on every way out,
  // including a failed ASSERT, and as it is declared before the writer it runs after the writer is
  // gone.
  struct Restore {
    ~Restore() { ZipWriter::setSizeLimitForTesting(std::nullopt); }
  } restore;
  ZipWriter::setSizeLimitForTesting(1u << 20);
  auto stored = ZipWriter::FileInfo::make_default(kTime);
  // Stored data is written without compression, so the byte counts below follow directly from the
  // chunks.
  stored.method = 0;
  ZipWriter writer(Path("big.zip"));
  writer.NewEntry("small", stored).Write(std::string_view("kept"));
  const auto before = fs::file_size(Path("big.zip"));
  {
    auto adder = writer.NewEntry("big", stored);
    const std::string chunk(300000, 'x');
    // Three chunks make 900,000 bytes and leave 148,576 below the limit of 1,048,576. The fourth
    // gets two pieces of 65,536 in, 131,072 bytes, before a third would pass the limit.
    for (int i = 0; i < 3; ++i) {
      adder.Write(chunk);
    }
    try {
      adder.Write(chunk);
      ADD_FAILURE() << "the limit was passed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error writing file in zip: wrote 131072 bytes, wanted 300000 (-109)");
    }
    // Checked while the adder still lives: the file is cut back when the write fails, not when the
    // adder is destroyed.
    EXPECT_EQ(fs::file_size(Path("big.zip")), before);
  }
  writer.Close();
  ZipReader reader(Path("big.zip"));
  ASSERT_TRUE(reader.GoToFirstEntry());
  EXPECT_EQ(reader.OpenCurrentEntry().ReadString(), "kept");
  EXPECT_FALSE(reader.GoToNextEntry());
}

}  // namespace
