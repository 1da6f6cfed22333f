/*
 * Keeps tables of links, addresses and IPv4 default routes up to date from raw netlink bytes.
 * Table::read walks one buffer and hands each link, address or route message to its reader, which
 * checks the fixed header, indexes the attributes by type, updates the matching table and appends
 * an event if asked to. The tables carry over from one read to the next, so the buffers of a dump
 * and later notifications have to be fed in arrival order. primaryIndex answers from the stored
 * routes alone.
 */
#include "platform/sys/Rtnetlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace platform::sys::rtnetlink {
namespace {

// Attributes of one level, indexed by type; types above the limit are ignored.
template <std::size_t N>
struct Attributes {
  const nlattr* at[N + 1] = {};
};

// The last attribute of a repeated type wins. An ignored type returns MNL_CB_OK too, since a lower
// value would end the walk before the attributes behind it. The stored pointers lead into the
// message, so they hold only while its buffer lives.
template <std::size_t N>
int collect(const nlattr* attr, void* data) {
  auto* attrs = static_cast<Attributes<N>*>(data);
  const int type = mnl_attr_get_type(attr);
  if (type < 0 || static_cast<std::size_t>(type) > N) return MNL_CB_OK;
  attrs->at[type] = attr;
  return MNL_CB_OK;
}

// The attributes after a fixed header of `header` bytes, when the message holds that header.
template <std::size_t N>
bool parseAttributes(const nlmsghdr* nlh, std::size_t header, Attributes<N>& attrs) {
  // The readers look at the fixed header only after this check, so a short message can't make them
  // read past its end.
  if (mnl_nlmsg_get_payload_len(nlh) < header) return false;
  return mnl_attr_parse(nlh, static_cast<unsigned>(header), collect<N>, &attrs) >= MNL_CB_STOP;
}

std::string text(const nlattr* attr) {
  if (attr == nullptr) return {};
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
  const std::size_t n = mnl_attr_get_payload_len(attr);
  return std::string(p, ::strnlen(p, n));
}

// Leaves `out` alone on a missing or short attribute; readRoute relies on that to keep its
// defaults.
bool u32(const nlattr* attr, std::uint32_t& out) {
  if (attr == nullptr || mnl_attr_get_payload_len(attr) < sizeof(std::uint32_t)) return false;
  std::memcpy(&out, mnl_attr_get_payload(attr), sizeof out);
  return true;
}

std::string addressText(int family, const nlattr* attr) {
  if (attr == nullptr) return {};
  // Any family but AF_INET is measured as IPv6, so callers pass only those two. inet_ntop gets no
  // length, and without the check below it could read 16 bytes from a 4-byte payload.
  const std::size_t need = family == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(attr) < need) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, mnl_attr_get_payload(attr), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::string hardwareAddressText(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Room for a colon, two digits and the closing NUL. Six bytes give 6 * 2 + 5 = 17 characters,
    // within the 18 reserved.
    char buf[4];
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", bytes[i]);
    out += buf;
  }
  return out;
}

Status Table::read(std::span<const std::uint8_t> bytes, std::vector<Event>* events) {
  // Netlink headers are 4-byte aligned; a copy keeps the reads aligned whatever the caller holds,
  // and its size rounded up to 4 covers the aligned tail that attribute parsing reaches.
  // No buffer of netlink messages comes near the size limit of an object; refusing the absurd
  // sizes also keeps the rounding below from wrapping.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return Status::More;
  std::vector<std::uint32_t> aligned((bytes.size() + 3) / 4);
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const auto* at = reinterpret_cast<const std::uint8_t*>(aligned.data());
  std::size_t remaining = bytes.size();
  Status status = Status::More;
  // The lengths are checked here rather than with mnl_nlmsg_ok, which reads a message length
  // above 2 GiB as negative and so accepts it.
  while (remaining >= sizeof(nlmsghdr)) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(at);
    // A length below the header size would wrap the payload length, and 0 would never advance; one
    // beyond `remaining` would lead outside the buffer. Either ends the walk, as the next message
    // can't be located; what was applied before stays.
    if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > remaining) break;
    switch (nlh->nlmsg_type) {
      case NLMSG_DONE:
        status = Status::Done;
        break;
      // Error number 0 is an acknowledgement and leaves the status at More. -19 is stored as 19,
      // while values outside -4095 to 0 become EPROTO. Later good messages don't clear error_.
      case NLMSG_ERROR:
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(nlmsgerr)) {
          const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
          if (err->error != 0) {
            // INT_MIN has no positive counterpart; any failure reads as a positive number.
            error_ = err->error < -4095 || err->error > 0 ? EPROTO : -err->error;
            status = Status::Failed;
          }
        }
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        readLink(nlh, nlh->nlmsg_type == RTM_NEWLINK, events);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        readAddress(nlh, nlh->nlmsg_type == RTM_NEWADDR, events);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        readRoute(nlh, nlh->nlmsg_type == RTM_NEWROUTE, events);
        break;
      default:
        break;
    }
    // The breaks above only leave the switch; this one leaves the loop, so messages behind an end
    // of dump or an error aren't applied.
    if (status != Status::More) break;
    // Messages start on 4-byte bounds, so a length of 30 steps 32. The last one may lack its
    // padding; stopping here keeps `remaining` from wrapping.
    const std::size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
    if (step >= remaining) break;
    at += step;
    remaining -= step;
  }
  return status;
}

