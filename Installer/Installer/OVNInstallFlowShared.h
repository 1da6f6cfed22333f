#pragma once

// What the install flow's source files share: the diagnostics' tags, the class-wide settings
// and counters, and small helpers. Not part of the flow's interface.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Installer/Installer/OVNInstallFlow.h"
#include "ipc/OVNDistributedNotificationCenter.h"

namespace ovn_install_flow {

inline constexpr const char* kTagDebug = "install debug";
inline constexpr const char* kTagInfo = "install info";
inline constexpr const char* kTagError = "install error";
inline constexpr const char* kClassName = "OVNOrvaneBootstrapAppDelegate";

inline constexpr const char* kTamperToolTip =
    "A tamper protection password is required to install over the existing product.";
inline constexpr const char* kContactSupport = "Contact support";

// The class-wide settings (tests set them) and their lock.
std::mutex& settingsMutex();
OVNInstallFlow::WaitTiming& waitTimingStorage();
OVNInstallFlow::PreflightFactory& preflightFactoryStorage();
OVNInstallFlow::Launcher& launcherStorage();
std::string& knowledgeBaseHostStorage();
// Failed tamper passwords and shutdown-watchdog firings: both count for the whole process.
std::atomic<int>& tamperAttempts();
std::atomic<int>& shutdownFirings();

// "%p" of the controller, as the diagnostics name it.
std::string pointerText(const void* p);
// The standard error log: one line each.
void consoleLog(const std::string& line);
OVNDistributedNotificationCenter::UserInfo tamperEvent(bool success);
// Where the installer's log is read: the journal by the program's name, or its standard error.
std::string installerLogLocation();

}  // namespace ovn_install_flow

// The window shows the model as it stands when a handler returns.
struct OVNInstallFlow::RefreshOnReturn {
  OVNInstallFlow* flow;
  ~RefreshOnReturn() { flow->refreshWindow(); }
};
