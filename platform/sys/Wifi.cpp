/*
 * Reports wireless interfaces either from a table guarded by a mutex or from the kernel over
 * nl80211. On the kernel side each query opens a socket, asks the generic netlink controller for
 * the family number, then sends a dump request under that number; run() drives these exchanges and
 * passes the answers to a callback that picks out attributes. interfaceWithName may need two such
 * rounds, the interface list and then the scan results. The kernel client keeps no results between
 * queries.
 */
#include "platform/sys/Wifi.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "platform/sys/Netlink.h"
#include "platform/sys/Rtnetlink.h"

namespace platform::sys {

void StaticWifiClient::set(const std::string& name, std::optional<WifiInterfaceFacts> facts) {
  std::lock_guard lock(m_);
  // nullopt removes the interface, so later lookups answer as for an unknown name.
  if (facts) {
    facts_[name] = *facts;
  } else {
    facts_.erase(name);
  }
}

std::set<std::string> StaticWifiClient::interfaceNames() {
  std::lock_guard lock(m_);
  std::set<std::string> out;
  for (const auto& [name, facts] : facts_) out.insert(name);
  return out;
}

std::optional<WifiInterfaceFacts> StaticWifiClient::interfaceWithName(const std::string& name) {
  std::lock_guard lock(m_);
  auto it = facts_.find(name);
  if (it == facts_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Attrs::at is indexed by attribute constants without a check, so each constant used that way has
// to stay within this limit.
constexpr std::size_t kMaxAttr = 512;

struct Attrs {
  const nlattr* at[kMaxAttr + 1] = {};
};

int collect(const nlattr* attr, void* data) {
  const int type = mnl_attr_get_type(attr);
  if (type >= 0 && static_cast<std::size_t>(type) <= kMaxAttr) {
    static_cast<Attrs*>(data)->at[type] = attr;
  }
  return MNL_CB_OK;
}

std::string text(const nlattr* attr) {
  if (attr == nullptr) return {};
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(attr)));
}

// A view into the message, not a copy: whatever is kept beyond the callback has to be copied out.
std::span<const std::uint8_t> bytes(const nlattr* attr) {
  if (attr == nullptr) return {};
  return {static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr)),
          mnl_attr_get_payload_len(attr)};
}

// Missing and short attributes both read as 0, which interfaces() rejects as an index.
std::uint32_t u32(const nlattr* attr) {
  std::uint32_t v = 0;
  if (attr != nullptr && mnl_attr_get_payload_len(attr) >= sizeof v) {
    std::memcpy(&v, mnl_attr_get_payload(attr), sizeof v);
  }
  return v;
}

class Nl80211Client : public WifiClient {
 public:
  explicit Nl80211Client(std::function<int()> open) : open_(std::move(open)) {}

  std::set<std::string> interfaceNames() override {
    std::set<std::string> out;
    for (const auto& i : interfaces()) out.insert(i.name);
    return out;
  }

  // The interface list alone decides between nullopt and facts. If the scan results give no
  // station, the facts still come back, with the SSID from the list, if any, and the default
  // security.
  std::optional<WifiInterfaceFacts> interfaceWithName(const std::string& name) override {
    for (const auto& i : interfaces()) {
      if (i.name != name) continue;
      WifiInterfaceFacts facts;
      if (!i.ssid.empty()) facts.ssid = i.ssid;
      associatedStation(i.index, facts);
      return facts;
    }
    return std::nullopt;
  }

 private:
  struct Interface {
    unsigned index = 0;
    std::string name;
    std::string ssid;
  };

  // A socket and the family number, or nothing when the kernel has no nl80211.
  struct Session {
    std::unique_ptr<detail::NetlinkSocket> socket;
    std::uint16_t family = 0;
  };

  Session open() const {
    Session s;
    const int fd = open_();
    // Leaves the socket null and the family 0, which is why callers test the family before they
    // touch the socket.
    if (fd < 0) return s;
    s.socket = std::make_unique<detail::NetlinkSocket>(fd);
    alignas(4) std::uint8_t buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = GENL_ID_CTRL;
    // A single answer has no NLMSG_DONE behind it; the acknowledgement asked for here marks the
    // end instead.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = s.socket->nextSequence();
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    // The kernel assigns family numbers at run time, so the number is asked for by name. It stays
    // 0 after an error answer.
    std::uint16_t family = 0;
    run(*s.socket, nlh, [&](const nlmsghdr* m) {
      Attrs a;
      mnl_attr_parse(m, sizeof(genlmsghdr), collect, &a);
      if (a.at[CTRL_ATTR_FAMILY_ID] != nullptr &&
          mnl_attr_get_payload_len(a.at[CTRL_ATTR_FAMILY_ID]) >= 2) {
        family = mnl_attr_get_u16(a.at[CTRL_ATTR_FAMILY_ID]);
      }
    });
    s.family = family;
    return s;
  }

