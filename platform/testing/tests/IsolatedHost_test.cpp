#include "platform/testing/IsolatedHost.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::testing {
namespace {

IsolatedHost demoHost() {
  return {"iso-mac",
          "iso.test",
          "10.213.7.2/24",
          "10.213.7.1",
          "127.0.0.1 localhost\n10.213.7.2 iso-mac.iso.test iso-mac\n",
          "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"};
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The IPv4 addresses of an interface, as text.
std::vector<std::string> addressesOf(const std::string& interface) {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interface != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found.push_back(text);
  }
  ::freeifaddrs(list);
  return found;
}

// Changes the test process itself: CTest runs each case in a process of its own.
TEST(IsolatedHostTest, TheProcessGetsItsOwnNamesAddressesAndFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "fresh namespaces need root";
  // Twice: a process isolated once (another case of the same test program) can be again.
  IsolatedHost host = demoHost();
  host.hostName = "first-mac";
  host.hostsFile = "127.0.0.1 first\n";
  const std::string problem = enterIsolatedHost(host);
  if (problem.find("unshare") == 0) GTEST_SKIP() << problem;
  ASSERT_EQ(problem, "");
  host = demoHost();
  ASSERT_EQ(enterIsolatedHost(host), "");

  char name[256] = {}, domain[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ASSERT_EQ(::getdomainname(domain, sizeof domain - 1), 0);
  EXPECT_STREQ(name, "iso-mac");
  EXPECT_STREQ(domain, "iso.test");
  EXPECT_EQ(addressesOf("lo"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(addressesOf("orviso0"), std::vector<std::string>{"10.213.7.2"});
  // Nothing of the host's interfaces is visible.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (auto* a = list; a; a = a->ifa_next) {
    const std::string interface = a->ifa_name;
    EXPECT_TRUE(interface == "lo" || interface.rfind("orviso", 0) == 0) << interface;
  }
  ::freeifaddrs(list);
  // The host's files are left as they are; this process sees its own.
  EXPECT_EQ(readFile("/etc/hosts"), host.hostsFile);
  EXPECT_EQ(readFile("/etc/resolv.conf"), host.resolverFile);
}

TEST(IsolatedHostTest, RefusalsSayWhy) {
  struct Case {
    const char* what;
    IsolatedHost host;
    bool needsRoot;
    std::string expected;  // the start of the answer
  };
  IsolatedHost longName = demoHost(), longDomain = demoHost(), badAddress = demoHost();
  longName.hostName = std::string(65, 'h');
  longDomain.domainName = std::string(65, 'd');
  badAddress.address = "10.213.7.2/99";
  const Case cases[] = {
      {"host name of 65 bytes", longName, false, "the host name must have 1 to 64 bytes"},
      {"empty host name", IsolatedHost{}, false, "the host name must have 1 to 64 bytes"},
      {"domain name of 65 bytes", longDomain, false, "the domain name must have at most 64 bytes"},
      {"address the ip tool refuses", badAddress, true,
       "in the fresh namespace, `ip addr add 10.213.7.2/99 dev orviso0` failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // the name checks come before the root check
    const std::string answer = enterIsolatedHost(c.host);
    if (answer.find("unshare") == 0) continue;  // no namespaces here: the name checks ran
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
  }
  if (::geteuid() != 0) {
    EXPECT_EQ(enterIsolatedHost(demoHost()),
              "fresh network, host-name and mount namespaces need root");
  }
}

}  // namespace
}  // namespace platform::testing
