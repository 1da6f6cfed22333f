/*
 * Reads interfaces, addresses and the primary route from the kernel over rtnetlink, and reports
 * later changes as keys. Snapshots open a fresh socket, dump the object kinds they need into a
 * Table and build their result from it. A watch keeps a subscribed socket on the shared event
 * loop, where messages update its table and become keys, and the handler then runs on the caller's
 * queue. All sockets come from openSocket, which places them in the chosen network namespace.
 */
#include "platform/sys/NetworkFacts.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "platform/dispatch/EventLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/sys/Netlink.h"
#include "platform/sys/Rtnetlink.h"
#include "platform/sys/Wifi.h"

namespace platform::sys {

std::string networkInterfaceIPv4Key(const std::string& name) {
  return std::string(kNetworkInterfacesKey) + "/" + name + "/IPv4";
}
std::string networkInterfaceIPv6Key(const std::string& name) {
  return std::string(kNetworkInterfacesKey) + "/" + name + "/IPv6";
}

namespace {

// Dumps one kind of object (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) of `family` into the table.
void dump(detail::NetlinkSocket& socket, std::uint16_t type, std::uint8_t family,
          rtnetlink::Table& table) {
  // Netlink headers hold 32-bit fields, so the buffer has to be aligned for them.
  alignas(4) std::uint8_t buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  // A dump request returns the whole table, possibly over several buffers, so the consumer below
  // goes on while the table reports More.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = socket.nextSequence();
  // rtgenmsg is the common head of ifinfomsg, ifaddrmsg and rtmsg: the family comes first.
  std::size_t header = sizeof(rtmsg);
  if (type == RTM_GETLINK) header = sizeof(ifinfomsg);
  if (type == RTM_GETADDR) header = sizeof(ifaddrmsg);
  // libmnl zeroes the extra header, so the family is the only field set in it.
  auto* head = static_cast<std::uint8_t*>(mnl_nlmsg_put_extra_header(nlh, header));
  head[0] = family;
  socket.exchange(nlh, [&](std::span<const std::uint8_t> answer) {
    return table.read(answer) == rtnetlink::Status::More;
  });
  // The consumer can only stop the exchange, so an error found in the answer is kept in the table
  // and thrown here.
  if (table.error() != 0) {
    throw std::system_error(table.error(), std::generic_category(), "rtnetlink dump");
  }
}

// Wireless names are tested first, because a link of no recognised kind would otherwise end as
// Ethernet.
std::string typeOf(const rtnetlink::Link& link, const std::set<std::string>& wireless) {
  if (wireless.count(link.name) != 0) return kInterfaceTypeIEEE80211;
  if (link.kind == "bridge") return kInterfaceTypeBridge;
  if (link.kind == "bond") return kInterfaceTypeBond;
  if (link.kind == "vlan") return kInterfaceTypeVLAN;
  return kInterfaceTypeEthernet;
}

// Loopback has another hardware type and so stays out of the list, as does a link without a
// six-byte address.
bool listed(const rtnetlink::Link& link) {
  return link.hardwareType == ARPHRD_ETHER && link.address.size() == 6 && !link.name.empty();
}

}  // namespace

// Takes ownership of the descriptor; a negative one means that sockets are made in the calling
// thread's own namespace.
NetworkFacts::NetworkFacts(Key, int namespaceFd) : namespaceFd_(namespaceFd) {}

NetworkFacts::~NetworkFacts() {
  if (namespaceFd_ >= 0) ::close(namespaceFd_);
}

std::shared_ptr<NetworkFacts> NetworkFacts::current() {
  return std::make_shared<NetworkFacts>(Key{}, -1);
}

std::shared_ptr<NetworkFacts> NetworkFacts::forNamespace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  return std::make_shared<NetworkFacts>(Key{}, fd);
}

// The caller owns the returned descriptor; failure is an exception, never a negative result.
int NetworkFacts::openSocket(int domain, int type, int protocol) const {
  if (namespaceFd_ < 0) {
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    return fd;
  }
  // A socket belongs to the namespace of the thread that makes it: a short-lived thread enters
  // the namespace and makes it, and the rest of the process stays where it is.
  int fd = -1;
  int error = 0;
  // setns moves only the calling thread. errno is per thread too, so its value is carried out in
  // error, and the join makes both variables ready to read.
  std::thread([&] {
    if (::setns(namespaceFd_, CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) error = errno;
  }).join();
  if (fd < 0) throw std::system_error(error, std::generic_category(), "socket in namespace");
  return fd;
}

// The client is made on first use unless one was set before; the lock keeps two callers from
// making one each.
std::shared_ptr<WifiClient> NetworkFacts::wifiClient() const {
  std::lock_guard lock(wifiLock_);
  if (!wifi_) {
    // The client is stored in this object, so a strong pointer in its callback could form a cycle
    // that keeps both alive. Once the object is gone, the callback answers -1.
    std::weak_ptr<const NetworkFacts> weak = weak_from_this();
    wifi_ = makeNl80211WifiClient([weak] {
      auto self = weak.lock();
      return self ? self->openSocket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC) : -1;
    });
  }
  return wifi_;
}

