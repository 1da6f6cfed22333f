/*
 * Checks how servers and message relays are ordered by how close their IPv4 addresses lie to this
 * machine's, and how location texts turn into addresses and relay entries. A fixed host table
 * stands in for DNS, and the machine's own address is handed to the shared helper, so distances
 * can be worked out by hand. Location texts pass through the resolver to an address, the address
 * is compared bit by bit with the machine's, and the sort uses that distance among servers of
 * equal priority. Relays go through the same steps after being parsed into a keyed collection.
 * Many cases also check the log lines, because a rejected text or unresolved host shows up there
 * and not as an error value.
 */
#include <gtest/gtest.h>

#include <map>

#include "network/OVNRemoteServer.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Value;

// A resolver over a table: no test waits on DNS.
OVNRemoteServerHelper::Resolver table(std::map<std::string, std::string> hosts) {
  // The map moves into the closure, so the resolver owns its table after this function returns. A
  // host missing from it gives nullopt, which is how the tests play a failed lookup.
  return [hosts = std::move(hosts)](const std::string& host) -> std::optional<std::string> {
    auto it = hosts.find(host);
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  };
}

// Reduces a sorted list to its host names, so that an order can be compared in one expectation.
std::vector<std::string> hosts(const OVNRemoteServers& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s->hostname());
  return out;
}

class RemoteServerSelection : public platform::testing::TempRootTest {
 protected:
  OVNRemoteServerHelper helper_{table({{"near.test", "10.1.2.200"},
                                       {"mid.test", "10.1.9.9"},
                                       {"far.test", "192.168.0.1"},
                                       {"relay-a.test", "10.1.2.4"},
                                       {"relay-b.test", "10.200.0.1"}}),
                                std::string("10.1.2.3")};
  platform::log::CaptureSink capture_;
};

TEST_F(RemoteServerSelection, BinaryFormsAndDistances) {
  EXPECT_EQ(OVNRemoteServerHelper::binaryIPAddress("10.1.2.3"), "00001010000000010000001000000011");
  EXPECT_EQ(OVNRemoteServerHelper::binaryIPAddress(kOVNUnknownIPAddress), std::string(32, '0'));
  EXPECT_EQ(OVNRemoteServerHelper::binaryIPAddress(" "), std::string(32, '0'));
  // 258 is 100000010 in binary; just the low eight bits are kept.
  EXPECT_EQ(OVNRemoteServerHelper::binaryStringFromOctet(258), "00000010");
  EXPECT_EQ(helper_.endpointIPBinary(), OVNRemoteServerHelper::binaryIPAddress("10.1.2.3"));
  const struct {
    const char* address;
    std::uint64_t distance;
  } cases[] = {
      {"10.1.2.3", 0},         {"10.1.2.2", 0},    // differs in the last bit only
      {"10.1.2.200", 7},       {"138.1.2.3", 31},  // the first bit differs
      {"000.000.000.000", 32}, {"", 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper_.distanceForLocation(std::string(c.address)), c.distance) << c.address;
  }
}

