/*
 * Checks how raw socket addresses become text and how network entries, such as ranges, host names
 * and base domains, are matched against addresses and URLs. Most tests are tables of inputs and
 * expected answers; one opens a real loopback connection to look up its peer. Results build on
 * each other: a parsed range gives the prefix that subnet membership depends on, and the broadest
 * comparison accepts an equal host, a base domain or a containing range.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/NSString+OVNSocketAddressData.h"
#include "platform/sys/Loopback.h"

namespace {

using platform::foundation::Data;

TEST(SocketAddressText, ReadsBothSocketAddressLayouts) {
  // In this layout byte 0 is the length and byte 1 the family, followed by a two-byte port, so the
  // IPv4 address starts at offset 4.
  Data bsd4(16, 0);
  bsd4[0] = 16;
  bsd4[1] = 2;
  const std::uint8_t v4[] = {192, 168, 7, 9};
  std::memcpy(bsd4.data() + 4, v4, 4);

  // Four bytes of flow information follow the port here, which moves the address to offset 8. The
  // family byte is 30 in this layout, whatever value the platform's own AF_INET6 has.
  Data bsd6(28, 0);
  bsd6[0] = 28;
  bsd6[1] = 30;
  in6_addr six{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &six), 1);
  std::memcpy(bsd6.data() + 8, &six, 16);

  sockaddr_in native4{};
  native4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &native4.sin_addr);
  const auto* n4 = reinterpret_cast<const std::uint8_t*>(&native4);
  sockaddr_in6 native6{};
  native6.sin6_family = AF_INET6;
  native6.sin6_addr = six;
  const auto* n6 = reinterpret_cast<const std::uint8_t*>(&native6);

  // Long enough, but of a family that has no address text. The result is the string "(null)",
  // unlike missing or truncated data, which gives no value at all.
  Data unix(16, 0);
  unix[1] = 1;

  struct Case {
    std::optional<Data> data;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {bsd4, "192.168.7.9"},
      {bsd6, "2001:db8::1"},
      {Data(n4, n4 + sizeof native4), "10.1.2.3"},
      {Data(n6, n6 + sizeof native6), "2001:db8::1"},
      {unix, "(null)"},
      {Data(bsd4.begin(), bsd4.begin() + 6), std::nullopt},  // too short for its family
      {Data(bsd6.begin(), bsd6.begin() + 20), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSString::addressStringForConnectionAddressData(c.data), c.expected);
  }
}

TEST(SocketAddressText, PeerOfAConnectedSocket) {
  std::uint16_t port = 0;
  // Port 0 lets the system pick a free port, which comes back through the pointer and is needed
  // for the connect below.
  const int listener = platform::sys::listenOnLoopback(0, &port, 1);
  ASSERT_GE(listener, 0);
  const int client = platform::sys::connectToHost("127.0.0.1", port);
  ASSERT_GE(client, 0);

  EXPECT_EQ(NSString::addressStringForSocketHandle(client), "127.0.0.1");
  EXPECT_EQ(NSString::addressStringForSocketHandle(listener), std::nullopt);  // no peer
  EXPECT_EQ(NSString::addressStringForSocketHandle(0), std::nullopt);
  close(client);
  close(listener);
  // Nothing opens a descriptor after the close, so the old number still refers to no socket.
  EXPECT_EQ(NSString::addressStringForSocketHandle(client), std::nullopt);
}

TEST(NetworkEntries, RangeParsing) {
  Data address;
  std::uint32_t prefix = 99;
  ASSERT_TRUE(NSString::componentsForIPv4Range("10.1.2.3/16", &address, &prefix));
  EXPECT_EQ(address, (Data{10, 1, 2, 3}));
  EXPECT_EQ(prefix, 16u);

  struct Case {
    const char* range;
    bool ok;
    std::uint32_t prefix;
  } cases[] = {
      {"10.0.0.0", true, 32},     {"10.0.0.0/", true, 32},
      {"10.0.0.0/8", true, 8},    {"10.0.0.0/0", true, 0},
      {"10.0.0.0/abc", true, 0},  {"10.0.0.0/12x", true, 12},
      {"10.0.0.0/32", true, 32},  {"10.0.0.0/33", false, 0},
      {"10.0.0.0/-1", false, 0},  {"10.0.0.0/99999999999", false, 0},
      {"10.0.0.0/8/8", false, 0}, {"host/8", false, 0},
      {"10.1/16", true, 16},
  };
  for (const auto& c : cases) {
    // No expected prefix is 99, so a call that succeeds without writing the prefix is caught. The
    // null address pointer shows that a caller may ask for the prefix alone.
    std::uint32_t p = 99;
    // A missing or empty prefix means 32. Otherwise leading digits count, so "12x" gives 12 and
    // "abc" gives 0; values outside 0 to 32 and a second slash are refused.
    EXPECT_EQ(NSString::componentsForIPv4Range(c.range, nullptr, &p), c.ok) << c.range;
    if (c.ok) {
      EXPECT_EQ(p, c.prefix) << c.range;
    }
  }
}

TEST(NetworkEntries, SubnetMembership) {
  // With /12 only the upper four bits of the second number count: 16 and 31 share 0001, while 32
  // begins with 0010 and falls outside. Prefix 0 accepts any IPv4 address but still no host name.
  struct Case {
    const char* address;
    const char* range;
    bool expected;
  } cases[] = {
      {"10.255.1.2", "10.0.0.0/8", true},    {"11.0.0.1", "10.0.0.0/8", false},
      {"10.0.0.0", "10.0.0.0", true},        {"10.0.0.1", "10.0.0.0", false},
      {"10.0.0.1", "10.0.0.0/", false},      {"8.8.8.8", "10.0.0.0/0", true},
      {"172.31.0.1", "172.16.0.0/12", true}, {"172.32.0.1", "172.16.0.0/12", false},
      {"10.0.0.1", "10.0.0.0/33", false},    {"example.com", "10.0.0.0/0", false},
      {"10.0.0.1", "not-a-range/8", false},  {"10.0.0.1", "10.0.0.1/32", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSString::isInSubnetRange(c.address, c.range), c.expected)
        << c.address << " in " << c.range;
  }
}

TEST(NetworkEntries, HostNamesAndBaseDomains) {
  // The entry is the pattern and the candidate may be a whole URL, of which only the host counts.
  // Base domains match by whole labels from the right, so "b.c" covers "a.b.c" but not "xb.c", and
  // never the other way round. Host equality ignores letter case, which is why "Server.Example" is
  // the same host yet not a base domain.
  struct Case {
    const char* entry;
    const char* candidate;
    bool sameHost, baseDomain, equivalent;
  } cases[] = {
      {"b.c", "a.b.c", false, true, true},
      {"b.c", "https://a.b.c/path", false, true, true},
      {"b.c", "b.c", true, true, true},
      {"b.c", "b.d", false, false, false},
      {"b.c", "xb.c", false, false, false},
      {"B.c", "a.b.c", false, false, false},  // labels compare case-sensitively
      {"Server.Example", "https://server.example:8443/x", true, false, true},
      {"a.b.c", "b.c", false, false, false},
      {"10.0.0.0/8", "10.9.8.7", false, false, true},
      {"10.0.0.0/8", "11.9.8.7", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " ~ " + c.candidate);
    EXPECT_EQ(NSString::isEqualToHostName(c.entry, c.candidate), c.sameHost);
    EXPECT_EQ(NSString::isBaseDomainForHost(c.entry, c.candidate), c.baseDomain);
    EXPECT_EQ(NSString::isNetworkEquivalentTo(c.entry, c.candidate), c.equivalent);
  }
}

TEST(NetworkEntries, PrivateAddresses) {
  EXPECT_TRUE(NSString::isPrivateIPv4Address("192.168.0.1"));
  EXPECT_TRUE(NSString::isPrivateIPv4Address("127.0.0.1"));
  EXPECT_FALSE(NSString::isPrivateIPv4Address("172.32.0.1"));
  EXPECT_FALSE(NSString::isPrivateIPv4Address("host"));
}

}  // namespace
