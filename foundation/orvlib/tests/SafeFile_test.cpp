/*
 * Checks that a file is replaced as a whole or not at all. New content goes to a temporary file
 * beside the target, and a commit renames it over the target; without a commit the temporary file
 * is removed. The fixture gives each test an empty data directory, and counting its entries
 * reveals leftovers. The last tests cover path clean-up and string conversions.
 */
#include "foundation/orvlib/SafeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/StringUtils.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using namespace orvlib::file;

class SafeFile : public platform::testing::TempRootTest {
 protected:
  fs::path target() { return tempRoot().root() / "data" / "file.xml"; }
  // Only the directory is created. The target itself is missing until a test writes it.
  void SetUp() override { fs::create_directories(target().parent_path()); }
  std::size_t entries() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator()));
  }
};

TEST_F(SafeFile, TemporaryNamesLieBesideTheTargetAndNeverRepeat) {
  SafeFileCommitter a(target());
  SafeFileCommitter b(target());
  EXPECT_EQ(a.GetTempFile().parent_path(), target().parent_path());
  const std::string name = a.GetTempFile().filename().native();
  // An rfind limited to position 0 tests for a prefix. The part between this prefix and the .tmp
  // ending varies, which keeps two committers for one target apart.
  EXPECT_EQ(name.rfind("~file.xml~", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_NE(a.GetTempFile(), b.GetTempFile());
  EXPECT_FALSE(fs::exists(a.GetTempFile()));  // nothing is created
}

TEST_F(SafeFile, WriterReplacesTheTargetOnlyOnCommit) {
  orvlib::file::FileUtils::WriteFile(target(), "old", orvlib::file::FileUtils::OpenMode::Binary);
  {
    SafeFileWriter writer(target());
    writer.Write(std::string_view("new content"));
    struct stat st {};
    ASSERT_EQ(::stat(writer.GetTempFile().c_str(), &st), 0);
    // Only the owner may read or write the temporary file. The check comes before the commit,
    // while that name still exists.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FileUtils::ReadFileText(target()), "old");
    writer.Commit();
    writer.Commit();  // a second commit does nothing
  }
  EXPECT_EQ(FileUtils::ReadFileText(target()), "new content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(SafeFile, UncommittedWriterAndMovedCommitterLeaveNoTemporaryFile) {
  {
    SafeFileWriter writer(target());
    writer.Write(std::string_view("lost"));
  }
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(entries(), 0u);

  SafeFileCommitter first(target());
  FileUtils::WriteFile(first.GetTempFile(), "moved", FileUtils::OpenMode::Binary);
  // Ownership of the temporary file moves along, so the Abort below must not delete it.
  SafeFileCommitter second(std::move(first));
  first.Abort();  // the moved-from object no longer owns the file
  EXPECT_TRUE(fs::exists(second.GetTempFile()));
  second.Commit();
  EXPECT_EQ(FileUtils::ReadFileText(target()), "moved");
}

TEST_F(SafeFile, CommittingAHardLinkOfTheTargetRemovesTheTemporaryName) {
  orvlib::file::FileUtils::WriteFile(target(), "kept", FileUtils::OpenMode::Binary);
  SafeFileCommitter committer(target());
  // When both names refer to the same file, POSIX rename succeeds and does nothing, leaving both
  // in place. Commit therefore has to remove the temporary name itself.
  fs::create_hard_link(target(), committer.GetTempFile());
  committer.Commit();
  EXPECT_TRUE(committer.IsCommitted());
  EXPECT_FALSE(fs::exists(committer.GetTempFile()));
  EXPECT_EQ(FileUtils::ReadFile(target(), FileUtils::OpenMode::Binary), "kept");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(SafeFile, FailuresNameThePaths) {
  // Neither parent directory exists, so creating the temporary file fails. The expected message
  // stops after ~file~ because the rest of the name varies.
  const fs::path missing = tempRoot().root() / "no" / "such" / "file";
  try {
    SafeFileWriter writer(missing);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(
        std::string(error.what())
            .rfind("Cannot create temp file " + (missing.parent_path() / "~file~").native(), 0),
        0u)
        << error.what();
  }
  SafeFileCommitter committer(target());  // no temporary file: the rename fails every time
  try {
    committer.Commit();
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(std::string(error.what())
                  .rfind("Failed to commit " + committer.GetTempFile().native() + " to " +
                             target().native(),
                         0),
              0u);
  }
}

TEST(PathSegments, DropDotAndEmptyElementsAndUpperCaseAsciiOnly) {
  // Only single dots and empty elements go: a/./b//c/ becomes a/b/c, while .. and a leading slash
  // stay. Upper-casing leaves the two bytes of the accented letter alone, so Caf\xc3\xa9 becomes
  // CAF\xc3\xa9.
  struct Case {
    const char* in;
    const char* out;
    const char* upper;
  } cases[] = {
      {"a/./b//c/", "a/b/c", "A/B/C"},
      {"/root/../x/./", "/root/../x", "/ROOT/../X"},
      {"./", "", ""},
      {"Caf\xc3\xa9/dir", "Caf\xc3\xa9/dir", "CAF\xc3\xa9/DIR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileUtils::SanitizePathSegments(c.in).native(), c.out) << c.in;
    EXPECT_EQ(FileUtils::SanitizePathSegmentsToUpper(c.in).native(), c.upper) << c.in;
  }
}

TEST(StringConversions, SystemErrorMessageAndUtf8Paths) {
  EXPECT_EQ(orvlib::string::FormatSystemErrorMessage(ENOENT, "Opening x"),
            "Opening x: " + orvlib::string::FormatSystemError(ENOENT));
  const std::string text = "dir/\xe2\x82\xac.txt";
  // A non-ASCII name must survive the trip to a path and back unchanged.
  EXPECT_EQ(orvlib::string::PathToUtf8(orvlib::string::Utf8ToPath(text)), text);
}

}  // namespace
