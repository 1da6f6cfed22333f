/*
 * Checks how repository and mirror paths are put together, how document file names are formed, and
 * how files travel to and from an optional mirror. The path tests touch no files; the mirror test
 * works in a temporary folder and goes through a miss, a copy out, a fetch back and a failing
 * fetch, in that order.
 */
#include "distribution/tarn3/Repo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;

TEST(RepoPaths, KindFoldersAndSingleNames) {
  const tarn3::Repo repo("/r");
  EXPECT_EQ(repo.get_package_file("a.zip"), fs::path("/r/package/a.zip"));
  EXPECT_EQ(repo.get_suite_file("s"), fs::path("/r/suite/s"));
  EXPECT_EQ(repo.get_supplement_file("s"), fs::path("/r/supplement/s"));
  EXPECT_EQ(repo.get_package_delta_file("d"), fs::path("/r/delta/d"));
  // A name must be a single path component. The explicit length 3 keeps the embedded NUL, which a
  // plain literal would cut off, leaving the valid name "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3)}) {
    EXPECT_THROW(repo.get_package_file(bad), std::runtime_error) << bad;
    EXPECT_THROW(tarn3::get_mirror_file(fs::path("/m"), "package", bad), std::runtime_error);
  }
  EXPECT_EQ(*tarn3::get_mirror_file(fs::path("/m"), "package", "a.zip"),
            fs::path("/m/package/a.zip"));
  // No mirror configured gives an empty optional instead of an exception.
  EXPECT_FALSE(tarn3::get_mirror_file(std::nullopt, "package", "a.zip"));
}

TEST(RepoPaths, SuiteAndSupplementFileNames) {
  tarn3::Suite suite;
  suite.name = "X";
  suite.version = "1.2";
  suite.nonce = "abc";
  EXPECT_EQ(tarn3::suite_filename(suite), "tarn3.X_1.2.abc.dat");
  suite.version.clear();
  // An empty version is reported as logic_error, unlike the runtime_error for a bad file name
  // above.
  EXPECT_THROW(tarn3::suite_filename(suite), std::logic_error);
  EXPECT_EQ(tarn3::supplement_filename("extras"), "tarn3.extras.dat");
}

class RepoMirror : public platform::testing::TempRootTest {};

TEST_F(RepoMirror, CopiesFromAndToTheMirror) {
  const fs::path root = tempRoot().root();
  const auto mirrorFile = tarn3::get_mirror_file(root / "mirror", "suite", "s.dat");
  std::vector<std::string> urls;
  const auto fetch = [&](const std::string& url) { urls.push_back(url); };
  EXPECT_FALSE(tarn3::try_copy_from_mirror(mirrorFile, fetch));  // no copy there yet
  EXPECT_FALSE(tarn3::try_copy_from_mirror(std::nullopt, fetch));

  orvlib::file::FileUtils::WriteFile(root / "s.dat", "suite", OpenMode::Binary);
  // The mirror folder has not been created yet, so the copy has to create the missing parents.
  tarn3::try_copy_to_mirror(root / "s.dat", mirrorFile);
  EXPECT_EQ(orvlib::file::FileUtils::ReadFile(*mirrorFile, OpenMode::Binary), "suite");
  EXPECT_TRUE(tarn3::try_copy_from_mirror(mirrorFile, fetch));
  // Exactly one entry also proves that the two earlier misses never called fetch.
  EXPECT_EQ(urls, std::vector<std::string>{"file:" + mirrorFile->string()});
  // An exception from fetch becomes a plain false, so a caller can go on without the mirror.
  EXPECT_FALSE(tarn3::try_copy_from_mirror(
      mirrorFile, [](const std::string&) { throw std::runtime_error("damaged"); }));
  // A mirror that cannot be written is only logged.
  EXPECT_NO_THROW(tarn3::try_copy_to_mirror(root / "missing", mirrorFile));
}

}  // namespace