void Table::readLink(const void* p, bool added, std::vector<Event>* events) {
  const auto* nlh = static_cast<const nlmsghdr*>(p);
  Attributes<IFLA_MAX> attrs;
  if (!parseAttributes(nlh, sizeof(ifinfomsg), attrs)) return;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifi->ifi_index <= 0) return;
  const auto index = static_cast<unsigned>(ifi->ifi_index);
  if (!added) {
    // Addresses and routes of a deleted link go with it, but only a Links event is reported for
    // all three.
    links_.erase(index);
    std::erase_if(addresses_, [&](const Address& a) { return a.index == index; });
    std::erase_if(routes_, [&](const Route& r) { return r.outputIndex == index; });
  } else {
    // Built afresh: apart from the name, whatever the message omits falls back to its default, not
    // to the earlier value.
    Link link;
    link.index = index;
    link.hardwareType = ifi->ifi_type;
    link.flags = ifi->ifi_flags;
    link.name = text(attrs.at[IFLA_IFNAME]);
    if (const nlattr* a = attrs.at[IFLA_ADDRESS]) {
      const auto* b = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
      link.address.assign(b, b + mnl_attr_get_payload_len(a));
    }
    if (const nlattr* info = attrs.at[IFLA_LINKINFO];
        info != nullptr && mnl_attr_get_payload_len(info) >= sizeof(nlattr)) {
      Attributes<IFLA_INFO_MAX> nested;
      if (mnl_attr_parse_nested(info, collect<IFLA_INFO_MAX>, &nested) >= MNL_CB_STOP) {
        link.kind = text(nested.at[IFLA_INFO_KIND]);
      }
    }
    // A change message that leaves the name out keeps the one known.
    if (link.name.empty()) {
      if (auto it = links_.find(index); it != links_.end()) link.name = it->second.name;
    }
    links_[index] = std::move(link);
  }
  if (events != nullptr) events->push_back({Change::Links, index});
}

void Table::readAddress(const void* p, bool added, std::vector<Event>* events) {
  const auto* nlh = static_cast<const nlmsghdr*>(p);
  Attributes<IFA_MAX> attrs;
  if (!parseAttributes(nlh, sizeof(ifaddrmsg), attrs)) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
  Address address;
  address.index = ifa->ifa_index;
  address.family = ifa->ifa_family;
  // IFA_LOCAL is the own address of a point-to-point link, where IFA_ADDRESS is the peer's.
  const nlattr* local =
      attrs.at[IFA_LOCAL] != nullptr ? attrs.at[IFA_LOCAL] : attrs.at[IFA_ADDRESS];
  address.address = addressText(address.family, local);
  if (address.address.empty()) return;
  address.label = text(attrs.at[IFA_LABEL]);
  // The label isn't part of the identity: adding a known address again overwrites its entry in
  // place, which refreshes the label and keeps the order.
  auto same = [&](const Address& a) {
    return a.index == address.index && a.family == address.family && a.address == address.address;
  };
  auto it = std::find_if(addresses_.begin(), addresses_.end(), same);
  if (added) {
    if (it != addresses_.end()) {
      *it = std::move(address);
    } else {
      addresses_.push_back(std::move(address));
    }
  } else if (it != addresses_.end()) {
    addresses_.erase(it);
  }
  // Reported even when the table didn't change, as when an unknown address is deleted. The fields
  // come from the message because `address` may have been moved from.
  if (events != nullptr) {
    events->push_back(
        {ifa->ifa_family == AF_INET ? Change::Addresses4 : Change::Addresses6, ifa->ifa_index});
  }
}

void Table::readRoute(const void* p, bool added, std::vector<Event>* events) {
  const auto* nlh = static_cast<const nlmsghdr*>(p);
  Attributes<RTA_MAX> attrs;
  if (!parseAttributes(nlh, sizeof(rtmsg), attrs)) return;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0) return;
  // rtm_table has only 8 bits; a table number above 255 comes in RTA_TABLE, which overrides it
  // when present.
  std::uint32_t table = rtm->rtm_table;
  u32(attrs.at[RTA_TABLE], table);
  if (table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST) return;
  Route route;
  u32(attrs.at[RTA_OIF], route.outputIndex);
  u32(attrs.at[RTA_PRIORITY], route.metric);
  route.gateway = addressText(AF_INET, attrs.at[RTA_GATEWAY]);
  if (route.outputIndex == 0) {
    // A multipath route: the device of its first next hop.
    if (const nlattr* mp = attrs.at[RTA_MULTIPATH];
        mp != nullptr && mnl_attr_get_payload_len(mp) >= sizeof(rtnexthop)) {
      rtnexthop hop;
      std::memcpy(&hop, mnl_attr_get_payload(mp), sizeof hop);
      if (hop.rtnh_ifindex > 0) route.outputIndex = static_cast<unsigned>(hop.rtnh_ifindex);
    }
  }
  // A repeated announcement adds no second entry, and a deletion has to match device, metric and
  // gateway.
  auto same = [&](const Route& r) {
    return r.outputIndex == route.outputIndex && r.metric == route.metric &&
           r.gateway == route.gateway;
  };
  auto it = std::find_if(routes_.begin(), routes_.end(), same);
  if (added) {
    if (it == routes_.end()) routes_.push_back(std::move(route));
  } else if (it != routes_.end()) {
    routes_.erase(it);
  }
  if (events != nullptr) events->push_back({Change::DefaultRoute4, 0});
}

unsigned Table::primaryIndex() const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.outputIndex == 0) continue;
    // The strict comparison keeps the earlier of equal metrics: with 600, 100, 100 the second
    // route wins.
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  return best != nullptr ? best->outputIndex : 0;
}

}  // namespace platform::sys::rtnetlink
