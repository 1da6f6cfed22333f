// `orvane-demo --window` under Xvfb, as `scripts/demo --window` runs it without a display: the
// driver starts the installer as process 1 of its own pid namespace (a window start), walks the
// pages and presses the buttons through the display, plays the management agent's report, and
// the run reaches the summary and "Quit". What can break here unseen is the driver's side: the
// installer's page lines it reads, the button's place it clicks, the launch path it takes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/TempRoot.h"
#include "standins/Demo/Process.h"

namespace {

namespace fs = std::filesystem;

bool saved(const fs::path& folder, const std::string& page) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.size() >= page.size() + 7 && name.substr(3, page.size()) == page &&
        fs::file_size(entry.path()) > 1000) {
      return true;
    }
  }
  return false;
}

TEST(WindowRoadTest, DriverWalksTheInstallerWindowToItsSummary) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the driver runs as root (namespaces, the helper's blessing for root)";
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  platform::testing::TempRoot root;
  const fs::path pages = root.root() / "pages";
  const fs::path temporary = root.root() / "tmp";
  fs::create_directories(temporary);
  standins::demo::Process driver("orvane-demo", ORV_DEMO_DRIVER, {"--window", "--pages", pages},
                                 (root.root() / "orvane-demo.log").string(),
                                 {{"TMPDIR", temporary.string()}});
  // A safety net: a Release run takes seconds, a sanitizer build well under a minute.
  const auto status = driver.wait(std::chrono::minutes(4));
  if (!status) driver.stop();
  driver.waitForEndOfOutput(std::chrono::seconds(10));
  std::string output;
  for (const auto& line : driver.lines()) output += line.text + "\n";
  ASSERT_TRUE(status) << "the driver did not end\n" << output;
  if (output.find("network: the host's namespaces") != std::string::npos ||
      output.find("launch: no pid namespace") != std::string::npos)
    GTEST_SKIP() << "no namespaces of its own for the run:\n" << output;

  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("installer: its parent was process 1"), std::string::npos) << output;
  // The page the walk pressed "Install" on, and the one it pressed "Quit" on.
  EXPECT_TRUE(saved(pages, "introduction")) << output;
  EXPECT_TRUE(saved(pages, "summary")) << output;
  // No page is the picture of another: a page saved before the window showed it would be the
  // previous page's picture under the new name.
  std::map<std::string, std::string> pictures;  // bytes -> file
  for (const auto& entry : fs::directory_iterator(pages)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto [it, fresh] = pictures.emplace(bytes, entry.path().filename().string());
    EXPECT_TRUE(fresh) << entry.path().filename() << " shows the same as " << it->second;
  }
}

// A run that fails says why and keeps what shows it: a daemon that only exits 1 fails the run;
// the driver prints the daemon log's last lines with its path, keeps the root and exits non-zero.
TEST(WindowRoadTest, FailedRunKeepsItsRootAndPointsAtTheLogs) {
  if (::geteuid() != 0) GTEST_SKIP() << "the driver runs as root";
  platform::testing::TempRoot root;
  const fs::path temporary = root.root() / "tmp";
  fs::create_directories(temporary);
  standins::demo::Process driver("orvane-demo", ORV_DEMO_DRIVER, {"--daemon", "/bin/false"},
                                 (root.root() / "orvane-demo.log").string(),
                                 {{"TMPDIR", temporary.string()}});
  const auto status = driver.wait(std::chrono::minutes(4));
  if (!status) driver.stop();
  driver.waitForEndOfOutput(std::chrono::seconds(10));
  std::string output;
  for (const auto& line : driver.lines()) output += line.text + "\n";
  ASSERT_TRUE(status) << "the driver did not end\n" << output;
  EXPECT_EQ(*status, 1) << output;
  EXPECT_NE(output.find("demo: FAILED"), std::string::npos) << output;
  // The daemon's log, named with its path, and the kept root.
  EXPECT_NE(output.find("daemon (" + temporary.string()), std::string::npos) << output;
  EXPECT_NE(output.find("com.orvane.bootstrap.helper.log), its last"), std::string::npos) << output;
  const auto kept = output.find("kept: ");
  ASSERT_NE(kept, std::string::npos) << output;
  const std::string keptRoot = output.substr(kept + 6, output.find(' ', kept + 6) - kept - 6);
  EXPECT_TRUE(fs::is_directory(fs::path(keptRoot) / "logs")) << keptRoot;
  // The states' table has its header.
  EXPECT_NE(output.find("channel"), std::string::npos) << output;
}

}  // namespace
