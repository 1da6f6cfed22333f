// The configuration daemon's files, in process: what it keeps of unreadable files and what it
// clears at start.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ipc/OVNConfigXPCProtocol.h"
#include "platform/testing/TempRootTest.h"
#include "standins/OrvaneConfigD/OrvaneConfigDaemon.h"

namespace {

class ConfigDStorageTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The optional is used unchecked: these tests rely on this service type having a domain.
    domain_ = OVNConfigServiceDomainForType(OVNConfigServiceTypeQYL4)->domain;
    path_ = OrvaneConfigDaemon::settingsPath(domain_);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing copy fails the
    // comparison with its expected text.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string domain_;
  std::string path_;
};

TEST_F(ConfigDStorageTest, EveryUnreadableSettingsFileIsKeptUnderItsOwnNumber) {
  for (const char* garbage : {"first garbage", "second garbage", "third garbage"}) {
    std::ofstream(path_) << garbage;
    // Each round uses a new daemon, so the numbering cannot come from a counter in one object and
    // has to follow from the files already there.
    auto daemon = std::make_shared<OrvaneConfigDaemon>();
    EXPECT_FALSE(daemon->objectForKey(OVNConfigServiceTypeQYL4, "anything"));
    // The bad file is moved away, not copied, which frees the path for the next round.
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
  // The first copy has no number; counting starts at .1 with the second.
  EXPECT_EQ(contents(path_ + ".corrupt"), "first garbage");
  EXPECT_EQ(contents(path_ + ".corrupt.1"), "second garbage");
  EXPECT_EQ(contents(path_ + ".corrupt.2"), "third garbage");
}

TEST_F(ConfigDStorageTest, TemporaryFilesOfAKilledDaemonAreRemovedAtStart) {
  // Leftovers sit beside the real files with ".tmp." and a random-looking ending; one is made for
  // the settings and one for the blobs, as both must be cleared.
  const std::string stale = path_ + ".tmp.q8Xy2K";
  const std::string staleBlobs = OrvaneConfigDaemon::blobsPath(domain_) + ".tmp.a0a0a0";
  std::ofstream(stale) << "half a file";
  std::ofstream(staleBlobs) << "half a file";
  std::ofstream(path_) << "<plist><dict/></plist>";
  OrvaneConfigDaemon::removeStaleTemporaryFiles();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(staleBlobs));
  // The real settings file shares the prefix of the stale one and must survive the cleanup.
  EXPECT_TRUE(std::filesystem::exists(path_));
}

}  // namespace
