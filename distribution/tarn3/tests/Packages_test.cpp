/*
 * Writes small encrypted packages into a temporary root and checks loading, extraction and pruning
 * against them. The usual path is Make, which writes a package and returns a matching reference,
 * then Extract, which loads it and unpacks it through a filter while collecting the keys of the
 * files it handled. Pruning then deletes whatever in the target has no key in that set. Failures
 * are compared by their exact text, and the target and its surroundings are inspected afterwards
 * for files that should not have appeared or changed.
 */
#include "distribution/tarn3/Packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"
#include "trust/crypto/Encoding.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;
using standins::repository::PackageFile;

class Packages : public platform::testing::TempRootTest {
 protected:
  fs::path Path(const std::string& name) { return tempRoot().root() / name; }

  // Leaves size and sha256 unset; they match a real file only after Make has written the package.
  tarn3::PackageRef Ref(const std::string& decodePath = ".") {
    tarn3::PackageRef ref;
    ref.name = "core";
    ref.version = "2";
    ref.nonce = "b";
    ref.src = "core.zip";
    ref.decode_path = decodePath;
    return ref;
  }

  // A package whose entry names are then changed byte for byte (the writer itself makes every
  // name relative, so a hostile absolute name is patched in afterwards).
  tarn3::PackageRef Make(const fs::path& path, std::vector<PackageFile> files,
                         const std::vector<std::pair<std::string, std::string>>& renames = {},
                         const std::string& decodePath = ".") {
    tarn3::PackageRef ref = Ref(decodePath);
    // The cheapest LZMA preset: these packages are only read, and preset 9 reserves 674 MiB.
    standins::repository::WritePackage(ref, files, path, 0);
    if (!renames.empty()) {
      std::string bytes = ReadFile(path, OpenMode::Binary);
      for (const auto& [from, to] : renames) {
        // Overwrites to.size() bytes in place, so both names must have the same length, or
        // neighbouring archive bytes are lost and offsets shift. A zip stores each name in the
        // local header and again in the central directory, hence the loop over all matches.
        // Searching on from at + 1 lets it end even when both names are equal.
        for (std::size_t at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + 1)) {
          bytes.replace(at, to.size(), to);
        }
      }
      WriteFile(path, bytes, OpenMode::Binary);
      // The patched bytes no longer match what the writer recorded. Without a new size and
      // checksum, load_package would refuse the file before extraction ever saw the changed name.
      ref.size = bytes.size();
      ref.sha256 = tarn3::file_sha256_hex(path);
    }
    return ref;
  }

  // Accepts every entry and leaves its relative target path as it is.
  static bool All(const fs::path&, fs::path&) { return true; }

  // Errors from loading and from extraction both come back as text. The set belongs to the caller,
  // so a test can still see what was registered after a failure.
  std::string Extract(const tarn3::PackageRef& ref, const fs::path& package, const fs::path& target,
                      std::set<fs::path>& extracted, tarn3::ExtractFilter filter = &Packages::All) {
    try {
      auto reader = tarn3::load_package(ref, package);
      tarn3::extract_package_filtered(ref, reader, target, extracted, filter);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(Packages, LoadChecksSizeAndChecksum) {
  const fs::path package = Path("core.zip");
  const tarn3::PackageRef ref = Make(package, {{"a.txt", "alpha"}});
  EXPECT_NO_THROW(tarn3::load_package(ref, package));

  auto failure = [&](const tarn3::PackageRef& r, const fs::path& p) -> std::string {
    try {
      tarn3::load_package(r, p);
      return "loaded";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string hex = ref.sha256;
  tarn3::PackageRef upper = ref;
  // The digest is compared case-sensitively: the same checksum in capitals is refused.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(failure(upper, package), "load_package " + package.native() +
                                         ": invalid checksum: expected " + upper.sha256 +
                                         ", but got " + hex);
  const std::string bytes = ReadFile(package, OpenMode::Binary);
  // One extra byte makes both size and checksum wrong; the message shows that size is checked
  // first.
  WriteFile(Path("long.zip"), bytes + "x", OpenMode::Binary);
  EXPECT_EQ(failure(ref, Path("long.zip")),
            "load_package " + Path("long.zip").native() + ": invalid file size: expected " +
                std::to_string(ref.size) + ", but got " + std::to_string(ref.size + 1));
  WriteFile(Path("short.zip"), bytes.substr(0, bytes.size() - 1), OpenMode::Binary);
  tarn3::PackageRef shortRef = ref;
  // Size is lowered along with the file, so the size check passes and the checksum has to catch
  // the cut.
  shortRef.size = ref.size - 1;
  EXPECT_NE(failure(shortRef, Path("short.zip")).find(": invalid checksum: expected "),
            std::string::npos);
  EXPECT_EQ(failure(ref, Path("missing.zip"))
                .rfind("load_package " + Path("missing.zip").native() + ": file_size", 0),
            0u);
}

TEST_F(Packages, ExtractsFiltersSkipsUpToDateFilesAndPrunes) {
  const fs::path package = Path("core.zip");
  const tarn3::PackageRef ref =
      Make(package,
           {{"./a.txt", "alpha"}, {"dir/b.txt", "beta"}, {"Dir/B.TXT", "case"}, {"skip.txt", "s"}},
           {}, ".");
  const fs::path target = Path("target");
  fs::create_directories(target / "old");
  // Two kinds of leftover for pruning: stale.txt is not in the package at all, while skip.txt is
  // in it but gets filtered out.
  WriteFile(target / "old" / "stale.txt", "stale", OpenMode::Binary);
  WriteFile(target / "skip.txt", "left over", OpenMode::Binary);

  std::set<fs::path> extracted;
  auto filter = [](const fs::path& entry, fs::path&) { return entry != "skip.txt"; };
  ASSERT_EQ(Extract(ref, package, target, extracted, filter), "ok");
  EXPECT_EQ(ReadFile(target / "a.txt", OpenMode::Binary), "alpha");
  EXPECT_EQ(ReadFile(target / "dir" / "b.txt", OpenMode::Binary), "beta");
  // Keys are upper-cased full target paths, so names differing only in case count as one file.
  EXPECT_EQ(extracted.count(orvlib::file::FileUtils::SanitizePathSegmentsToUpper(target / "a.txt")),
            1u);
  EXPECT_EQ(
      extracted.count(orvlib::file::FileUtils::SanitizePathSegmentsToUpper(target / "dir/b.txt")),
      1u);
  EXPECT_EQ(extracted.size(), 2u);  // "Dir/B.TXT" shares the key of "dir/b.txt"

  // A second extraction leaves files with the right content alone.
  struct stat before {};
  ::stat((target / "a.txt").c_str(), &before);
  std::set<fs::path> again;
  ASSERT_EQ(Extract(ref, package, target, again, filter), "ok");
  struct stat after {};
  ::stat((target / "a.txt").c_str(), &after);
  // An unchanged inode shows that the file was not replaced by a newly written one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Passing the second run's set matters: a.txt survives only because files skipped as up to date
  // are registered too.
  tarn3::prune_unextracted_files(target, again);
  EXPECT_FALSE(fs::exists(target / "skip.txt"));  // filtered out, so not registered
  EXPECT_FALSE(fs::exists(target / "old"));       // held only pruned files
  EXPECT_TRUE(fs::exists(target / "a.txt"));
  EXPECT_TRUE(fs::exists(target / "dir"));

  // With an empty set nothing is kept, and the target folder itself goes as well.
  tarn3::prune_unextracted_files(target, {});
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Packages, AFileThatIsNoReadableArchiveFailsAndChangesNothing) {
  const fs::path package = Path("core.zip");
  const tarn3::PackageRef good = Make(package, {{"a.txt", "alpha"}, {"dir/b.txt", "beta"}});
  const std::string bytes = ReadFile(package, OpenMode::Binary);
  const fs::path target = Path("target");
  fs::create_directories(target);
  std::set<fs::path> extracted;
  ASSERT_EQ(Extract(good, package, target, extracted), "ok");

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut before its directory", bytes.substr(0, bytes.size() / 2)},
      {"cut in its end record", bytes.substr(0, bytes.size() - 3)},
      {"no archive at all", "just some text, no archive"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    WriteFile(package, c.bytes, OpenMode::Binary);
    tarn3::PackageRef ref = good;
    // Size and checksum are made to fit the broken bytes, so those checks pass and reading the
    // archive is what fails.
    ref.size = c.bytes.size();
    ref.sha256 = tarn3::file_sha256_hex(package);
    std::set<fs::path> again;
    EXPECT_EQ(Extract(ref, package, target, again),
              "tarn3::extract_package_to: package core.zip is not a readable archive: -103")
        << c.what;
    // Nothing is registered after this failure. Pruning with such an empty set would delete the
    // whole target, as the previous test shows.
    EXPECT_TRUE(again.empty()) << c.what;
    EXPECT_EQ(ReadFile(target / "a.txt", OpenMode::Binary), "alpha") << c.what;
    EXPECT_EQ(ReadFile(target / "dir" / "b.txt", OpenMode::Binary), "beta") << c.what;
  }
}

TEST_F(Packages, HostileEntryNamesNeverLeaveTheTarget) {
  // The target sits two levels below the root so that an escape lands somewhere the test can look:
  // "../x" would give inside/x, and the decode path "../.." would give x directly in the root.
  const fs::path target = Path("inside/target");
  const fs::path outside = Path("outside");
  fs::create_directories(target);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, target / "link");

  struct Case {
    const char* what;
    std::string stored;  // written by the writer, then renamed to `name`
    std::string name;
    std::string decodePath;
  } cases[] = {
      {"climbs", "../x", "../x", "."},
      {"absolute", "_outside_x", "/" + Path("outside/x").native().substr(1), "."},
      {"climbs after a folder", "a/../../x", "a/../../x", "."},
      {"through a link", "link/x", "link/x", "."},
      {"decode path climbs", "x", "x", "../.."},
  };
  for (const auto& c : cases) {
    std::string stored = c.stored;
    // Make patches names in place, so the placeholder is padded with underscores to the length of
    // the absolute path, which depends on the temporary root. In the other cases both names are
    // equal and the patch changes nothing.
    if (stored.size() < c.name.size()) stored.resize(c.name.size(), '_');
    const fs::path package = Path("hostile.zip");
    const auto ref = Make(package, {{stored, "evil"}}, {{stored, c.name}}, c.decodePath);
    std::set<fs::path> extracted;
    EXPECT_EQ(Extract(ref, package, target, extracted),
              "tarn3::extract_package_to: entry " + c.name + " leaves the target folder")
        << c.what;
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
    EXPECT_FALSE(fs::exists(Path("inside/x"))) << c.what;
    EXPECT_FALSE(fs::exists(Path("x"))) << c.what;
  }

  // A filter that makes the target absolute is refused the same way.
  const fs::path package = Path("plain.zip");
  const auto ref = Make(package, {{"x", "evil"}});
  std::set<fs::path> extracted;
  auto absolute = [&](const fs::path&, fs::path& relative) {
    // Joining a folder with an absolute path in std::filesystem yields the absolute path alone, so
    // this would drop the target entirely. The error still names the entry, x, and not the path
    // chosen by the filter.
    relative = outside / "x";
    return true;
  };
  EXPECT_EQ(Extract(ref, package, target, extracted, absolute),
            "tarn3::extract_package_to: entry x leaves the target folder");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Packages, UpToDateTestNeverReadsThroughALink) {
  const fs::path package = Path("core.zip");
  const auto ref = Make(package, {{"a.txt", "alpha"}});
  const fs::path target = Path("target");
  fs::create_directories(target);
  // The linked file holds exactly the entry's content. A comparison that followed the link would
  // find a.txt up to date and leave the link in place, so the is_symlink check below is the one
  // that decides.
  WriteFile(Path("elsewhere.txt"), "alpha", OpenMode::Binary);
  fs::create_symlink(Path("elsewhere.txt"), target / "a.txt");
  std::set<fs::path> extracted;
  ASSERT_EQ(Extract(ref, package, target, extracted), "ok");
  EXPECT_FALSE(fs::is_symlink(target / "a.txt"));  // replaced by the extracted file
  EXPECT_EQ(ReadFile(target / "a.txt", OpenMode::Binary), "alpha");
  EXPECT_EQ(ReadFile(Path("elsewhere.txt"), OpenMode::Binary), "alpha");
}

}  // namespace
