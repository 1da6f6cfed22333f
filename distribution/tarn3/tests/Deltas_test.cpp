/*
 * Builds a small signed repository with two versions of one package, applies the delta between
 * them and checks that the new archive is identical to the published one. SetUp prepares both
 * references, the delta's path and an output directory; Apply runs one delta and turns the outcome
 * into a string. Rewritten unpacks the generated delta, changes it and signs it again with the
 * keys from Pki, whose first call also replaces the verifier that Apply uses by default.
 */
#include "distribution/tarn3/Deltas.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/SignedData.h"
#include "distribution/tarn3/ZipReader.h"
#include "distribution/tarn3/ZipWriter.h"
#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;

// The standard fixes the sequence of std::mt19937, so the same n and seed give the same text of
// letters a to f on each run.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + random() % 6);
  return s;
}

TEST(DeltaNames, NameAndItsRefusals) {
  tarn3::PackageRef from, to;
  from.name = to.name = "core";
  from.version = "1";
  from.nonce = "a";
  to.version = "2";
  to.nonce = "b";
  EXPECT_EQ(tarn3::package_delta_filename(from, to), "core_1.a_2.b.dat");
  // Gives the exception's text, or "named" when nothing was thrown, so a name that should have
  // been refused shows up in the failed comparison.
  auto failure = [](const tarn3::PackageRef& f, const tarn3::PackageRef& t) -> std::string {
    try {
      tarn3::package_delta_filename(f, t);
      return "named";
    } catch (const std::logic_error& e) {
      return e.what();
    }
  };
  tarn3::PackageRef noNonce = from;
  noNonce.nonce.clear();
  tarn3::PackageRef other = to;
  other.name = "other";
  EXPECT_EQ(failure(noNonce, to),
            "Internal error: cannot calculate package delta: 'from' missing name/version/nonce");
  EXPECT_EQ(failure(from, noNonce),
            "Internal error: cannot calculate package delta: 'to' missing name/version/nonce");
  EXPECT_EQ(failure(from, other),
            "Internal error: cannot calculate package delta: unrelated packages");
  EXPECT_EQ(failure(from, from), "Internal error: cannot calculate package delta: same package");
}

