// The whole road of `scripts/demo` in the suite: `launchd` in the root, the build's signed
// "Orvane Installer.app" in "/Applications" with its components beside it, and
// "Orvane Installer --install". The application blesses its helper under `launchd`, the helper
// installs the broker (started by `launchd`) and starts the daemon from its secured copy; the
// configuration daemon and the map updater register once the broker announces its start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/TempRoot.h"
#include "standins/Demo/Fixture.h"

namespace {

namespace fs = std::filesystem;
using standins::demo::Fixture;
using standins::demo::RunResult;
using standins::demo::Scenario;
using States = std::vector<std::int64_t>;

States channel(const RunResult& r, const std::string& name) {
  States out;
  for (const auto& s : r.states) {
    if (s.channel == name) out.push_back(s.state);
  }
  return out;
}

// The installer's status listener is there before the daemon starts: the daemon's 3 s wait for
// it is only a safety net here, long enough for a loaded machine (it ends when the link comes up;
// on a loaded machine it did not within 3 s, and the first state was sent to nobody).
std::map<std::string, std::string> loadedMachineTiming() {
  return {{"ORV_BOOTSTRAP_TIMING", "listenerWait=30000"}};
}

// The pids of running programs whose executable is `program` and whose parent is `parent`.
std::vector<pid_t> childrenRunning(pid_t parent, const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code code;
  for (fs::directory_iterator it("/proc", code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkCode;
    const fs::path exe = fs::read_symlink(it->path() / "exe", linkCode);
    if (linkCode || exe != program) continue;
    std::ifstream stat(it->path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = -1;
    // "pid (comm) state ppid ...": the program names here hold no spaces.
    stat >> pid >> comm >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(WholeRoadTest, InstallerInstallsThroughHelperBrokerAndDaemon) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the helper runs as root and blesses for root: the whole road needs root";
  // Before the temporary root and any thread: this process and all it starts get their own
  // namespaces.
  if (auto reason = standins::demo::enterFreshNamespaces(); !reason.empty())
    GTEST_SKIP() << "no namespaces of its own for the run: " << reason;
  platform::testing::TempRoot root;
  auto programs = standins::demo::Programs::ofBuild();
  Scenario scenario;
  scenario.wholeRoad = true;
  scenario.daemonEnvironment = loadedMachineTiming();
  Fixture fixture(root.root(), programs, scenario);
  ASSERT_NO_THROW(fixture.setUp());

  const RunResult r = fixture.runInstaller();
  EXPECT_EQ(r.exitCode, 0) << fixture.allOutput();
  EXPECT_EQ(r.signal, 0);
  // Every state the daemon sent reached the installer: the download's end (0, the installer's
  // 31 "downloaded"), then the install phase's 15 and its 0 (the installer's 32 "installed").
  EXPECT_EQ(channel(r, "download"), (States{11, 41, 42, 24, 50, 25, 14, 31, 23, 0}));
  EXPECT_EQ(channel(r, "install"), (States{15, 0}));

  // The tool ran, as root (its report is its own file).
  const auto report = fixture.toolReport();
  ASSERT_TRUE(report.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fixture.toolReportPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // The broker is installed, and `launchd` runs it.
  const fs::path broker = fixture.path("/Library/OrvaneCBR/OrvaneCBR.bundle");
  EXPECT_TRUE(fs::exists(fixture.path("/Library/LaunchDaemons/com.orvane.orvanecbr.plist")));
  EXPECT_EQ(
      childrenRunning(fixture.serviceManagerPid(), broker / "Contents" / "MacOS" / "OrvaneCBR")
          .size(),
      1u);

  // The helper's job and files are gone, and so is the application's private copy.
  EXPECT_TRUE(fs::is_empty(fixture.path("/Library/PrivilegedHelperTools")));
  for (const auto& entry : fs::directory_iterator(fixture.path("/Library/LaunchDaemons")))
    EXPECT_EQ(entry.path().filename(), "com.orvane.orvanecbr.plist");
  const fs::path caches = fixture.path("/Users/demo/Library/Caches");
  EXPECT_TRUE(!fs::exists(caches) || fs::is_empty(caches));
  EXPECT_TRUE(fixture.secretsFoundInOutput().empty());
}

// Registration refused (the management service is down): the daemon's failure state reaches the
// installer and is its exit status; the tool never runs.
TEST(WholeRoadTest, RefusedRegistrationIsTheInstallersExitStatus) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the helper runs as root and blesses for root: the whole road needs root";
  if (auto reason = standins::demo::enterFreshNamespaces(); !reason.empty())
    GTEST_SKIP() << "no namespaces of its own for the run: " << reason;
  platform::testing::TempRoot root;
  Scenario scenario;
  scenario.wholeRoad = true;
  scenario.daemonEnvironment = loadedMachineTiming();
  scenario.managementServiceUp = false;
  Fixture fixture(root.root(), standins::demo::Programs::ofBuild(), scenario);
  ASSERT_NO_THROW(fixture.setUp());

  const RunResult r = fixture.runInstaller();
  EXPECT_EQ(r.exitCode, 43) << fixture.allOutput();
  EXPECT_EQ(channel(r, "download"), (States{11, 41, 43}));
  EXPECT_TRUE(channel(r, "install").empty());
  EXPECT_FALSE(fixture.toolReport().has_value());
}

}  // namespace
