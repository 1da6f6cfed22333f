#pragma once

// Network facts of the machine, read from the kernel over rtnetlink: the interfaces with a
// link-layer address and their IPv4 and IPv6 addresses, the primary interface, every interface
// address, and changes of all of these delivered on a queue (the main queue unless another is
// given). A NetworkFacts reads the network namespace the process is in, or another one by path
// (/proc/PID/ns/net), so tests read a namespace they made.
//
// Changes are named with the keys the platform's dynamic store uses for the same state:
//   "State:/Network/Interface"              the list of interfaces
//   "State:/Network/Interface/<name>/IPv4"  the IPv4 (or "IPv6") addresses of one interface
//   "State:/Network/Global/IPv4"            the primary interface (the IPv4 default routes)

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::dispatch {
class Queue;
}

namespace platform::sys {

class WifiClient;

// Interface types, as the platform names them.
inline constexpr const char* kInterfaceTypeEthernet = "Ethernet";
inline constexpr const char* kInterfaceTypeIEEE80211 = "IEEE80211";
inline constexpr const char* kInterfaceTypeBridge = "Bridge";
inline constexpr const char* kInterfaceTypeBond = "Bond";
inline constexpr const char* kInterfaceTypeVLAN = "VLAN";

inline constexpr const char* kNetworkInterfacesKey = "State:/Network/Interface";
inline constexpr const char* kNetworkGlobalIPv4Key = "State:/Network/Global/IPv4";
std::string networkInterfaceIPv4Key(const std::string& name);
std::string networkInterfaceIPv6Key(const std::string& name);

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  std::string type;             // one of the kInterfaceType* names
  std::string hardwareAddress;  // "aa:bb:cc:dd:ee:ff"
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

struct NetworkState {
  // Interfaces with a link-layer (Ethernet-style) address, in index order: loopback, tunnels and
  // other links without one are not listed.
  std::vector<NetworkInterface> interfaces;
  // The device of the IPv4 default route of lowest metric; empty when there is none.
  std::string primaryInterface;
};

// One address of one interface, as the system lists interface addresses.
struct InterfaceAddress {
  std::string name;
  int family = 0;  // AF_INET or AF_INET6
  std::string address;
};

class NetworkFacts : public std::enable_shared_from_this<NetworkFacts> {
  struct Key {};

 public:
  // What a watch reports.
  enum Watch : unsigned {
    kWatchInterfaceList = 1,  // kNetworkInterfacesKey
    kWatchAddresses = 2,      // the per-interface IPv4 / IPv6 keys
    kWatchPrimary = 4,        // kNetworkGlobalIPv4Key
  };
  using ChangeHandler = std::function<void(const std::vector<std::string>& changedKeys)>;

  // An active watch; it ends when cancelled or dropped. After cancel returns no call of the
  // handler starts; one running on another thread may finish.
  class Subscription {
   public:
    virtual ~Subscription() = default;
    virtual void cancel() = 0;
  };

  // The namespace of the process. The facts are read anew on every call.
  static std::shared_ptr<NetworkFacts> current();
  // The network namespace at `path` (e.g. "/proc/1234/ns/net"). Throws std::system_error when it
  // cannot be opened; reading it needs the right to enter it.
  static std::shared_ptr<NetworkFacts> forNamespace(const std::string& path);

  NetworkFacts(Key, int namespaceFd);
  ~NetworkFacts();
  NetworkFacts(const NetworkFacts&) = delete;
  NetworkFacts& operator=(const NetworkFacts&) = delete;

  // The following throw std::system_error when the kernel cannot be asked.
  NetworkState state() const;
  // Every address of every interface (loopback and tunnels included): the IPv4 ones, then the
  // IPv6 ones, each in the kernel's order.
  std::vector<InterfaceAddress> interfaceAddresses() const;
  std::unique_ptr<Subscription> watch(unsigned what, ChangeHandler handler,
                                      std::shared_ptr<dispatch::Queue> queue = nullptr) const;

  // The Wi-Fi client that types interfaces as IEEE80211 and tells their facts: nl80211 in this
  // namespace unless another was set.
  std::shared_ptr<WifiClient> wifiClient() const;
  void setWifiClient(std::shared_ptr<WifiClient> client);

  // A socket made in this namespace. Throws std::system_error.
  int openSocket(int domain, int type, int protocol) const;

 private:
  int namespaceFd_ = -1;  // -1: the process's own
  mutable std::shared_ptr<WifiClient> wifi_;
  mutable std::mutex wifiLock_;
};

}  // namespace platform::sys