class Deltas : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    repo_ = tempRoot().root() / "repo";
    const std::string base = Noise(120000, 1);
    std::string changed = base;
    // Ten characters replace ten, so the bytes from offset 5010 on keep their place; the eight
    // appended ones then make the new file 120008 bytes long against 120000.
    changed.replace(5000, 10, "CHANGED!!!");
    changed += "appended";
    // The two versions cover a file that stays the same, one that changes, one that is added and
    // one that is removed.
    manifest_ = {
        {"lzma-preset", 0},
        {"encoding", 1},
        {"packages",
         {{{"name", "core"},
           {"version", "2"},
           {"nonce", "b"},
           {"files",
            {{{"name", "same.txt"}, {"text", "unchanged"}},
             {{"name", "dir/changed.bin"}, {"text", changed}, {"mtime", "2024-03-01T10:00:00Z"}},
             {{"name", "new.txt"}, {"text", "brand new"}}}},
           {"earlier",
            {{{"version", "1"},
              {"nonce", "a"},
              {"files",
               {{{"name", "same.txt"}, {"text", "unchanged"}},
                {{"name", "dir/changed.bin"}, {"text", base}},
                {{"name", "gone.txt"}, {"text", "removed"}}}}}}}}}},
        {"suites", {{{"name", "S"}, {"version", "1"}, {"nonce", "n"}, {"packages", {"core"}}}}}};
    standins::repository::Generate(manifest_, repo_, tempRoot().root());
    verifier_ = std::make_unique<crypto::signature_verifier>(repo_ / "certs");
    to_ = tarn3::load_suite(repo_ / "suite" / "tarn3.S_1.n.dat", *verifier_).package_refs.at(0);
    // Starts as a copy so that the name and other shared fields agree. Size and hash then come
    // from the old archive itself, and versions and nonces must be in place before
    // package_delta_filename is called.
    from_ = to_;
    from_.version = "1";
    from_.nonce = "a";
    from_.src = "core_1.a.zip";
    from_.size = fs::file_size(repo_ / "package" / from_.src);
    from_.sha256 = tarn3::file_sha256_hex(repo_ / "package" / from_.src);
    delta_ = repo_ / "delta" / tarn3::package_delta_filename(from_, to_);
    out_ = tempRoot().root() / "out";
    fs::create_directories(out_);
  }

  std::string Payload(const std::string& container) {
    tarn3::SignedDataEncoding encoding;
    // The zip archive begins after the first 12 bytes of the signed data; substr throws if there
    // are fewer.
    return tarn3::parse_signed_data(container, encoding).data.substr(12);
  }

  // The generator's delta with its document changed and entries added or replaced.
  std::string Rewritten(const std::function<std::string(std::string)>& xml,
                        const std::map<std::string, std::string>& entries = {}) {
    const std::string payload = Payload(ReadFile(delta_, OpenMode::Binary));
    utilities::ZipReader reader(utilities::ZipReader::Memory{payload}, to_.ZipPassword());
    const fs::path archive = tempRoot().root() / "rewritten.zip";
    {
      // Has its own block so that its destructor has run before the archive is read back for
      // signing.
      utilities::ZipWriter writer(archive);
      auto info = utilities::ZipWriter::FileInfo::make_default(0);
      info.password = to_.ZipPassword();
      // Names still in this map after the copy loop matched no entry of the generated delta and
      // are added at the end.
      std::map<std::string, std::string> pending = entries;
      ASSERT_TRUE_OR_THROW(reader.GoToFirstEntry());
      do {
        utilities::ZipFileRecord record;
        reader.GetCurrentEntryInfo(record);
        std::string content = reader.OpenCurrentEntry().ReadString();
        if (record.filename == "delta.xml") content = xml(content);
        if (pending.count(record.filename)) {
          content = pending[record.filename];
          pending.erase(record.filename);
        }
        info.modified = record.modified_date;  // create-file takes the entry's times
        info.accessed = record.accessed_date;
        info.created = record.creation_date;
        // Destroyed at the end of each round, which releases the writer's lock; with it still
        // alive, the next NewEntry on this thread would fail with -102.
        auto adder = writer.NewEntry(record.filename, info);
        std::string hash = utilities::ZipReader::GetHash(record);
        if (!hash.empty()) adder.SetHash(23, hash);
        adder.Write(content);
      } while (reader.GoToNextEntry());
      for (const auto& [name, content] : pending) {
        auto adder = writer.NewEntry(name, info);
        adder.Write(content);
      }
    }
    return standins::repository::SignContainer(Pki(), ReadFile(archive, OpenMode::Binary), 0);
  }

  // Throws because gtest's ASSERT macros return without a value, which a function returning a
  // string, such as Rewritten, cannot do.
  static void ASSERT_TRUE_OR_THROW(bool ok) {
    if (!ok) throw std::runtime_error("empty delta archive");
  }

  // The generator's signer is not kept; a container signed by a new PKI of the same shape is
  // accepted by a verifier of that PKI's root, written next to the repository's.
  const standins::repository::Pki& Pki() {
    if (!pki_) {
      pki_ =
          std::make_unique<standins::repository::Pki>(standins::repository::Pki::Generate("Test"));
      // Written before the verifier is built over the directory, so that the new root is already
      // there.
      WriteFile(repo_ / "certs" / "test.crt", pki_->RootPem(), OpenMode::Binary);
      verifier_ = std::make_unique<crypto::signature_verifier>(repo_ / "certs");
    }
    return *pki_;
  }

  // The default verifier_ is looked up in the body, after the arguments are evaluated, so a
  // Rewritten call in the argument list has already switched it.
  std::string Apply(const std::string& deltaBytes, const tarn3::PackageRef& from,
                    const crypto::signature_verifier* verifier = nullptr) {
    const fs::path file = tempRoot().root() / "delta.dat";
    WriteFile(file, deltaBytes, OpenMode::Binary);
    try {
      tarn3::apply_package_delta(from, repo_ / "package" / from.src, to_, out_ / "core.zip", file,
                                 verifier ? *verifier : *verifier_);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fs::path repo_, delta_, out_;
  nlohmann::json manifest_;
  std::unique_ptr<crypto::signature_verifier> verifier_;
  std::unique_ptr<standins::repository::Pki> pki_;
  tarn3::PackageRef from_, to_;
};

TEST_F(Deltas, RebuildsThePublishedPackageByteForByte) {
  const std::string delta = ReadFile(delta_, OpenMode::Binary);
  ASSERT_EQ(Apply(delta, from_), "ok");
  EXPECT_EQ(ReadFile(out_ / "core.zip", OpenMode::Binary),
            ReadFile(repo_ / "package" / to_.src, OpenMode::Binary));
  EXPECT_NO_THROW(tarn3::load_package(to_, out_ / "core.zip"));

  // The unverified variant does the same from the parsed container.
  fs::remove(out_ / "core.zip");
  tarn3::apply_verified_package_delta(from_, repo_ / "package" / from_.src, to_, out_ / "core.zip",
                                      delta_);
  EXPECT_EQ(tarn3::file_sha256_hex(out_ / "core.zip"), to_.sha256);
}

TEST_F(Deltas, AnArchiveAppendedAfterTheSignedPayloadIsNeverRead) {
  // A record of an ignored algorithm whose "intermediate" holds a whole other archive: a backward
  // search over the file would meet that archive's end record first.
  const fs::path foreign = tempRoot().root() / "foreign.zip";
  {
    utilities::ZipWriter writer(foreign);
    auto info = utilities::ZipWriter::FileInfo::make_default(0);
    info.password = to_.ZipPassword();
    auto adder = writer.NewEntry("delta.xml", info);
    adder.Write(std::string_view("<package-delta/>"));
  }
  const std::string zip = ReadFile(foreign, OpenMode::Binary);
  // Low byte first, for values below 65536: 300 is 0x012c and becomes 2c 01.
  auto u16 = [](std::size_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  };
  // A number, then three fields with their lengths in front: "s", "c" and the archive. That is 10
  // bytes plus the archive, whose size must fit in 16 bits.
  const std::string body = u16(4) + u16(1) + "s" + u16(1) + "c" + u16(zip.size()) + zip;
  const std::size_t n = body.size();
  // The body's length in four bytes, low byte first; the top one is fixed at zero, so the body
  // must stay below 16 MiB.
  const std::string record =
      std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), 0} +
      body;
  ASSERT_EQ(Apply(ReadFile(delta_, OpenMode::Binary) + record, from_), "ok");
  EXPECT_EQ(tarn3::file_sha256_hex(out_ / "core.zip"), to_.sha256);
}

