#pragma once

// Candidate servers for update caches and message relays, and their ordering: configured
// priority first, then nearness of the IPv4 address to this machine's, then host name.
//
// The class operations of the design are the operations of one OVNRemoteServerHelper: the
// process-wide one (shared()) resolves with the system's host lookup and computes this machine's
// address once; tests make their own with a resolver and an address handed in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// The address of a server that is blank or does not resolve.
inline constexpr const char* kOVNUnknownIPAddress = "000.000.000.000";
inline constexpr std::uint64_t kOVNMaxLocationDistance = 32;
inline constexpr std::uint64_t kOVNMinLocationDistance = 0;

// Keys of the message-relay dictionary.
inline constexpr const char* kOVNMessageRelayAddressKey = "MessageRelayAddress";
inline constexpr const char* kOVNMessageRelayPortKey = "MessageRelayPort";
inline constexpr const char* kOVNMessageRelayPriorityKey = "MessageRelayPriority";

class OVNRemoteServer {
 public:
  OVNRemoteServer(std::string endpointId, std::uint64_t priority, std::string hostname,
                  std::string ip, std::string address = {}, std::uint64_t port = 0)
      : endpointId_(std::move(endpointId)),
        priority_(priority),
        port_(port),
        address_(std::move(address)),
        hostname_(std::move(hostname)),
        ip_(std::move(ip)) {}

  static std::shared_ptr<OVNRemoteServer> initRemoteServerWithEndpointId(std::string endpointId,
                                                                         std::uint64_t priority,
                                                                         std::string hostname,
                                                                         std::string ip) {
    return std::make_shared<OVNRemoteServer>(std::move(endpointId), priority, std::move(hostname),
                                             std::move(ip));
  }
  static std::shared_ptr<OVNRemoteServer> initRemoteServerWithEndpointId(
      std::string endpointId, std::uint64_t priority, std::string hostname, std::string ip,
      std::string address, std::uint64_t port) {
    return std::make_shared<OVNRemoteServer>(std::move(endpointId), priority, std::move(hostname),
                                             std::move(ip), std::move(address), port);
  }

  const std::string& endpointId() const { return endpointId_; }
  std::uint64_t priority() const { return priority_; }
  std::uint64_t port() const { return port_; }
  const std::string& address() const { return address_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& ip() const { return ip_; }
  std::uint64_t distance() const { return distance_; }
  void setDistance(std::uint64_t distance) { distance_ = distance; }

  // False (with an error line) when the host name or the address is blank or the address is
  // unknown.
  bool isReachable() const;

  // Priority, then distance, then host name (case-sensitive): -1 ascending, 0 same, 1 descending.
  // Each step logs which rule decided.
  int compareRemoteServer(const OVNRemoteServer& other) const;

 private:
  std::string endpointId_;
  std::uint64_t priority_ = 0;
  std::uint64_t port_ = 0;
  std::string address_;
  std::string hostname_;
  std::string ip_;
  std::uint64_t distance_ = 0;
};

using OVNRemoteServers = std::vector<std::shared_ptr<OVNRemoteServer>>;

class OVNRemoteServerHelper {
 public:
  // The first IPv4 address of a host in dotted form; nullopt when it does not resolve.
  using Resolver = std::function<std::optional<std::string>(const std::string& host)>;

  // `ownAddress`: this machine's IPv4 address; nullopt: the resolver's answer for the host name.
  OVNRemoteServerHelper(Resolver resolver, std::optional<std::string> ownAddress,
                        std::string hostName = {});

  // Made on first use with the system's lookup; this machine's address is the first IPv4 address
  // of the primary interface, else the host-name lookup. Never destroyed.
  static const OVNRemoteServerHelper& shared();

  // The 32-digit binary form of this machine's address (all "0" when it is unknown).
  const std::string& endpointIPBinary() const { return endpointIPBinary_; }

  std::string ipAddressForLocation(const std::optional<std::string>& location) const;
  std::uint64_t distanceForLocation(const std::optional<std::string>& dottedAddress) const;
  OVNRemoteServers addDistancesForLocations(const OVNRemoteServers& servers) const;
  OVNRemoteServers sortRemoteServerLocations(const OVNRemoteServers& servers) const;

  static std::string binaryIPAddress(const std::optional<std::string>& dottedAddress);
  static std::string binaryStringFromOctet(std::int64_t octet);
  // A text with the scheme "http" or "https" as it is, anything else after "https://".
  static std::optional<std::string> obtainRemoteServerHostname(
      const std::optional<std::string>& text);

 private:
  Resolver resolver_;
  std::string endpointIPBinary_;
};

class OVNMessageRelayHelper {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;

  // Relay texts "address:port" or "address:port,priority,id" to the relay dictionary.
  static Dictionary parseMessageRelaysFromLocations(const std::vector<std::string>& locations);
  static OVNRemoteServers remoteServers(
      const Dictionary& relays,
      const OVNRemoteServerHelper& helper = OVNRemoteServerHelper::shared());
  // The reachable relays in order.
  static OVNRemoteServers sortedMessageRelays(
      const Dictionary& relays,
      const OVNRemoteServerHelper& helper = OVNRemoteServerHelper::shared());
};
