#pragma once

// The reader of rtnetlink messages: links, addresses and IPv4 default routes, as the kernel
// reports them in answer to a dump or as change notifications. It works on bytes only (no socket),
// so it is the part that sees outside input and is fuzzed on its own (fuzz/Rtnetlink.cpp).
// Malformed messages and attributes are skipped; nothing is read past the buffer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace platform::sys::rtnetlink {

struct Link {
  unsigned index = 0;
  std::string name;
  unsigned short hardwareType = 0;  // ARPHRD_*
  std::string kind;                 // IFLA_INFO_KIND: "bridge", "bond", "vlan", "veth", "tun", ...
  std::vector<std::uint8_t> address;
  unsigned flags = 0;  // IFF_*
};

struct Address {
  unsigned index = 0;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // text form
  std::string label;    // IFA_LABEL (IPv4 only)
};

// An IPv4 default route of the main table.
struct Route {
  unsigned outputIndex = 0;  // 0: none (a blackhole, or a route through a gateway only)
  std::uint32_t metric = 0;
  std::string gateway;
};

// What a message changed.
enum class Change { Links, Addresses4, Addresses6, DefaultRoute4 };
struct Event {
  Change change;
  unsigned index = 0;  // the link of a link or address change; 0 for a route
};

enum class Status {
  More,    // the buffer held no end of dump: more messages follow
  Done,    // NLMSG_DONE
  Failed,  // NLMSG_ERROR with an error number (error())
};

class Table {
 public:
  // Applies every well-formed message of the buffer (NEW/DEL of links, addresses, routes) in
  // order, appending what changed to *events when given.
  Status read(std::span<const std::uint8_t> bytes, std::vector<Event>* events = nullptr);

  const std::map<unsigned, Link>& links() const { return links_; }
  // In the order the kernel reported them.
  const std::vector<Address>& addresses() const { return addresses_; }
  const std::vector<Route>& defaultRoutes() const { return routes_; }
  // The errno of the last NLMSG_ERROR message (positive), 0 when none.
  int error() const { return error_; }

  // The link index of the IPv4 default route of lowest metric (the first of equal ones), 0 when
  // there is none.
  unsigned primaryIndex() const;

 private:
  void readLink(const void* nlh, bool added, std::vector<Event>* events);
  void readAddress(const void* nlh, bool added, std::vector<Event>* events);
  void readRoute(const void* nlh, bool added, std::vector<Event>* events);

  std::map<unsigned, Link> links_;
  std::vector<Address> addresses_;
  std::vector<Route> routes_;
  int error_ = 0;
};

// "aa:bb:cc:dd:ee:ff" (lower case, two digits per byte); "" for no bytes.
std::string hardwareAddressText(std::span<const std::uint8_t> bytes);

}  // namespace platform::sys::rtnetlink
