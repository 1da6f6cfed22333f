#pragma once

// Installs, updates and removes the endpoint broker daemon OrvaneCBR and its launchd job, inside
// the privileged helper tool. The update asks the running broker for its version; the version
// this installer carries ("1.4", compared as exact text) leaves everything as it is, any other
// answer (or none) removes the old installation and installs the bundle handed in: copied to
// "/Library/OrvaneCBR/", locked down, checked for the maker's signature, linked into the launch
// daemons and loaded. Every command runs through launchctl and is waited for.
//
// Paths named here are product paths, resolved under the root prefix at every call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/OVNOrvaneXPCBroker.h"

class OVNOrvaneCBRHelper {
 public:
  using Text = std::optional<std::string>;
  using Reply = std::function<void(Text error)>;

  static constexpr const char* kExpectedBrokerVersion = "1.4";
  static constexpr const char* kLabel = "com.orvane.orvanecbr";
  static constexpr const char* kInstallFolder = "/Library/OrvaneCBR/";
  static constexpr const char* kLaunchDaemonsFolder = "/Library/LaunchDaemons/";
  static constexpr const char* kDomain = "system";
  static constexpr const char* kReceiptApplicationName = "Installer.app";

  static std::shared_ptr<OVNOrvaneCBRHelper> sharedHelper();
  const std::shared_ptr<OVNOrvaneXPCBroker>& broker() const { return broker_; }

  // Replies exactly once, on the broker client's reply thread.
  static void updateOrvaneCBRFromBundlePath(const Text& bundlePath, Reply reply);
  static Text removeOrvaneCBR();
  static Text _installOrvaneCBRFromBundlePath(const Text& bundlePath);
  static Text _removeOrvaneCBR();
  static bool unloadDaemon(const std::string& label);
  static std::optional<std::vector<std::string>> disabledServicesForDomain(
      const std::string& domain);
  static std::optional<std::vector<std::string>> disabledServicesArrayFromOutput(
      const std::string& output);
  static bool enableService(const Text& label, const Text& domain);

  // Host paths of the fixed places.
  static std::string installFolder();
  static std::string installedBundle();
  static std::string brokerExecutable();
  static std::string bundleLaunchdPlist();
  static std::string systemLink();

  OVNOrvaneCBRHelper();

 private:
  std::shared_ptr<OVNOrvaneXPCBroker> broker_;
};
