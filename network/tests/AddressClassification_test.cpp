/*
 * Checks address matching, host classification and URL redaction with tables of inputs and
 * expected results. The tests call the functions directly and share no state, so they can run in
 * any order. The redaction cases also depend on host extraction, since a bare host is recognised
 * by comparing a URL with its extracted host; a change there can fail both groups.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/OVNIPAddressSpace.h"
#include "network/NetworkUtility.h"
#include "network/ObfuscationHelper.h"

namespace {

// An address matches when it agrees with the base in the bits set in the mask. For 0x0AFF0102
// under 0xFF000000 only 0x0A is compared, so it matches base 0x0A000000, while 0x0B000000 does
// not.
TEST(OVNIPAddressSpace, MaskDecidesWhichBitsMustMatch) {
  struct Case {
    std::uint32_t base, mask, address;
    bool expected;
  } cases[] = {
      {0x0A000000, 0x00000000, 0xC0A80101, true},  // mask 0: everything
      {0x0A000000, 0x00000000, 0xFFFFFFFF, true},
      {0x0A000001, 0xFFFFFFFF, 0x0A000001, true},  // full mask: the base only
      {0x0A000001, 0xFFFFFFFF, 0x0A000002, false},
      {0x0A000000, 0xFF000000, 0x0AFF0102, true},
      {0x0A000000, 0xFF000000, 0x0B000000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OVNIPAddressSpace::ipInRange(c.base, c.mask, c.address), c.expected)
        << std::hex << c.base << "/" << c.mask << " ? " << c.address;
    // The object form must agree with the static form above for the same base and mask.
    EXPECT_EQ(OVNIPAddressSpace(c.base, c.mask).ipInRange(c.address), c.expected);
  }
}

TEST(NetworkUtility, ClassifiesIPv4Texts) {
  struct Case {
    const char* text;
    bool loopback, privateRange, linkLocal, cgn;
  } cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.1", true, false, false, false},  // inet_aton's short form
      {"10.20.30.40", false, true, false, false},
      {"172.16.0.1", false, true, false, false},
      {"172.31.255.255", false, true, false, false},
      {"172.32.0.1", false, false, false, false},
      {"192.168.1.1", false, true, false, false},
      {"0xC0.0250.1.1", false, true, false, false},  // 192.168.1.1 in hex and octal parts
      {"169.254.10.1", false, false, true, false},
      {"100.64.0.0", false, false, false, true},
      {"100.127.255.255", false, false, false, true},
      {"100.128.0.0", false, false, false, false},
      {"8.8.8.8", false, false, false, false},
      {"example.com", false, false, false, false},
      {"", false, false, false, false},
      {"10.0.0.256", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NetworkUtility::isLoopbackIPv4(c.text), c.loopback);
    EXPECT_EQ(NetworkUtility::isPrivateIPv4(c.text), c.privateRange);
    // The combined check has no column of its own; its expected value is derived from the two it
    // joins.
    EXPECT_EQ(NetworkUtility::isLoopbackOrPrivateIPv4(c.text), c.loopback || c.privateRange);
    EXPECT_EQ(NetworkUtility::isLinkLocalIPv4(c.text), c.linkLocal);
    EXPECT_EQ(NetworkUtility::isCGNIPv4(c.text), c.cgn);
  }
}

// Scheme, user part, port, path and query are all dropped. A blank inside the host makes
// extraction fail, which shows as the empty text, the same result as for empty input.
TEST(NetworkUtility, ExtractsHostWithOrWithoutScheme) {
  EXPECT_EQ(NetworkUtility::extractHost("www.example.com/path/x?q=1"), "www.example.com");
  EXPECT_EQ(NetworkUtility::extractHost("https://www.example.com/path/x?q=1"), "www.example.com");
  EXPECT_EQ(NetworkUtility::extractHost("http://user@host.example:8080/"), "host.example");
  EXPECT_EQ(NetworkUtility::extractHost("www.exa mple.com/path"), "");
  EXPECT_EQ(NetworkUtility::extractHost(""), "");
}

// A name without a dot and the local suffixes count as local, in any letter case. The suffix must
// belong to the host: "/local" in the path of example.org does not count. Absent and empty input
// are false, although other text without an extractable host is true.
TEST(NetworkUtility, TellsLocalAndMakerDomains) {
  // The domains are read from the class, so the rows stay right if those values change.
  const std::string maker(NetworkUtility::makerDomain());
  const std::string cloud(NetworkUtility::cloudLookupDomain());
  struct Case {
    std::optional<std::string> text;
    bool expected;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"printer", true},
      {"nas.local", true},
      {"box.LOCALHOST", true},
      {"https://router.localdomain/setup", true},
      {"bad host name/with blank", true},  // no host can be extracted
      {maker, true},
      {"https://" + cloud + "/lookup", true},
      {"api." + cloud, true},
      {"www." + maker, false},  // only the cloud-lookup domain counts with subdomains
      {"example.com", false},
      {"https://example.org/local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkUtility::isLocalOrOrvaneDomain(c.text), c.expected) << c.text.value_or("nil");
  }
}

// The first and last rows are the controls that must come back unchanged, with and without a
// scheme. Each row between them triggers a test, some in changed letter case to show that case is
// ignored.
TEST(ObfuscationHelper, RedactsThreatsFaviconsAndBareHosts) {
  struct Case {
    const char* url;
    const char* threat;
    const char* expected;
  } cases[] = {
      {"https://example.com/page", "News", "https://example.com/page"},
      {"https://example.com/page", "Crim/CP", "xxxxxxxx"},
      {"https://example.com/page", "crim/cp", "xxxxxxxx"},
      {"https://example.com/FAVICON.ICO", "News", "xxxxxxxx"},
      {"example.com", "News", "xxxxxxxx"},
      {"Example.COM", "News", "xxxxxxxx"},
      {"", "News", "xxxxxxxx"},
      {"example.com/page", "News", "example.com/page"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObfuscationHelper::obfuscatedIwfResult(c.url, c.threat), c.expected)
        << c.url << " / " << c.threat;
  }
}

}  // namespace
