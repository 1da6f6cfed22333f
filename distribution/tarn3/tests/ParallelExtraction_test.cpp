// Extraction decodes a package's entries on several threads: what must hold whatever the timing
// of those threads (the first failing entry decides, nothing unchecked is left, the later entry of
// one path wins).

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/ZipFormat.h"
#include "distribution/tarn3/ZipReader.h"
#include "distribution/tarn3/ZipWriter.h"
#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;

struct PackageFile {
  std::string name;
  std::string content;
};

constexpr char kDamaged[] = "tarn3::extract_package_to: error extracting from zip file";

std::string Content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + (x >> 24) % 20);
  }
  return out;
}

std::string Name(int i) { return "dir/f" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

class ParallelExtraction : public platform::testing::TempRootTest {
 protected:
  fs::path Path(const std::string& name) { return tempRoot().root() / name; }

  // The package of `files`; each entry named in `damaged` gets one byte of its encrypted data
  // flipped halfway through (its authentication code then fails).
  tarn3::PackageRef Make(const fs::path& path, const std::vector<PackageFile>& files,
                         const std::set<std::string>& damaged = {}) {
    tarn3::PackageRef ref;
    ref.name = "core";
    ref.version = "2";
    ref.nonce = "b";
    ref.src = "core.zip";
    ref.decode_path = ".";
    {
      // LZMA and AES as the repository's packages, at a low level: preset 9 makes every entry's
      // encoder set up its 64 MiB dictionary, which costs seconds under the sanitizers.
      utilities::ZipWriter writer(path);
      for (const PackageFile& file : files) {
        auto info = utilities::ZipWriter::FileInfo::make_default(0);
        info.method = utilities::zip::kMethodLzma;
        info.level = 1;
        info.password = ref.ZipPassword();
        auto adder = writer.NewEntry(file.name, info);
        adder.Write(file.content);
        adder.Finish();
      }
      writer.Close();
    }
    std::string bytes = ReadFile(path, OpenMode::Binary);
    {
      utilities::ZipReader reader(path);
      for (bool more = reader.GoToFirstEntry(); more; more = reader.GoToNextEntry()) {
        utilities::ZipFileRecord info;
        reader.GetCurrentEntryInfo(info);
        if (damaged.count(info.filename) == 0) {
          continue;
        }
        const auto at = static_cast<std::size_t>(info.disk_offset);
        const auto u16 = [&](std::size_t i) {
          return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
        };
        const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
        bytes[data + static_cast<std::size_t>(info.compressed_size) / 2] ^= 0x20;
      }
    }
    if (!damaged.empty()) {
      WriteFile(path, bytes, OpenMode::Binary);
    }
    ref.size = bytes.size();
    ref.sha256 = tarn3::file_sha256_hex(path);
    return ref;
  }

  static bool All(const fs::path&, fs::path&) { return true; }

  std::string Extract(const tarn3::PackageRef& ref, const fs::path& package, const fs::path& target,
                      tarn3::ExtractFilter filter = &ParallelExtraction::All) {
    try {
      auto reader = tarn3::load_package(ref, package);
      std::set<fs::path> extracted;
      tarn3::extract_package_filtered(ref, reader, target, extracted, filter);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Every file below `target` is one of `files` with its whole content: no temporary file, no
  // part of an entry.
  static void ExpectOnlyCompleteFiles(const fs::path& target, const std::vector<PackageFile>& files,
                                      const std::string& what) {
    for (const auto& item : fs::recursive_directory_iterator(target)) {
      if (item.is_directory()) {
        continue;
      }
      const std::string name = item.path().lexically_relative(target).generic_string();
      bool known = false;
      for (const PackageFile& file : files) {
        if (file.name == name) {
          known = true;
          EXPECT_TRUE(ReadFile(item.path(), OpenMode::Binary) == file.content)
              << what << ": " << name << " is not complete";
        }
      }
      EXPECT_TRUE(known) << what << ": " << name << " was left behind";
    }
  }
};

TEST_F(ParallelExtraction, TheFirstFailingEntryDecidesAndEveryEntryBeforeItIsComplete) {
  struct Case {
    const char* what;
    std::set<std::string> damaged;
    int climbing;  // the entry whose name leaves the target, or -1
    int failing;   // the first failing entry
    const char* error;
    bool laterNeverWritten;  // the walk itself stopped at the failing entry
  } cases[] = {
      {"a damaged entry in the middle", {Name(5)}, -1, 5, kDamaged, false},
      {"a damaged entry before a name that leaves the target", {Name(3)}, 9, 3, kDamaged, false},
      {"a name that leaves the target before a damaged entry",
       {Name(9)},
       3,
       3,
       "tarn3::extract_package_to: entry ../x leaves the target folder",
       true},
  };
  int round = 0;
  for (const Case& c : cases) {
    std::vector<PackageFile> files;
    for (int i = 0; i < 14; ++i) {
      files.push_back({i == c.climbing ? "../x" : Name(i), Content(96u << 10, 100 * round + i)});
    }
    const fs::path package = Path("core" + std::to_string(round) + ".zip");
    const fs::path target = Path("target" + std::to_string(round) + "/inside");
    ++round;
    fs::create_directories(target);
    const auto ref = Make(package, files, c.damaged);

    EXPECT_EQ(Extract(ref, package, target), c.error) << c.what;
    for (int i = 0; i < c.failing; ++i) {
      EXPECT_TRUE(fs::exists(target / files[i].name)) << c.what << ": " << files[i].name;
    }
    EXPECT_FALSE(fs::exists(target / files[c.failing].name)) << c.what;
    EXPECT_FALSE(fs::exists(target.parent_path() / "x")) << c.what;
    if (c.laterNeverWritten) {
      for (std::size_t i = c.failing; i < files.size(); ++i) {
        EXPECT_FALSE(fs::exists(target / files[i].name)) << c.what << ": " << files[i].name;
      }
    }
    ExpectOnlyCompleteFiles(target, files, c.what);
  }
}

TEST_F(ParallelExtraction, AFailureStopsTheEntriesStillRunningAndLeavesNoPartOfThem) {
  // The damaged entry is small and comes first: it fails while the large ones behind it are
  // being decoded and the queue is full.
  std::vector<PackageFile> files{{Name(0), Content(4u << 10, 1)}};
  for (int i = 1; i < 24; ++i) {
    files.push_back({Name(i), Content(256u << 10, i + 1)});
  }
  const fs::path package = Path("core.zip");
  const auto ref = Make(package, files, {Name(0)});
  for (int round = 0; round < 3; ++round) {
    const fs::path target = Path("target" + std::to_string(round));
    fs::create_directories(target);
    EXPECT_EQ(Extract(ref, package, target), kDamaged);
    EXPECT_FALSE(fs::exists(target / Name(0)));
    ExpectOnlyCompleteFiles(target, files, "round " + std::to_string(round));
  }
}

TEST_F(ParallelExtraction, EntriesOfOnePathRunOneAfterTheOther) {
  // The earlier entry is the larger: run at once, it would finish last.
  const std::string large = Content(1u << 20, 7);
  struct Case {
    const char* what;
    std::vector<PackageFile> files;
    const char* result;
    const char* path;  // what the target holds afterwards
    std::string content;
  } cases[] = {
      {"the later entry of one target wins",
       {{"a/x", large}, {"b/x", "later"}},
       "ok",
       "same/x",
       "later"},
      {"a file where a later entry needs a folder",
       {{"c", large}, {"c/y", "below"}},
       "tarn3::extract_package_to: entry c/y leaves the target folder",
       "c",
       large},
  };
  int round = 0;
  for (const Case& c : cases) {
    const fs::path package = Path("core" + std::to_string(round) + ".zip");
    const fs::path target = Path("target" + std::to_string(round));
    ++round;
    fs::create_directories(target);
    const auto ref = Make(package, c.files);
    auto sameFolder = [](const fs::path& entry, fs::path& relative) {
      const std::string first = entry.begin()->string();
      if (first == "a" || first == "b") {
        relative = "same" / relative.filename();
      }
      return true;
    };
    EXPECT_EQ(Extract(ref, package, target, sameFolder), c.result) << c.what;
    EXPECT_TRUE(ReadFile(target / c.path, OpenMode::Binary) == c.content) << c.what;
  }
}

}  // namespace
