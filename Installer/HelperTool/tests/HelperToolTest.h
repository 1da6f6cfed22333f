#pragma once

// What the helper tool's process tests share: a temporary root laid out as a system the helper
// accepts (secure key folders, the helper's own launchd files, anchors that trust the build's
// identity), the helper program started as the listener of its Mach service, signed installer
// bundles of the report program, and the report that program writes into a FIFO.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Identity.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/foundation/PropertyList.h"
#include "platform/launchd/testing/Supervisor.h"
#include "platform/sys/Paths.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"
#include "platform/testing/Wait.h"
#include "platform/xpc/XPC.h"

namespace helpertest {

namespace fs = std::filesystem;
using platform::testing::PeerProcess;
inline constexpr std::chrono::seconds kSafetyNet{30};

// Waits until the named service listens: woken by the socket's creation; the short bound of
// each wait only covers the moment between bind and listen.
inline bool waitForService(const std::string& name) {
  const std::string socket = platform::xpc::XPCListener::socketPathForService(name);
  return platform::testing::waitUntil(
      {fs::path(socket).parent_path().string()},
      [&] { return platform::testing::unixSocketListens(socket); }, kSafetyNet,
      std::chrono::milliseconds(20));
}

class HelperToolTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper tool runs as root and checks root peers";
    platform::codesign::testing::installDevelopmentAnchor();
    ::chmod(tempRoot().root().c_str(), 0755);
    tempRoot().makeDirectory("/Library", 0755);
    tempRoot().makeDirectory("/Library/Application Support", 0755);
    ::chown(tempRoot().path("/Library/Application Support").c_str(), 0, 80);
    tempRoot().makeDirectory("/Library/Caches", 01777);
    ::chmod(tempRoot().path("/Library/Caches").c_str(), 01777);
    tempRoot().makeDirectory("/Library/LaunchDaemons", 0755);
    tempRoot().makeDirectory("/Library/PrivilegedHelperTools", 0755);
    platform::sys::runtimeDirectory();
  }

  static std::string helperProgram() { return HELPER_TOOL_PROGRAM; }
  static std::string reportProgram() { return HELPER_TEST_REPORT; }
  static std::string clientPeerProgram() { return HELPER_TEST_CLIENT; }

  std::string ownPlist() {
    return tempRoot().path(std::string(kOVNHelperToolLaunchdPlistFolder) +
                           kOVNHelperToolServiceName + ".plist");
  }
  std::string ownExecutable() {
    return tempRoot().path(std::string(kOVNHelperToolExecutableFolder) + kOVNHelperToolServiceName);
  }

  // The helper program as the listener of its Mach service.
  std::unique_ptr<PeerProcess> startHelper(const std::string& program = helperProgram()) {
    auto helper = std::make_unique<PeerProcess>(program, std::vector<std::string>{});
    EXPECT_TRUE(waitForService(kOVNHelperToolServiceName)) << "the helper did not listen";
    return helper;
  }

  // launchd under the temporary root, with launchctl where the product runs it. Its jobs end
  // with it.
  std::unique_ptr<platform::launchd::testing::Supervisor> startLaunchd() {
    platform::launchd::testing::installLaunchctl();
    auto launchd = std::make_unique<platform::launchd::testing::Supervisor>();
    EXPECT_TRUE(launchd->ready()) << "launchd did not start";
    return launchd;
  }

  // Runs the root's launchctl; its standard output.
  std::string launchctl(const std::vector<std::string>& arguments) {
    PeerProcess tool(tempRoot().path(kOVNLaunchctlPath).string(), arguments);
    std::string out;
    while (auto line = tool.readLine()) out += *line + "\n";
    tool.wait();
    return out;
  }

  // The helper installed as a launchd job, as the blessing leaves it.
  void installHelperJob() {
    const std::string executable = ownExecutable();
    fs::remove(executable);
    fs::copy_file(helperProgram(), executable);
    ::chmod(executable.c_str(), 0544);
    platform::foundation::Value::Dictionary services;
    services.set(kOVNHelperToolServiceName, true);
    platform::foundation::Value::Dictionary job;
    job.set("Label", std::string(kOVNHelperToolServiceName));
    job.set("Program", std::string(kOVNHelperToolExecutableFolder) + kOVNHelperToolServiceName);
    job.set("MachServices", services);
    fs::remove(ownPlist());
    EXPECT_TRUE(platform::foundation::writePropertyListFile(
        platform::foundation::Value(job), ownPlist(), platform::foundation::PropertyListFormat::XML,
        nullptr, 0644));
  }

  // The broker's bundle as the installer application carries it.
  std::string makeBrokerBundle(const std::string& productPath, bool sign) {
    const fs::path bundle = tempRoot().path(productPath);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy_file(ORVANE_CBR, bundle / "Contents/MacOS/OrvaneCBR",
                  fs::copy_options::overwrite_existing);
    platform::foundation::Value::Dictionary info;
    info.set("CFBundleExecutable", std::string("OrvaneCBR"));
    info.set("CFBundleIdentifier", std::string("com.orvane.orvanecbr"));
    EXPECT_TRUE(platform::foundation::writePropertyListFile(
        platform::foundation::Value(info), (bundle / "Contents/Info.plist").string(),
        platform::foundation::PropertyListFormat::XML));
    platform::foundation::Value::Dictionary services;
    services.set("com.orvane.xpc.broker", true);
    platform::foundation::Value::Dictionary job;
    job.set("Label", std::string("com.orvane.orvanecbr"));
    job.set("Program", std::string("/Library/OrvaneCBR/OrvaneCBR.bundle/Contents/MacOS/OrvaneCBR"));
    job.set("MachServices", services);
    EXPECT_TRUE(platform::foundation::writePropertyListFile(
        platform::foundation::Value(job),
        (bundle / "Contents/Resources" / "com.orvane.orvanecbr.plist").string(),
        platform::foundation::PropertyListFormat::XML));
    if (sign) {
      platform::codesign::SigningOptions options;
      options.identifier = "com.orvane.orvanecbr";
      options.identity = platform::codesign::Identity::load(
          platform::codesign::testing::developmentIdentityPath());
      options.flags = platform::codesign::kCodeFlagRuntime;
      EXPECT_EQ(platform::codesign::sign(bundle.string(), options),
                platform::codesign::kStatusSuccess);
    }
    return bundle.string();
  }

  // A copy of a built program without its signature.
  std::string unsignedCopy(const std::string& program) {
    const std::string path =
        (tempRoot().root() / (fs::path(program).filename().string() + "-unsigned")).string();
    fs::copy_file(program, path);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    platform::codesign::EmbeddedSignature embedded;
    EXPECT_EQ(platform::codesign::readEmbeddedSignature(fd, &embedded),
              platform::codesign::ReadResult::Signed);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(embedded.contentSize)), 0);
    ::close(fd);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A signed installer bundle whose three launchable programs are the report program.
  std::string makeBundle(const std::string& productPath, bool sign = true) {
    const fs::path bundle = tempRoot().path(productPath);
    fs::create_directories(bundle / "Contents/MacOS/tools");
    for (const char* relative : {kOVNKestrunPath, kOVNInstallerAppPath, kOVNBootstrapHelperPath}) {
      fs::copy_file(reportProgram(), bundle / relative, fs::copy_options::overwrite_existing);
      ::chmod((bundle / relative).c_str(), 0755);
    }
    platform::foundation::Value::Dictionary info;
    info.set("CFBundleExecutable", std::string("Orvane Installer"));
    info.set("CFBundleIdentifier", std::string("com.orvane.quarnel.Orvane-Installer"));
    EXPECT_TRUE(platform::foundation::writePropertyListFile(
        platform::foundation::Value(info), (bundle / "Contents/Info.plist").string(),
        platform::foundation::PropertyListFormat::XML));
    if (sign) {
      platform::codesign::SigningOptions options;
      options.identifier = "com.orvane.quarnel.Orvane-Installer";
      options.identity = platform::codesign::Identity::load(
          platform::codesign::testing::developmentIdentityPath());
      options.flags = platform::codesign::kCodeFlagRuntime;
      std::string why;
      EXPECT_EQ(platform::codesign::sign(bundle.string(), options, &why),
                platform::codesign::kStatusSuccess)
          << why;
    }
    return bundle.string();
  }

  // The FIFO the report program writes to ("$ORV_ROOT/report.fifo").
  void makeReportFifo() { ASSERT_EQ(::mkfifo(tempRoot().path("/report.fifo").c_str(), 0666), 0); }

  // The launched program's report: "uid", "euid", "cwd" and the arguments in order.
  struct Report {
    std::map<std::string, std::string> facts;
    std::vector<std::string> arguments;
  };
  std::optional<Report> readReport() {
    int fd = ::open(tempRoot().path("/report.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A writer of our own keeps the FIFO from reading as ended before the program opens it.
    int keep = ::open(tempRoot().path("/report.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
    while (text.find("end\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1,
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count()));
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ::close(keep);
    if (text.find("end\n") == std::string::npos) return std::nullopt;
    Report report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "arg") {
        report.arguments.push_back(value);
      } else {
        report.facts[key] = value;
      }
    }
    return report;
  }
};

}  // namespace helpertest