TEST_F(RemoteServerSelection, SortsByPriorityThenDistanceThenCodePointOrder) {
  // Two of different priority: priority decides and both get the largest distance.
  auto a = OVNRemoteServer::initRemoteServerWithEndpointId("a", 2, "near.test", "10.1.2.200");
  auto b = OVNRemoteServer::initRemoteServerWithEndpointId("b", 1, "far.test", "192.168.0.1");
  // far.test wins with priority 1 against 2, although near.test is much closer (7 against 31): the
  // lower number goes first.
  EXPECT_EQ(hosts(helper_.sortRemoteServerLocations({a, b})),
            (std::vector<std::string>{"far.test", "near.test"}));
  EXPECT_EQ(a->distance(), kOVNMaxLocationDistance);
  EXPECT_EQ(b->distance(), kOVNMaxLocationDistance);
  // Which of the two servers a sort hands to its comparison first is not fixed, so either order of
  // the names is accepted.
  EXPECT_TRUE(capture_.contains("Sorted near.test, far.test according to priority") ||
              capture_.contains("Sorted far.test, near.test according to priority"));

  // One alone is nearest.
  auto only = OVNRemoteServer::initRemoteServerWithEndpointId("o", 5, "far.test", "192.168.0.1");
  EXPECT_EQ(helper_.sortRemoteServerLocations({only}).size(), 1u);
  // Its address would measure 31, so the minimum comes from being alone in the list and not from a
  // comparison of bits.
  EXPECT_EQ(only->distance(), kOVNMinLocationDistance);

  // Equal priority: nearer first; unknown last; equal distance by host name, upper case first.
  auto far = OVNRemoteServer::initRemoteServerWithEndpointId("f", 1, "far.test", "192.168.0.1");
  auto unknown =
      OVNRemoteServer::initRemoteServerWithEndpointId("u", 1, "gone.test", kOVNUnknownIPAddress);
  auto mid = OVNRemoteServer::initRemoteServerWithEndpointId("m", 1, "mid.test", "10.1.9.9");
  auto upper = OVNRemoteServer::initRemoteServerWithEndpointId("U", 1, "Mid.test", "10.1.9.9");
  auto first = OVNRemoteServer::initRemoteServerWithEndpointId("p", 0, "z.test", "192.168.0.1");
  // Priority 0 puts z.test first despite its distance of 31. The others share priority 1 and
  // follow by distance: 11 for both mid hosts, 31 for far.test, 32 for gone.test. The input order
  // differs from the result, so an unsorted list would fail.
  EXPECT_EQ(hosts(helper_.sortRemoteServerLocations({unknown, far, mid, upper, first})),
            (std::vector<std::string>{"z.test", "Mid.test", "mid.test", "far.test", "gone.test"}));
  EXPECT_TRUE(capture_.contains("Sorted Mid.test, mid.test alphabetically") ||
              capture_.contains("Sorted mid.test, Mid.test alphabetically"));
}