  // Sends a request and hands each answer message to `each`. An error answer (no such family,
  // no such device) ends the exchange quietly.
  static void run(detail::NetlinkSocket& socket, nlmsghdr* request,
                  const std::function<void(const nlmsghdr*)>& each) {
    // mnl_cb_run takes a plain function pointer, so the lambda given to it can't capture; `each`
    // travels through the data pointer.
    struct Context {
      const std::function<void(const nlmsghdr*)>* each;
    } context{&each};
    const unsigned port = socket.portID();
    const std::uint32_t seq = request->nlmsg_seq;
    socket.exchange(request, [&](std::span<const std::uint8_t> answer) {
      // Sequence number and port are checked too, so an answer to another request counts as an
      // error. The result is above MNL_CB_STOP only while no error, acknowledgement or end of dump
      // has been met.
      const int rc = mnl_cb_run(
          answer.data(), answer.size(), seq, port,
          [](const nlmsghdr* m, void* data) {
            // The callbacks parse from behind the generic header without checking for it, so
            // shorter messages are dropped here.
            if (mnl_nlmsg_get_payload_len(m) >= sizeof(genlmsghdr)) {
              (*static_cast<Context*>(data)->each)(m);
            }
            return MNL_CB_OK;
          },
          &context);
      return rc > MNL_CB_STOP;
    });
  }

  // `s` must have passed the family test, as its socket is used unchecked. The result points into
  // `buf`; further attributes are appended behind the generic header.
  nlmsghdr* request(std::uint8_t* buf, Session& s, std::uint8_t cmd, std::uint16_t flags) const {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = s.family;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    nlh->nlmsg_seq = s.socket->nextSequence();
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = cmd;
    genl->version = 1;
    return nlh;
  }

  std::vector<Interface> interfaces() const {
    std::vector<Interface> out;
    Session s = open();
    if (s.family == 0) return out;
    alignas(4) std::uint8_t buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = request(buf, s, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP);
    run(*s.socket, nlh, [&](const nlmsghdr* m) {
      Attrs a;
      mnl_attr_parse(m, sizeof(genlmsghdr), collect, &a);
      Interface i;
      i.index = u32(a.at[NL80211_ATTR_IFINDEX]);
      i.name = text(a.at[NL80211_ATTR_IFNAME]);
      // An SSID is raw bytes and may contain NUL, so it isn't read through text(), which would cut
      // it there.
      const auto ssid = bytes(a.at[NL80211_ATTR_SSID]);
      i.ssid.assign(ssid.begin(), ssid.end());
      if (i.index != 0 && !i.name.empty()) out.push_back(std::move(i));
    });
    return out;
  }

  // The base station the interface is associated with, from the scan results.
  void associatedStation(unsigned index, WifiInterfaceFacts& facts) const {
    Session s = open();
    if (s.family == 0) return;
    alignas(4) std::uint8_t buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = request(buf, s, NL80211_CMD_GET_SCAN, NLM_F_DUMP);
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, index);
    bool found = false;
    run(*s.socket, nlh, [&](const nlmsghdr* m) {
      // The first matching station wins; later messages of the dump are still delivered but
      // ignored.
      if (found) return;
      Attrs a;
      mnl_attr_parse(m, sizeof(genlmsghdr), collect, &a);
      const nlattr* bss = a.at[NL80211_ATTR_BSS];
      if (bss == nullptr || mnl_attr_get_payload_len(bss) < sizeof(nlattr)) return;
      Attrs b;
      if (mnl_attr_parse_nested(bss, collect, &b) < MNL_CB_STOP) return;
      const std::uint32_t status = u32(b.at[NL80211_BSS_STATUS]);
      // Scan results also list stations merely heard, so only an associated or joined one counts.
      if (b.at[NL80211_BSS_STATUS] == nullptr ||
          (status != NL80211_BSS_STATUS_ASSOCIATED && status != NL80211_BSS_STATUS_IBSS_JOINED)) {
        return;
      }
      found = true;
      const auto bssid = bytes(b.at[NL80211_BSS_BSSID]);
      if (bssid.size() == 6) facts.bssid = rtnetlink::hardwareAddressText(bssid);
      std::uint16_t capability = 0;
      if (b.at[NL80211_BSS_CAPABILITY] != nullptr &&
          mnl_attr_get_payload_len(b.at[NL80211_BSS_CAPABILITY]) >= 2) {
        capability = mnl_attr_get_u16(b.at[NL80211_BSS_CAPABILITY]);
      }
      const WifiElements elements =
          parseWifiElements(bytes(b.at[NL80211_BSS_INFORMATION_ELEMENTS]));
      // The SSID from the interface list has precedence; the one in the elements only fills a gap.
      if (!facts.ssid && elements.ssid) facts.ssid = elements.ssid;
      constexpr std::uint16_t kPrivacy = 0x0010;
      // Capability 0x0411 masked with 0x0010 gives 0x0010, so true; 0x0401 gives 0, so false.
      facts.security = static_cast<int>(wifiSecurity(elements, (capability & kPrivacy) != 0));
    });
  }

  // Called once per Session, so up to twice for one interfaceWithName.
  std::function<int()> open_;
};

}  // namespace

// Opens no socket yet; the first query does.
std::shared_ptr<WifiClient> makeNl80211WifiClient(std::function<int()> openSocket) {
  return std::make_shared<Nl80211Client>(std::move(openSocket));
}

}  // namespace platform::sys
