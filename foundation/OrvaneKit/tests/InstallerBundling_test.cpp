/*
 * Tests how the extracted installer folder is renamed to a `.bundle`, first on real files under a
 * temporary root, then with a scripted file manager. Bundling checks for the tool inside the
 * bundle, moves the folder if the tool is absent, and checks again if the move fails. The
 * real-file tests look at what is left on disk and at the captured `update` log lines, while the
 * scripted test pins the exact sequence of calls. The file manager is shared through
 * `TARN3Common`, so it has to be put back after each test.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/OrvaneKit/PlatformError.h"
#include "foundation/OrvaneKit/TARN3Common.h"
#include "foundation/OrvaneKit/TARN3Constants.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

using namespace OrvaneKit;
namespace pf = platform::foundation;

namespace {

constexpr const char* cid = "/Library/Caches/com.orvane.pex/CID";
constexpr const char* kestrun =
    "/Library/Caches/com.orvane.pex/CID/Orvane Installer.bundle/Contents/MacOS/tools/Kestrun";

// A path under the CID folder. (Appended, not `std::string(cid) + rest`: GCC 12 at -O2 and above
// misreports that concatenation as a copy beyond the string object.)
std::string inCid(const char* rest) { return std::string(cid).append(rest); }

// Records the calls it receives and answers from a script.
class ScriptedFileManager : public OSFFileManagerProtocol {
 public:
  std::vector<std::string> calls;
  // Each `fileExists` call removes one answer from the front, so a script needs at least as many
  // answers as there will be checks; `front()` on an empty vector is undefined.
  std::vector<bool> existsAnswers;  // consumed in order
  bool moveFails = false;

  bool fileExists(const std::string& atPath) override {
    calls.push_back("exists " + atPath);
    bool answer = existsAnswers.front();
    existsAnswers.erase(existsAnswers.begin());
    return answer;
  }
  void moveItem(const std::string& atPath, const std::string& toPath) override {
    // The call is recorded before the throw, so a failed move still shows in `calls`.
    calls.push_back("move " + atPath + " -> " + toPath);
    if (moveFails) throw std::runtime_error("scripted failure");
  }
};

}  // namespace

class InstallerBundlingTest : public platform::testing::TempRootTest {
 protected:
  // The file manager set in `TARN3Common` outlives a test. Without this reset, a later test would
  // talk to the last fake and its used-up script.
  void TearDown() override { TARN3Common::setFileManager(OSFFileManager::defaultManager()); }

  std::string path(const std::string& absolutePath) {
    return tempRoot().path(absolutePath).string();
  }
  std::vector<std::string> updateLines() { return capture.messages("update"); }

  platform::log::CaptureSink capture;
};

TEST_F(InstallerBundlingTest, ConstantsFollowTheCacheFolderUnderTheRoot) {
  EXPECT_EQ(TARN3Constants::repoDir(), path("/Library/Caches/com.orvane.pex/warehouse"));
  EXPECT_EQ(TARN3Constants::cidDir(), path(cid));
  EXPECT_EQ(TARN3Constants::installerUnbundled(), path(inCid("/Orvane Installer")));
  EXPECT_EQ(TARN3Constants::installerBundleInCID(), path(inCid("/Orvane Installer.bundle")));
  EXPECT_EQ(TARN3Constants::kestrunInBundle(), path(kestrun));
  EXPECT_STREQ(TARN3Constants::defaultProduct, "tovel");
  EXPECT_STREQ(TARN3Constants::defaultPlatform, "MACOS-LATEST");
  EXPECT_STREQ(TARN3Constants::quarnelSubscriptionId, "Quarnel");
  EXPECT_STREQ(TARN3Constants::recommendedTag, "RECOMMENDED");
}

TEST_F(InstallerBundlingTest, CompleteBundleIsLeftAlone) {
  tempRoot().writeFile(kestrun, "tool");
  // The tool is already in the bundle, so this leftover folder must stay where it is: a move would
  // make it vanish, and an attempt would be logged.
  tempRoot().makeDirectory(inCid("/Orvane Installer"));
  TARN3Common::bundleOrvaneInstaller();
  EXPECT_TRUE(updateLines().empty());
  EXPECT_TRUE(std::filesystem::exists(path(inCid("/Orvane Installer"))));
}

TEST_F(InstallerBundlingTest, ExtractedFolderBecomesTheBundle) {
  tempRoot().writeFile(inCid("/Orvane Installer/Contents/MacOS/tools/Kestrun"), "tool");
  TARN3Common::bundleOrvaneInstaller();
  EXPECT_EQ(tempRoot().readFile(kestrun), "tool");
  EXPECT_FALSE(std::filesystem::exists(path(inCid("/Orvane Installer"))));
  EXPECT_EQ(updateLines(), std::vector<std::string>{"Attempt to bundle \"" +
                                                    TARN3Constants::installerBundleInCID() + "\""});
}

TEST_F(InstallerBundlingTest, AStaleBundleWithoutTheToolIsAFailureAndIsKept) {
  tempRoot().writeFile(inCid("/Orvane Installer/Contents/MacOS/tools/Kestrun"), "new");
  // The bundle folder exists but lacks the tool, so the first check says no, the move meets an
  // existing destination, and the second check says no again. Only then does the move's error
  // reach the caller.
  tempRoot().writeFile(inCid("/Orvane Installer.bundle/stale"), "old");
  try {
    TARN3Common::bundleOrvaneInstaller();
    FAIL() << "a bundle this call did not make was reported as done";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.error().code(), OSFFileWriteFileExistsError);
    auto lines = updateLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "Error renaming Installer directory as bundle. Error: " + e.error().description());
  }
  // Both folders keep their contents: neither is merged into the other or deleted to make room.
  EXPECT_EQ(tempRoot().readFile(inCid("/Orvane Installer.bundle/stale")), "old");
  EXPECT_EQ(tempRoot().readFile(inCid("/Orvane Installer/Contents/MacOS/tools/Kestrun")), "new");
}

TEST_F(InstallerBundlingTest, NothingToBundleReportsTheMoveError) {
  try {
    TARN3Common::bundleOrvaneInstaller();
    FAIL() << "bundling without an extracted folder succeeded";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.error().code(), OSFFileNoSuchFileError);
    EXPECT_EQ(updateLines().back(),
              "Error renaming Installer directory as bundle. Error: " + e.error().description());
  }
}

TEST_F(InstallerBundlingTest, AReplacedFileManagerReceivesEveryCall) {
  // `callCount` says how many entries of `expectedCalls` a case should reach: 1 stops after the
  // first check, 2 after a move that worked, and 3 includes the check that follows a failed move.
  struct Case {
    const char* what;
    std::vector<bool> existsAnswers;
    bool moveFails;
    bool succeeds;
    std::size_t callCount;
  } cases[] = {
      {"already bundled", {true}, false, true, 1},
      {"moved", {false}, false, true, 2},
      // A concurrent call moved the folder first: the tool is in the bundle now.
      {"lost the race", {false, true}, true, true, 3},
      {"failed", {false, false}, true, false, 3},
  };
  const std::vector<std::string> expectedCalls{
      "exists " + TARN3Constants::kestrunInBundle(),
      "move " + TARN3Constants::installerUnbundled() + " -> " +
          TARN3Constants::installerBundleInCID(),
      "exists " + TARN3Constants::kestrunInBundle(),
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<ScriptedFileManager>();
    fake->existsAnswers = c.existsAnswers;
    fake->moveFails = c.moveFails;
    TARN3Common::setFileManager(fake);
    EXPECT_EQ(TARN3Common::fileManager(), fake);
    // The sink lives as long as the test, so without this the lines of earlier cases would add to
    // the count below.
    capture.clear();

    bool succeeded = true;
    try {
      TARN3Common::bundleOrvaneInstaller();
    } catch (const std::runtime_error& e) {
      succeeded = false;
      EXPECT_STREQ(e.what(), "scripted failure") << c.what;  // passed on unchanged
    }
    EXPECT_EQ(succeeded, c.succeeds) << c.what;
    EXPECT_EQ(fake->calls,
              std::vector<std::string>(expectedCalls.begin(), expectedCalls.begin() + c.callCount))
        << c.what;
    // No line when already bundled, one for an attempt that ends well, two when it fails. The lost
    // race has three calls but one line, because a failed move is not logged as an error if the
    // tool turns up after all.
    EXPECT_EQ(updateLines().size(), c.callCount == 1 ? 0u : c.succeeds ? 1u : 2u) << c.what;
  }
}