TEST_F(RemoteServerSelection, ResolvesLocationsThroughTheResolver) {
  // A null line means that the case checks the address alone.
  const struct {
    std::optional<std::string> location;
    const char* address;
    const char* line;
  } cases[] = {
      {"https://near.test/v3", "10.1.2.200", "IP Address for 'https://near.test/v3': '10.1.2.200'"},
      {"near.test", "10.1.2.200", nullptr},
      {std::nullopt, kOVNUnknownIPAddress, "'' is invalid hostname; assigning default IP"},
      {"  ", kOVNUnknownIPAddress, "'  ' is invalid hostname; assigning default IP"},
      {"nowhere.test", kOVNUnknownIPAddress,
       "Unable to retrieve hostent structure for 'nowhere.test' url; assigning default IP"},
      // Host and port without a scheme have no host part: looked up whole, which fails.
      {"near.test:8443", kOVNUnknownIPAddress,
       "Unable to retrieve hostent structure for 'near.test:8443' url; assigning default IP"},
      {"bad host", kOVNUnknownIPAddress, "'' is invalid url name; assigning default IP"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier case could satisfy the check of a later one.
    capture_.clear();
    EXPECT_EQ(helper_.ipAddressForLocation(c.location), c.address) << c.location.value_or("(nil)");
    if (c.line) {
      EXPECT_TRUE(capture_.contains(c.line)) << c.line;
    }
  }
  EXPECT_EQ(OVNRemoteServerHelper::obtainRemoteServerHostname("http://x.test"), "http://x.test");
  EXPECT_EQ(OVNRemoteServerHelper::obtainRemoteServerHostname("https://x.test:1"),
            "https://x.test:1");
  EXPECT_EQ(OVNRemoteServerHelper::obtainRemoteServerHostname("x.test:443"), "https://x.test:443");
  EXPECT_EQ(OVNRemoteServerHelper::obtainRemoteServerHostname("10.0.0.1:443"),
            "https://10.0.0.1:443");
  EXPECT_EQ(OVNRemoteServerHelper::obtainRemoteServerHostname(std::string()), "");
  EXPECT_EQ(OVNRemoteServerHelper::obtainRemoteServerHostname(std::nullopt), std::nullopt);

  // This machine's address from the host-name lookup when none is handed in.
  OVNRemoteServerHelper byName(table({{"me.test", "10.1.2.3"}}), std::nullopt, "me.test");
  EXPECT_EQ(byName.endpointIPBinary(), helper_.endpointIPBinary());
  // With an empty table the machine's own name does not resolve either, and its address falls back
  // to 32 zeros.
  OVNRemoteServerHelper unknown(table({}), std::nullopt, "me.test");
  EXPECT_EQ(unknown.endpointIPBinary(), std::string(32, '0'));
}

TEST_F(RemoteServerSelection, ParsesRelayTexts) {
  // One field or three (address, priority, identifier) are accepted; two or four are rejected. The
  // key is the identifier if given, otherwise the whole text, and a missing priority counts as 0.
  const auto relays = OVNMessageRelayHelper::parseMessageRelaysFromLocations(
      {"relay-a.test:8443", "relay-b.test:443,2,R2", "x:1,2", "a,b,c,d", "plain"});
  // Stops the test on a mismatch, before the find results below are dereferenced.
  ASSERT_EQ(relays.keys(), (std::vector<std::string>{"relay-a.test:8443", "R2", "plain"}));
  const Value* one = relays.find("relay-a.test:8443");
  EXPECT_EQ((*one)[kOVNMessageRelayAddressKey].stringValue(), "relay-a.test");
  EXPECT_EQ((*one)[kOVNMessageRelayPortKey].integerValue(), 8443);
  EXPECT_EQ((*one)[kOVNMessageRelayPriorityKey].unsignedIntegerValue(), 0u);
  const Value* two = relays.find("R2");
  EXPECT_EQ((*two)[kOVNMessageRelayAddressKey].stringValue(), "relay-b.test");
  EXPECT_EQ((*two)[kOVNMessageRelayPriorityKey].unsignedIntegerValue(), 2u);
  // Without a colon the whole text is the address and its own digits the port.
  EXPECT_EQ((*relays.find("plain"))[kOVNMessageRelayPortKey].integerValue(), 0);
  // One line for each rejected text, "x:1,2" and "a,b,c,d".
  EXPECT_EQ(capture_.messages("helper").size(), 2u);
  EXPECT_TRUE(capture_.contains(
      "Could not create Message Relay. Error: Incorrect remote server details - " +
      Value(Value::Array{Value("x:1"), Value("2")}).description()));
}

TEST_F(RemoteServerSelection, UnresolvableRelaysAreDroppedWithBothLines) {
  // lost.test has the best priority, 0, so it would lead the list if it were not dropped. The
  // other two tie at 1, and distance puts A (2) ahead of B (23), against the input order.
  const auto relays = OVNMessageRelayHelper::parseMessageRelaysFromLocations(
      {"relay-b.test:443,1,B", "relay-a.test:443,1,A", "lost.test:443,0,L"});
  const OVNRemoteServers sorted = OVNMessageRelayHelper::sortedMessageRelays(relays, helper_);
  ASSERT_EQ(hosts(sorted),
            (std::vector<std::string>{"https://relay-a.test:443", "https://relay-b.test:443"}));
  EXPECT_EQ(sorted[0]->endpointId(), "A");
  // The host name of a sorted relay carries scheme and port, while its address stays the bare host
  // from the relay text.
  EXPECT_EQ(sorted[0]->address(), "relay-a.test");
  EXPECT_EQ(sorted[0]->port(), 443u);
  EXPECT_TRUE(capture_.contains("'https://lost.test:443' remote server is not reachable."));
  EXPECT_TRUE(capture_.contains("'https://lost.test:443' (000.000.000.000) is not reachable"));
  EXPECT_TRUE(capture_.contains("Message relay locations (sorted):"));
  EXPECT_TRUE(capture_.contains("A: 'https://relay-a.test:443' (10.1.2.4)"));

  capture_.clear();
  // A single relay that does not resolve is dropped too, leaving an empty list.
  EXPECT_TRUE(OVNMessageRelayHelper::sortedMessageRelays(
                  OVNMessageRelayHelper::parseMessageRelaysFromLocations({"lost.test:1"}), helper_)
                  .empty());
  EXPECT_TRUE(capture_.contains("There are no reachable message relay locations"));

  // Update caches that do not resolve stay in the list, last within their priority.
  auto lost = OVNRemoteServer::initRemoteServerWithEndpointId(
      "c1", 1, "lost.test", helper_.ipAddressForLocation("lost.test"));
  auto near = OVNRemoteServer::initRemoteServerWithEndpointId(
      "c2", 1, "near.test", helper_.ipAddressForLocation("near.test"));
  // Sorting through the helper directly skips the relay code's dropping of unreachable servers:
  // lost.test stays, at distance 32 behind near.test at 7.
  EXPECT_EQ(hosts(helper_.sortRemoteServerLocations({lost, near})),
            (std::vector<std::string>{"near.test", "lost.test"}));
}

}  // namespace