TEST_F(Deltas, FailuresLeaveTheTargetAsItWasAndNoTemporaryFile) {
  auto replace = [](const std::string& pattern, const std::string& with) {
    // Captures by value, since the returned function runs after the arguments are gone. Each match
    // is replaced, so renaming package-delta changes the opening and closing tags together.
    return [=](std::string xml) { return std::regex_replace(xml, std::regex(pattern), with); };
  };
  tarn3::PackageRef otherOld = from_;
  otherOld.sha256 = std::string(64, '0');
  crypto::signature_verifier foreign(tempRoot().root() / "nowhere");
  struct Case {
    const char* what;
    // Run when its case is reached, not when the table is built, because Rewritten can replace
    // verifier_.
    std::function<std::string()> delta;
    tarn3::PackageRef from;
    const crypto::signature_verifier* verifier;
    std::string expected;  // a prefix
  } cases[] = {
      {"wrong old-sha256", [&] { return ReadFile(delta_, OpenMode::Binary); }, otherOld, nullptr,
       "package delta was not built for this package"},
      {"unknown instruction",
       [&] {
         return Rewritten(
             replace("</package-delta>", "<delete-file new-entry=\"x\"/></package-delta>"));
       },
       from_, nullptr, "unrecognized delta instruction 'delete-file': cannot apply delta"},
      {"bad patch header",
       [&] {
         // The document passes through unchanged and only the patch is replaced. CheckHeader's
         // conditions fail on both counts: 17 bytes are fewer than the 32 of a header, and the
         // text does not start with BSDIFF40.
         return Rewritten([](std::string x) { return x; },
                          {{"patches/1.bsdiff", "BSDIFF39 nonsense"}});
       },
       from_, nullptr, "Error applying patch: bad integrity check"},
      // A 32-byte patch whose header claims 4 GiB - 2 of output: refused before any of it is
      // reserved.
      {"new size beyond the package",
       [&] {
         // Both block lengths are zero and the size bytes, low byte first, give 4294967294, one
         // below the exclusive kMaxNewSize, so the header itself passes CheckHeader. The explicit
         // length 8 keeps the zero bytes that would otherwise end the literal.
         return Rewritten([](std::string x) { return x; },
                          {{"patches/1.bsdiff", "BSDIFF40" + std::string(16, '\0') +
                                                    std::string("\xfe\xff\xff\xff\0\0\0\0", 8)}});
       },
       from_, nullptr, "Error applying patch: new size 4294967294 cannot fit the new package of "},
      {"empty salt", [&] { return Rewritten(replace("aes-salt=\"[0-9a-f]*\"", "aes-salt=\"\"")); },
       from_, nullptr, "Patch failed: final package sha256 is "},
      {"bad signature", [&] { return ReadFile(delta_, OpenMode::Binary); }, from_, &foreign,
       "Could not "},
      {"root not package-delta", [&] { return Rewritten(replace("package-delta", "suite")); },
       from_, nullptr, "Malformed suite: root element is not <package-delta>"},
  };
  for (const auto& c : cases) {
    WriteFile(out_ / "core.zip", "previous package", OpenMode::Binary);
    const std::string result = Apply(c.delta(), c.from, c.verifier);
    EXPECT_EQ(result.rfind(c.expected, 0), 0u) << c.what << ": " << result;
    EXPECT_EQ(ReadFile(out_ / "core.zip", OpenMode::Binary), "previous package") << c.what;
    // Only core.zip may be here; delta.dat and rewritten.zip lie one level up and do not count.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1) << c.what;
  }
}

}  // namespace