void NetworkFacts::setWifiClient(std::shared_ptr<WifiClient> client) {
  std::lock_guard lock(wifiLock_);
  wifi_ = std::move(client);
}

NetworkState NetworkFacts::state() const {
  detail::NetlinkSocket socket(openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
  rtnetlink::Table table;
  // The dumps share one socket, so each answer is read to its end before the next request. They
  // are separate readings: an address may belong to a link that appeared after the link dump.
  dump(socket, RTM_GETLINK, AF_UNSPEC, table);
  dump(socket, RTM_GETADDR, AF_INET, table);
  dump(socket, RTM_GETADDR, AF_INET6, table);
  dump(socket, RTM_GETROUTE, AF_INET, table);

  std::set<std::string> wireless;
  try {
    wireless = wifiClient()->interfaceNames();
  } catch (const std::system_error&) {
    // Without generic netlink nothing is typed as Wi-Fi.
  }

  NetworkState state;
  for (const auto& [index, link] : table.links()) {
    if (!listed(link)) continue;
    NetworkInterface ni;
    ni.name = link.name;
    ni.index = index;
    ni.type = typeOf(link, wireless);
    ni.hardwareAddress = rtnetlink::hardwareAddressText(link.address);
    for (const auto& a : table.addresses()) {
      if (a.index != index) continue;
      (a.family == AF_INET ? ni.ipv4 : ni.ipv6).push_back(a.address);
    }
    state.interfaces.push_back(std::move(ni));
  }
  // Index 0 means that there is no primary interface. The name comes from the full link table, so
  // the primary may be an interface that the list above leaves out.
  if (const unsigned primary = table.primaryIndex(); primary != 0) {
    if (auto it = table.links().find(primary); it != table.links().end()) {
      state.primaryInterface = it->second.name;
    }
  }
  return state;
}

// Unlike state, this applies no filter to the links, so loopback addresses are included.
std::vector<InterfaceAddress> NetworkFacts::interfaceAddresses() const {
  detail::NetlinkSocket socket(openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
  rtnetlink::Table table;
  dump(socket, RTM_GETLINK, AF_UNSPEC, table);
  dump(socket, RTM_GETADDR, AF_INET, table);
  dump(socket, RTM_GETADDR, AF_INET6, table);
  std::vector<InterfaceAddress> out;
  for (const auto& a : table.addresses()) {
    std::string name;
    if (auto it = table.links().find(a.index); it != table.links().end()) name = it->second.name;
    // The label stands in when the link table has no name for the index, as when the link appeared
    // between the dumps.
    if (name.empty()) name = a.label;
    out.push_back({std::move(name), a.family, a.address});
  }
  return out;
}

namespace {

// The subscriber's handle on a watch. It holds the state strongly while the event loop's callback
// holds it weakly, so dropping the handle ends the watch; a block already queued keeps the state
// alive until it has run.
class Watcher : public NetworkFacts::Subscription {
 public:
  struct State {
    std::unique_ptr<detail::NetlinkSocket> socket;
    rtnetlink::Table table;  // touched only on the event thread (after the first dump)
    unsigned what = 0;
    NetworkFacts::ChangeHandler handler;
    std::shared_ptr<dispatch::Queue> queue;
    // Atomic because cancel may set it on one thread while the event thread and the queue read it.
    std::atomic<bool> cancelled{false};

    std::string nameOf(unsigned index) const {
      auto it = table.links().find(index);
      return it != table.links().end() ? it->second.name : std::string();
    }

    // Runs on the event thread: reads what waits and hands the changed keys to the queue.
    void readable(const std::shared_ptr<State>& self) {
      std::vector<std::string> keys;
      // Adds a key once per batch and keeps the order of first appearance, so ten address changes
      // on one interface give one key per address family.
      auto add = [&](std::string key) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
      };
      // Drains the socket before reporting, so a burst of messages reaches the handler as one
      // call.
      for (;;) {
        std::span<const std::uint8_t> bytes;
        try {
          bytes = socket->receiveNow();
        } catch (const std::system_error& e) {
          // Any other error ends the reading, but keys gathered so far are still delivered.
          if (e.code().value() != ENOBUFS) break;  // nothing more to read now
          // Notifications were lost: everything watched may have changed.
          if (what & NetworkFacts::kWatchInterfaceList) add(kNetworkInterfacesKey);
          if (what & NetworkFacts::kWatchPrimary) add(kNetworkGlobalIPv4Key);
          if (what & NetworkFacts::kWatchAddresses) {
            for (const auto& [index, link] : table.links()) {
              add(networkInterfaceIPv4Key(link.name));
              add(networkInterfaceIPv6Key(link.name));
            }
          }
          // The kernel clears the overflow error once it is reported, so reading can go on with
          // the messages still queued.
          continue;
        }
        if (bytes.empty()) break;
        std::vector<rtnetlink::Event> events;
        // The whole buffer updates the table before its events are walked, so names are looked up
        // in the table as it stands after the last message.
        table.read(bytes, &events);
        for (const auto& e : events) {
          switch (e.change) {
            case rtnetlink::Change::Links:
              if (what & NetworkFacts::kWatchInterfaceList) add(kNetworkInterfacesKey);
              break;
            case rtnetlink::Change::Addresses4:
            case rtnetlink::Change::Addresses6:
              if (what & NetworkFacts::kWatchAddresses) {
                const std::string name = nameOf(e.index);
                // Without a name no key can be formed, so the event is dropped; this break leaves
                // only the switch.
                if (name.empty()) break;
                add(e.change == rtnetlink::Change::Addresses4 ? networkInterfaceIPv4Key(name)
                                                              : networkInterfaceIPv6Key(name));
              }
              break;
            case rtnetlink::Change::DefaultRoute4:
              if (what & NetworkFacts::kWatchPrimary) add(kNetworkGlobalIPv4Key);
              break;
          }
        }
      }
      if (keys.empty() || cancelled) return;
      queue->async([self, keys = std::move(keys)] {
        // Checked again because cancel may come between queueing and running.
        if (!self->cancelled) self->handler(keys);
      });
    }
  };

  Watcher(std::shared_ptr<State> state, dispatch::EventLoop::Id id)
      : state_(std::move(state)), id_(id) {}
  // Cancelling here takes the descriptor off the event loop before state_ is released and its
  // socket can close.
  ~Watcher() override { cancel(); }

  void cancel() override {
    // The exchange lets only the first call through, so the destructor may follow an explicit
    // cancel without removing the id twice.
    if (state_->cancelled.exchange(true)) return;
    dispatch::EventLoop::shared().remove(id_);
  }

 private:
  std::shared_ptr<State> state_;
  dispatch::EventLoop::Id id_;
};

}  // namespace

std::unique_ptr<NetworkFacts::Subscription> NetworkFacts::watch(
    unsigned what, ChangeHandler handler, std::shared_ptr<dispatch::Queue> queue) const {
  auto state = std::make_shared<Watcher::State>();
  state->what = what;
  state->handler = std::move(handler);
  // A null queue means that the handler runs on the main queue.
  state->queue = queue ? std::move(queue) : dispatch::Queue::main();
  // Link messages keep the names that address changes are reported under.
  unsigned groups = RTMGRP_LINK;
  // Address groups are joined only on request: watching the interface list alone leaves just the
  // link group.
  if (what & kWatchAddresses) groups |= RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (what & kWatchPrimary) groups |= RTMGRP_IPV4_ROUTE;
  const int fd = openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  state->socket = std::make_unique<detail::NetlinkSocket>(fd, groups);
  // The names known now, from a dump on a socket of its own: the subscribed socket carries only
  // notifications, which arrive from the bind on, so nothing between the dump and now is lost.
  {
    detail::NetlinkSocket names(openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    dump(names, RTM_GETLINK, AF_UNSPEC, state->table);
  }
  std::weak_ptr<Watcher::State> weak = state;
  // Registration comes last because the event thread may use the table from here on, so the first
  // dump must already be complete. Messages that arrived since the bind are waiting in the socket
  // and are read then.
  const auto id =
      dispatch::EventLoop::shared().add(state->socket->fd(), EPOLLIN, [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->readable(self);
      });
  return std::make_unique<Watcher>(std::move(state), id);
}

}  // namespace platform::sys
