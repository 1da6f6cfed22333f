#pragma once
// The machine of the install-flow and window tests: one that passes every preflight check (key
// folders owned by root, a compatible system, a cloud configuration, nothing installed), laid out
// in the test's temporary root, with the flow's preflight reading the bundle there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Installer/Installer/OVNInstallFlow.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNSystemProfiler.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TempRoot.h"

namespace installer_testing {

inline constexpr const char* kBundle = "/Applications/Orvane Installer.app";
inline constexpr const char* kCloudConfig =
    "/Applications/Orvane Installer Components/OrvaneCloudConfig.plist";

// This machine's facts, as the compatibility check reads them.
class FixedProfiler : public OVNSystemProfiler {
 public:
  explicit FixedProfiler(platform::foundation::Value::Dictionary report)
      : report_(std::move(report)) {}
  platform::foundation::Value::Dictionary reportSystemInformation() const override {
    return report_;
  }

 private:
  platform::foundation::Value::Dictionary report_;
};

inline platform::foundation::Value::Dictionary profile(std::int64_t major, std::int64_t minor = 0) {
  return {{"osMajorVersionNumber", major},
          {"osMinorVersionNumber", minor},
          {"availableSpace", std::uint64_t{500000}}};
}

// Lays the machine out in `root` (the bundle's Contents/Resources empty). `system` gives the
// system's facts each time a preflight is made, so that a test may change them between runs.
// Needs root: the key folders must be owned by root.
inline void layPassingMachine(const platform::testing::TempRoot& root,
                              std::function<platform::foundation::Value::Dictionary()> system) {
  OVNFilePermissionsChecker::setNotifierForTesting([](const std::string&) {});
  ::chmod(root.root().c_str(), 0755);
  root.makeDirectory("/Library", 0755);
  root.makeDirectory("/Library/Application Support", 0755);
  ::chown(root.path("/Library/Application Support").c_str(), 0, 80);
  root.makeDirectory("/Library/Caches", 01777);
  ::chmod(root.path("/Library/Caches").c_str(), 01777);
  root.makeDirectory(std::string(kBundle) + "/Contents/Resources");
  std::filesystem::create_directories(root.path(kCloudConfig).parent_path());
  ASSERT_TRUE(platform::foundation::writePropertyListFile(
      platform::foundation::Value(platform::foundation::Value::Dictionary{
          {"Products", "antivirus"},
          {"CustomerToken", "token"},
          {"RegistrationServerURL", "https://mgmt.example.test/ep"}}),
      root.path(kCloudConfig), platform::foundation::PropertyListFormat::XML));
  OVNInstallFlow::setPreflightFactoryForTesting(
      [bundle = root.path(kBundle), system = std::move(system)](
          std::optional<platform::foundation::Bundle>,
          std::shared_ptr<OVNBootstrapConfiguration> configuration) {
        auto p = OVNBootstrapPreflight::initWithMainBundle(
            platform::foundation::Bundle::bundleWithPath(bundle), configuration);
        p->setSystemProfiler(std::make_shared<FixedProfiler>(system()));
        return p;
      });
}

// Undoes what layPassingMachine set in the process.
inline void forgetPassingMachine() {
  OVNInstallFlow::setPreflightFactoryForTesting(nullptr);
  OVNFilePermissionsChecker::setNotifierForTesting(nullptr);
}

}  // namespace installer_testing
