/*
 * Exercises atomic writes, limited reads and the cleanup of leftover temporary files on a real
 * folder. A write goes through a callback that fills a temporary file, which takes the final name
 * only after the callback succeeds; a failed or refused write leaves the old contents and no extra
 * entry. Failures are checked twice, by the Cocoa code of the error and by the errno value it
 * carries.
 */
#include "platform/foundation/FileIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/TempRootTest.h"

namespace platform::foundation {
namespace {

class FileIOTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(tempRoot().path("/io")); }
  // An empty name gives the folder itself, which the entry count below relies on.
  std::string file(const std::string& name) { return tempRoot().path("/io/" + name).string(); }
};

// Answers 0 when the file cannot be examined, so a missing file fails a comparison with a real
// mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(FileIOTest, TheTemporaryFileIsPrivateUntilItTakesTheNameAndItsMode) {
  const std::string path = file("settings.plist");
  // With the mask cleared, the modes seen are those the writer asked for, not ones the process
  // mask happened to narrow. The old mask is put back before the first assertion that could leave
  // the test early.
  const mode_t saved = ::umask(0);
  mode_t whileWriting = 0;
  const bool written = writeFileAtomically(
      path,
      [&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        whileWriting = st.st_mode & 07777;
        return writeAll(fd, Data{'o', 'k'});
      },
      AtomicWriteOptions{0644, false});
  ::umask(saved);
  ASSERT_TRUE(written);
  EXPECT_EQ(whileWriting, 0600u);  // a writer killed here leaves nothing readable by others
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(readDataFromFile(path), (Data{'o', 'k'}));
}

TEST_F(FileIOTest, AbandonedAndRefusedWritesLeaveNoTrace) {
  const std::string path = file("key");
  ASSERT_TRUE(writeDataAtomically(Data{'1'}, path, nullptr, 0600));

  Error error("", 0);
  // The comma expression writes a byte, then sets errno, then answers false. The order matters:
  // errno is set last so that the write cannot change it before the error is built from it.
  EXPECT_FALSE(writeFileAtomically(
      path, [](int fd) { return writeAll(fd, Data{'2'}), errno = ENOSPC, false; }, {}, &error));
  EXPECT_EQ(error.code(), NSFileWriteUnknownError);
  EXPECT_EQ(posixErrorNumber(error), ENOSPC);

  // The second option set to true refuses a name that is already taken, even though the callback
  // itself succeeds.
  EXPECT_FALSE(writeFileAtomically(
      path, [](int fd) { return writeAll(fd, Data{'3'}); }, AtomicWriteOptions{0600, true},
      &error));
  EXPECT_EQ(error.code(), NSFileWriteFileExistsError);
  EXPECT_EQ(readDataFromFile(path), Data{'1'});

  ASSERT_TRUE(writeFileAtomically(
      file("new"), [](int fd) { return writeAll(fd, Data{'4'}); }, AtomicWriteOptions{0600, true}));
  EXPECT_EQ(readDataFromFile(file("new")), Data{'4'});
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file("")))
    ++entries;
  EXPECT_EQ(entries, 2u);  // "key" and "new", no temporary file
}

TEST_F(FileIOTest, CarefulReadsRefuseWhatIsNotAPlainSmallFile) {
  const std::string fifo = file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = file("big");
  std::ofstream(big) << std::string(100, 'x');
  std::filesystem::create_symlink(big, file("link"));

  struct Case {
    std::string path;
    ReadLimits limits;
    std::int64_t code;
    int posix;
  } cases[] = {
      {fifo, {}, NSFileReadUnknownError, EINVAL},  // answered at once, never blocked in open()
      {file("."), {}, NSFileReadUnknownError, EINVAL},
      {big, {99, true}, NSFileReadTooLargeError, EFBIG},
      {file("link"), {SIZE_MAX, false}, NSFileReadUnknownError, ELOOP},
      {file("missing"), {}, NSFileReadNoSuchFileError, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error error("", 0);
    EXPECT_FALSE(readDataFromFile(c.path, c.limits, &error));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(posixErrorNumber(error), c.posix);
  }
  // The size limit is inclusive: the 100-byte file was refused at a limit of 99 and is read whole
  // at 100.
  EXPECT_EQ(readDataFromFile(big, ReadLimits{100, true})->size(), 100u);
  EXPECT_EQ(readDataFromFile(file("link"))->size(), 100u);
}

TEST_F(FileIOTest, OnlyStaleTemporaryFilesOfOurNamingAreRemoved) {
  const std::string path = file("domain.plist");
  for (const char* name :
       {"domain.plist.tmp.a1B2c3", "domain.plist.tmp.ZZZZZZ", "domain.plist.tmp.toolong7",
        "domain.plist.tmp.ab", "other.tmp.a1B2c3", "domain.plist"})
    std::ofstream(file(name)) << "x";
  std::filesystem::create_directory(file("domain.plist.tmp.dir123"));
  // The two removed have exactly six characters after ".tmp.". Of the rest, "toolong7" has eight,
  // "ab" has two, "other" belongs to a different file, and "dir123" fits the pattern but is a
  // folder.
  EXPECT_EQ(removeStaleTemporaryFiles(path), 2u);
  for (const char* kept : {"domain.plist.tmp.toolong7", "domain.plist.tmp.ab", "other.tmp.a1B2c3",
                           "domain.plist", "domain.plist.tmp.dir123"})
    EXPECT_TRUE(std::filesystem::exists(file(kept))) << kept;
  EXPECT_FALSE(std::filesystem::exists(file("domain.plist.tmp.a1B2c3")));
}

}  // namespace
}  // namespace platform::foundation
