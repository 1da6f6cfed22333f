#include "Installer/Installer/OVNInstallFlow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNSystemProfiler.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TempRootTest.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

namespace {

constexpr const char* kBundle = "/Applications/Orvane Installer.app";
constexpr const char* kCloudConfig =
    "/Applications/Orvane Installer Components/OrvaneCloudConfig.plist";

// This machine's facts, as the compatibility check reads them.
class FixedProfiler : public OVNSystemProfiler {
 public:
  explicit FixedProfiler(Dictionary report) : report_(std::move(report)) {}
  Dictionary reportSystemInformation() const override { return report_; }

 private:
  Dictionary report_;
};

Dictionary profile(std::int64_t major, std::int64_t minor) {
  return Dictionary{{"osMajorVersionNumber", major},
                    {"osMinorVersionNumber", minor},
                    {"availableSpace", std::uint64_t{500000}}};
}

// What the daemon says, in order, through the listener's entry points.
struct DaemonStep {
  bool install;  // the install phase's service, else the download phase's
  std::int64_t state;
};

class InstallFlowTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key folders must be owned by root";
    OVNFilePermissionsChecker::setNotifierForTesting([](const std::string&) {});
    // A machine that passes every check: key folders owned by root, a compatible system, a
    // cloud configuration, nothing installed.
    ::chmod(tempRoot().root().c_str(), 0755);
    tempRoot().makeDirectory("/Library", 0755);
    tempRoot().makeDirectory("/Library/Application Support", 0755);
    ::chown(tempRoot().path("/Library/Application Support").c_str(), 0, 80);
    tempRoot().makeDirectory("/Library/Caches", 01777);
    ::chmod(tempRoot().path("/Library/Caches").c_str(), 01777);
    tempRoot().makeDirectory(std::string(kBundle) + "/Contents/Resources");
    writePlist(kCloudConfig, Dictionary{{"Products", "antivirus"},
                                        {"CustomerToken", "token"},
                                        {"RegistrationServerURL", "https://mgmt.example.test/ep"}});
    OVNInstallFlow::setPreflightFactoryForTesting(
        [this](std::optional<platform::foundation::Bundle>,
               std::shared_ptr<OVNBootstrapConfiguration> configuration) {
          auto p = OVNBootstrapPreflight::initWithMainBundle(
              platform::foundation::Bundle::bundleWithPath(tempRoot().path(kBundle)),
              configuration);
          p->setSystemProfiler(std::make_shared<FixedProfiler>(system));
          return p;
        });
    OVNInstallFlow::setWaitTimingForTesting({std::chrono::milliseconds(20),
                                             std::chrono::milliseconds(5000),
                                             std::chrono::milliseconds(120000)});
  }
  void TearDown() override {
    OVNInstallFlow::setPreflightFactoryForTesting(nullptr);
    OVNInstallFlow::setLauncherForTesting(nullptr);
    OVNInstallFlow::setWaitTimingForTesting({});
    OVNFilePermissionsChecker::setNotifierForTesting(nullptr);
    RunLoop::main().drainPending();
  }

  void writePlist(const std::string& productPath, const Dictionary& contents) {
    fs::create_directories(tempRoot().path(productPath).parent_path());
    ASSERT_TRUE(
        platform::foundation::writePropertyListFile(Value(contents), tempRoot().path(productPath),
                                                    platform::foundation::PropertyListFormat::XML));
  }

  // The daemon: a launch that succeeds and then reports `steps` through the listener, in order.
  static OVNInstallFlow::Launcher daemonReporting(std::vector<DaemonStep> steps) {
    return [steps](OVNInstallFlow& flow) {
      auto self = std::static_pointer_cast<OVNInstallFlow>(flow.shared_from_this());
      auto daemon = Queue::serial("daemon");
      for (const DaemonStep& step : steps) {
        daemon->async([self, step] {
          if (step.install) {
            self->installStatusUpdateWithNewStatus(step.state);
          } else {
            self->downloadStatusUpdateWithNewStatus(step.state);
          }
        });
      }
      return true;
    };
  }

  Dictionary system = profile(14, 0);
};

