#pragma once

// Wi-Fi facts of an interface: the network name, the base station and the security value. The
// system's facts come through nl80211 (makeNl80211WifiClient); tests hand in their own through
// StaticWifiClient.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/sys/WifiElements.h"

namespace platform::sys {

struct WifiInterfaceFacts {
  std::optional<std::string> ssid;  // absent when not associated
  std::optional<std::string>
      bssid;  // base station, "aa:bb:cc:dd:ee:ff"; absent when not associated
  int security = static_cast<int>(WifiSecurity::None);
};

class WifiClient {
 public:
  virtual ~WifiClient() = default;
  // Names of the wireless interfaces.
  virtual std::set<std::string> interfaceNames() = 0;
  // The facts of a wireless interface; nullopt when `name` is not one.
  virtual std::optional<WifiInterfaceFacts> interfaceWithName(const std::string& name) = 0;
};

// Facts handed in.
class StaticWifiClient : public WifiClient {
 public:
  StaticWifiClient() = default;
  explicit StaticWifiClient(std::map<std::string, WifiInterfaceFacts> facts)
      : facts_(std::move(facts)) {}
  void set(const std::string& name, std::optional<WifiInterfaceFacts> facts);
  std::set<std::string> interfaceNames() override;
  std::optional<WifiInterfaceFacts> interfaceWithName(const std::string& name) override;

 private:
  std::mutex m_;
  std::map<std::string, WifiInterfaceFacts> facts_;
};

// The kernel's facts through generic netlink (nl80211). `openSocket` makes a NETLINK_GENERIC
// socket (so it may belong to another network namespace); without the nl80211 family (no
// wireless driver loaded) there are no wireless interfaces.
std::shared_ptr<WifiClient> makeNl80211WifiClient(std::function<int()> openSocket);

}  // namespace platform::sys
