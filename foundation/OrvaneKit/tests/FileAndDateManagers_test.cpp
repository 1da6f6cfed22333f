/*
 * Runs the file manager on real files in a temporary root and checks that the default managers are
 * shared. The fixture maps paths such as `/data/file` into that root, and `moveError` turns a
 * failed move's exception into a value, so a test can compare the error and then the files left
 * behind. The last test calls both defaults from eight threads and brackets the date manager's
 * clock between two direct readings.
 */
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/OrvaneKit/OSFDateManager.h"
#include "foundation/OrvaneKit/OSFFileManager.h"
#include "foundation/OrvaneKit/PlatformError.h"
#include "platform/testing/TempRootTest.h"

using namespace OrvaneKit;
namespace pf = platform::foundation;

class OSFFileManagerTest : public platform::testing::TempRootTest {
 protected:
  OSFFileManager manager;

  std::string path(const char* absolutePath) { return tempRoot().path(absolutePath).string(); }

  // The move's error, or nothing when the move succeeded.
  std::optional<pf::Error> moveError(const std::string& from, const std::string& to) {
    try {
      manager.moveItem(from, to);
      return std::nullopt;
    } catch (const PlatformError& e) {
      return e.error();
    }
  }
};

TEST_F(OSFFileManagerTest, FileExistsForFilesFoldersAndLinksToThem) {
  tempRoot().writeFile("/data/file", "x");
  tempRoot().makeDirectory("/data/folder");
  std::filesystem::create_symlink(path("/data/file"), path("/data/good-link"));
  // Existence is judged at the far end of a link: this link is itself on disk, but its target is
  // not, so the answer below is false.
  std::filesystem::create_symlink(path("/data/missing"), path("/data/dangling-link"));

  EXPECT_TRUE(manager.fileExists(path("/data/file")));
  EXPECT_TRUE(manager.fileExists(path("/data/folder")));
  EXPECT_TRUE(manager.fileExists(path("/data/good-link")));
  EXPECT_FALSE(manager.fileExists(path("/data/dangling-link")));
  EXPECT_FALSE(manager.fileExists(path("/data/missing")));
  EXPECT_FALSE(manager.fileExists(""));
}

TEST_F(OSFFileManagerTest, MoveRenamesFilesAndFolders) {
  tempRoot().writeFile("/data/folder/inner", "kept");
  EXPECT_EQ(moveError(path("/data/folder"), path("/data/renamed")), std::nullopt);
  EXPECT_FALSE(manager.fileExists(path("/data/folder")));
  EXPECT_EQ(tempRoot().readFile("/data/renamed/inner"), "kept");
}

TEST_F(OSFFileManagerTest, MoveNeverReplacesAnExistingDestination) {
  tempRoot().writeFile("/data/source", "new");
  tempRoot().writeFile("/data/target", "old");
  tempRoot().makeDirectory("/data/empty-folder");

  for (const char* target : {"/data/target", "/data/empty-folder"}) {
    auto error = moveError(path("/data/source"), path(target));
    ASSERT_TRUE(error) << target;
    EXPECT_EQ(error->domain(), pf::NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), OSFFileWriteFileExistsError);
    // A bare POSIX `rename` would overwrite the file and give EISDIR for the folder; EEXIST for
    // both means that any existing name has to be refused.
    EXPECT_EQ(error->underlyingError()->code(), EEXIST);
    // The text names the receiving folder, `data`, and not the final name, so both targets give
    // the same sentence.
    EXPECT_EQ(error->localizedDescription(),
              "\u201csource\u201d couldn\u2019t be moved to \u201cdata\u201d because an item "
              "with the same name already exists.");
  }
  EXPECT_EQ(tempRoot().readFile("/data/source"), "new");
  EXPECT_EQ(tempRoot().readFile("/data/target"), "old");
}

TEST_F(OSFFileManagerTest, MoveFailsWithoutSourceOrDestinationFolder) {
  tempRoot().writeFile("/data/source", "x");
  struct Case {
    const char *from, *to;
  } cases[] = {
      {"/data/missing", "/data/anywhere"},
      {"/data/source", "/data/no-such-folder/target"},
  };
  for (const auto& c : cases) {
    auto error = moveError(path(c.from), path(c.to));
    ASSERT_TRUE(error) << c.from << " -> " << c.to;
    EXPECT_EQ(error->code(), OSFFileNoSuchFileError);
    EXPECT_EQ(error->underlyingError()->code(), ENOENT);
  }
  // A failed move must not create the missing parent folder on its way, nor lose the source.
  EXPECT_FALSE(manager.fileExists(path("/data/no-such-folder")));
  EXPECT_TRUE(manager.fileExists(path("/data/source")));
}

TEST(OSFDefaultManagers, AreMadeOnceEvenUnderConcurrentFirstUse) {
  std::vector<std::shared_ptr<OSFDateManagerProtocol>> dates(8);
  std::vector<const OSFFileManager*> files(8);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while the threads run. Each thread writes
  // only its own slot, so no lock is needed, and the joins below make the writes visible before
  // they are compared.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      dates[i] = OSFDateManager::getDefaultManager();
      files[i] = OSFFileManager::defaultManager().get();
    });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(dates[i], dates[0]);
    EXPECT_EQ(files[i], files[0]);
  }
  auto before = pf::Date::now();
  auto now = dates[0]->date();
  EXPECT_LE(before, now);
  EXPECT_LE(now, pf::Date::now());
}