// --- The command line ---

TEST_F(InstallFlowTest, CommandLineExitStatusIsTheFinalState) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void()> arrange;
    OVNInstallFlow::Launcher launcher;
    int status;
    std::string standardError;  // a text the run writes there
  };
  const std::vector<DaemonStep> success = {{false, 14}, {false, 0}, {true, 15}, {true, 0}};
  const std::vector<Row> rows = {
      {"usage", {"-?"}, nullptr, nullptr, 0, ""},
      {"unknown option", {"--no-such-option"}, nullptr, nullptr, 1, ""},
      {"system below the minimum",
       {"--install"},
       [this] { system = profile(11, 0); },
       nullptr,
       36,
       "Installation failed with: "},
      {"insecure key folder",
       {"--install"},
       [this] { ::chmod(tempRoot().path("/Library").c_str(), 0777); },
       nullptr,
       30,
       "Installation failed. Insecure ownership or permissions"},
      {"system umask",
       {"--install"},
       [this] {
         writePlist(kOVNLaunchdSystemConfigurationPath, Dictionary{{"Umask", 2}});
       },
       nullptr,
       37,
       "Installation failed. "},
      {"refused cross-grade",
       {"--install"},
       [this] {
         writePlist(
             std::string(kBundle) + "/Contents/Resources/OrvaneBootstrap-Options.plist",
             Dictionary{{"Products",
                         Dictionary{{"saas", Dictionary{{"CrossGrades",
                                                         Array{Dictionary{
                                                             {"ProductName", "old"},
                                                             {"AllowCrossGrades", false}}}}}}}}});
         tempRoot().makeDirectory("/Library/Application Support/Orvane/old/Installer.app");
       },
       nullptr,
       3,
       ""},
      {"already installed",
       {"--install"},
       [this] {
         writePlist(std::string(kBundle) + "/Contents/Resources/OrvaneBootstrap-Options.plist",
                    Dictionary{{"Products", Dictionary{{"saas", Dictionary{}}}}});
         tempRoot().makeDirectory("/Library/Application Support/Orvane/saas/Installer.app");
       },
       nullptr,
       38,
       ""},
      {"wrong tamper password",
       {"--install", "--tamper_password", "wrong"},
       [this] {
         writePlist("/Library/Orvane Anti-Virus/product-info.plist",
                    Dictionary{{"Product", "zel"}});
         writePlist(
             "/Library/Preferences/com.orvane.zel.plist",
             Dictionary{{"TamperProtectionEnabled", true},
                        {"TamperProtectionHash", "62C9E0F240327AE61468496854646E46A9F01F8D"}});
       },
       nullptr,
       35,
       ""},
      {"refused authorisation",
       {"--install"},
       nullptr,
       [](OVNInstallFlow& flow) {
         // Authorisation is granted to root alone.
         EXPECT_EQ(::seteuid(65534), 0);
         const bool launched = flow.launchDownloader(true);
         EXPECT_EQ(::seteuid(0), 0);
         return launched;
       },
       34,
       "Installation failed with: "},
      {"daemon's download failure",
       {"--install"},
       nullptr,
       daemonReporting({{false, 14}, {false, 47}}),
       47,
       "Installation failed with: "},
      {"daemon's install failure",
       {"--install"},
       nullptr,
       daemonReporting({{false, 0}, {true, 15}, {true, 9}}),
       1,
       ""},
      {"success", {"--install"}, nullptr, daemonReporting(success), 0, "Installation successful."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (row.arrange) row.arrange();
    OVNInstallFlow::setLauncherForTesting(row.launcher);
    std::vector<std::string> words = {"Orvane Installer"};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int status = OVNInstallFlow::main(static_cast<int>(argv.size()), argv.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    EXPECT_NE(err.find(row.standardError), std::string::npos) << err;
    if (row.status == 0 && row.name == std::string("success")) {
      EXPECT_EQ(err.find("Installation failed"), std::string::npos) << err;
    }
    TearDown();
    for (const auto& entry : fs::directory_iterator(tempRoot().root())) fs::remove_all(entry);
    system = profile(14, 0);
  }
}

}  // namespace
