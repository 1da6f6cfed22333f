#pragma once

// Tells its owner which network interfaces the machine has (hardware and IP addresses, Wi-Fi
// details, the primary interface) and tells it again whenever that picture changes. Changes of
// the interface list and of addresses and the primary interface come from the system's network
// facts on the main run loop; a poll (every second unless another interval is given) looks for
// virtual interfaces (VPN tunnels), which the facts do not list.
//
// Make it with std::make_shared: its watches and its poll hold it weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/sys/NetworkFacts.h"

namespace platform::dispatch {
class Source;
}

// Interface names that mark a virtual interface for the poll: the platform's tunnel, IPsec and
// point-to-point names, and Linux's tun devices and WireGuard links. A name matches when it
// contains one of them.
inline constexpr const char* kOVNVirtualInterfaceNames[] = {"utun", "ipsec", "ppp", "tun", "wg"};

class OVNNetworkStatusInfo : public std::enable_shared_from_this<OVNNetworkStatusInfo> {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  using Handler =
      std::function<void(const std::string& primaryInterface, const Dictionary& interfaces)>;

  // The facts of the process's network namespace, polled every second.
  OVNNetworkStatusInfo();
  explicit OVNNetworkStatusInfo(std::shared_ptr<platform::sys::NetworkFacts> facts,
                                std::chrono::milliseconds pollInterval = std::chrono::seconds(1));
  ~OVNNetworkStatusInfo();
  OVNNetworkStatusInfo(const OVNNetworkStatusInfo&) = delete;
  OVNNetworkStatusInfo& operator=(const OVNNetworkStatusInfo&) = delete;

  // Starts the watches and the poll and calls the handler once at once, on the calling thread,
  // with the start picture; later pictures come on the main run loop. A caller stops before it
  // starts again.
  void startMonitoringWithHandler(Handler handler);
  // Ends the watches and the poll and drops the handler: no further calls start.
  void stopMonitoring();

  // The interface dictionary: every listed interface ("mac", "inet", "inet6", "type" and, for
  // Wi-Fi with a network name and a base station, "wireless"), then the virtual interfaces.
  // Without a store (nullptr) the facts are read now. Also refreshes the primary interface.
  Dictionary interfacesToReportFromDynamicStoreRef(const platform::sys::NetworkState* store);
  // Virtual interfaces by name, each with the "inet" or "inet6" of its last address entry.
  Dictionary getVirtualInterfaces();
  void updatePrimaryServiceFromStore(const platform::sys::NetworkState& store);
  std::vector<std::string> IPAddressesForInterface(const std::string& interface, bool ipVersion6,
                                                   const platform::sys::NetworkState& store) const;
  // The platform's Wi-Fi security value to the code reported under "encryption".
  static std::uint64_t translateWLANEncryption(std::int64_t security);

  void reportChangesFromDynamicStore(const platform::sys::NetworkState* store);
  void monitorNetworkInterfaces();
  void checkForInterfaces();

  std::string primaryService() const;
  std::optional<Dictionary> lastSentInterfaces() const;
  std::optional<Dictionary> lastDetectedInterfaces() const;

 private:
  platform::sys::NetworkState readState();
  void interfaceListChanged(const std::vector<std::string>& keys);
  void addressesChanged(const std::vector<std::string>& keys);

  std::shared_ptr<platform::sys::NetworkFacts> facts_;
  std::chrono::milliseconds pollInterval_;

  mutable std::mutex m_;
  Handler replyBlock_;
  std::unique_ptr<platform::sys::NetworkFacts::Subscription> counterSource_;  // interface list
  std::unique_ptr<platform::sys::NetworkFacts::Subscription> ipSource_;       // addresses
  std::shared_ptr<platform::dispatch::Source> interfacesCheckTimer_;
  std::optional<Dictionary> lastSentInterfaces_;
  std::string primaryService_;
  std::string lastSentPrimaryService_;
  std::optional<Dictionary> lastDetectedInterfaces_;
};
