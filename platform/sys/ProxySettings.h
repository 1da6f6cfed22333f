#pragma once

// The system's proxy settings: a property list (XML or binary) at kProxySettingsPath under the
// root prefix, a dictionary with the platform's keys:
//   HTTPEnable (number 0/1), HTTPProxy (host), HTTPPort (number),
//   HTTPSEnable, HTTPSProxy, HTTPSPort, ExceptionsList (array of host patterns).
// A missing or unreadable file, or one that is not a dictionary, means no proxy at all.
//
// The watcher reports changes of that file: one change (an in-place write closed, a file renamed
// onto it, its removal) gives one call of every observer, on the main queue (the main run loop).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::sys {

inline constexpr const char* kProxySettingsPath =
    "/Library/Preferences/SystemConfiguration/proxies.plist";

struct ProxySettings {
  bool httpEnable = false;
  std::string httpProxy;
  int httpPort = 0;
  bool httpsEnable = false;
  std::string httpsProxy;
  int httpsPort = 0;
  std::vector<std::string> exceptions;

  bool operator==(const ProxySettings&) const = default;
};

// Read now (no caching: each call reads the file).
ProxySettings readSystemProxySettings();

// Writes the settings atomically (for tests and tools): a temporary file renamed onto the path.
bool writeSystemProxySettings(const ProxySettings& settings);

// Adds an observer of the settings file; the first observer starts watching (inotify on the
// folder, made when missing). Observers stay for the life of the process.
void addProxySettingsObserver(std::function<void()> observer);

}  // namespace platform::sys
