/*
 * Checks how a policy document is turned into plain fields, and how its update cache part becomes
 * certificates and servers. Small helpers put the XML together as text, and the ALCPolicyParser
 * constructor does the whole parse, so a bad document shows up as an exception from construction.
 * Unusable optional values are expected to give empty or absent fields instead. The last test
 * carries the parser's dictionary on into UpdateCaches, with a lambda in place of host name
 * resolution.
 */
#include "bootstrap/UpdatePolicyParser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/TempRoot.h"
#include "platform/trust/testing/TrustTestPKI.h"

using platform::foundation::Data;
using platform::foundation::Value;

namespace {

Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// A policy with the required items; `extra` goes inside the root element.
std::string policy(const std::string& extra = {}, const std::string& rux = "rux.orvane.com",
                   const std::string& cdn = "cdn.orvane.com") {
  // Values are pasted in without escaping, so markup in an argument becomes part of the document.
  // The second content server is there to show that only the first one counts. An `extra` with its
  // own server_names gives the document two such elements, which the telemetry cases use.
  return "<?xml version=\"1.0\"?><policy><cloud_subscription Tag=\"STABLE\"/>"
         "<server_names><tarn3><rux>" +
         rux + "</rux><content_servers><server>" + cdn +
         "</server><server>second.orvane.com</server></content_servers></tarn3>"
         "</server_names>" +
         extra + "</policy>";
}

// No priority leaves the attribute out, while an empty string writes priority="". The parser
// treats the two differently, so the tests need both forms.
std::string location(const std::string& id, const std::string& host,
                     const std::optional<std::string>& priority) {
  return "<location id=\"" + id + "\" hostname=\"" + host + "\"" +
         (priority ? " priority=\"" + *priority + "\"" : std::string()) + "/>";
}

std::string updateCache(const std::string& certificates, const std::string& locations) {
  return "<update_cache><intermediate_certificates>" + certificates +
         "</intermediate_certificates><locations>" + locations + "</locations></update_cache>";
}

std::string certificate(const std::string& id, const std::string& pem) {
  return "<intermediate_certificate id=\"" + id + "\">" + pem + "</intermediate_certificate>";
}

// writePEM writes to a file, so the text goes through a temporary one and is read back while the
// root is still in scope. Each call makes a new authority, so two calls give two different
// certificates.
std::string testPEM(const std::string& name) {
  platform::testing::TempRoot root;
  auto authority = platform::trust::testing::makeAuthority(name);
  auto file = root.path("/ca.pem");
  platform::trust::testing::writePEM(file, {authority.certificate});
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Absent items show up in two ways: the fixed version fields are empty strings, whereas the
// telemetry server and the update cache have no value at all.
TEST(UpdatePolicyParser, MinimalPolicyHasOnlyTheRequiredItems) {
  ALCPolicyParser parsed(bytes(policy()));
  EXPECT_EQ(parsed.subscriptionTag, "STABLE");
  EXPECT_EQ(parsed.ruxLocation, "https://rux.orvane.com");
  // Only the first content server is used.
  EXPECT_EQ(parsed.cdnLocation, "https://cdn.orvane.com");
  EXPECT_TRUE(parsed.features.empty());
  EXPECT_EQ(parsed.fixedVersionToken, "");
  EXPECT_EQ(parsed.fixedVersionName, "");
  EXPECT_FALSE(parsed.telemetryServer.has_value());
  EXPECT_FALSE(parsed.updateCacheDict.has_value());
}

// A fixed version counts only as a whole, so a token without a name leaves both fields empty.
// Telemetry has three results: no value when absent, an https address when allowed, an empty
// string when the host is refused. Features are gathered from both Features elements, and entries
// with a missing or empty id are left out, which gives A and B.
TEST(UpdatePolicyParser, OptionalItems) {
  struct Case {
    const char* name;
    std::string extra;
    std::string token, versionName;
    std::optional<std::string> telemetry;
    std::vector<std::string> features;
  };
  const std::vector<Case> cases = {
      {"fixed version",
       "<fixed_version><token>T1</token><name>N1</name></fixed_version>",
       "T1",
       "N1",
       std::nullopt,
       {}},
      {"token without name",
       "<fixed_version><token>T1</token></fixed_version>",
       "",
       "",
       std::nullopt,
       {}},
      {"telemetry allowed",
       "<server_names><telemetry>tel.orvane.com</telemetry></server_names>",
       "",
       "",
       "https://tel.orvane.com",
       {}},
      {"telemetry not allowed",
       "<server_names><telemetry>tel.example.com</telemetry></server_names>",
       "",
       "",
       "",
       {}},
      {"features, one without id",
       "<Features><Feature id=\"A\"/><Feature/><Feature id=\"\"/></Features>"
       "<Features><Feature id=\"B\"/></Features>",
       "",
       "",
       std::nullopt,
       {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ALCPolicyParser parsed(bytes(policy(c.extra)));
    EXPECT_EQ(parsed.fixedVersionToken, c.token);
    EXPECT_EQ(parsed.fixedVersionName, c.versionName);
    EXPECT_EQ(parsed.telemetryServer, c.telemetry);
    EXPECT_EQ(parsed.features, c.features);
  }
}

// A port, a scheme, a path or a foreign domain makes a name unacceptable. That empties the
// location without an exception, and each location is judged by itself: cdn.orvane.com:8443 clears
// the content location while the rux location beside it stays.
TEST(UpdatePolicyParser, ServerNamesThatAreNotAllowedGiveEmptyLocations) {
  struct Case {
    std::string rux, cdn, expectedRux, expectedCdn;
  };
  const std::vector<Case> cases = {
      {"rux.orvane.com", "cdn.orvane.com:8443", "https://rux.orvane.com", ""},
      {"https://rux.orvane.com", "cdn.orvane.com", "", "https://cdn.orvane.com"},
      {"rux.example.com", "cdn.orvane.com/path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rux + " " + c.cdn);
    ALCPolicyParser parsed(bytes(policy({}, c.rux, c.cdn)));
    EXPECT_EQ(parsed.ruxLocation, c.expectedRux);
    EXPECT_EQ(parsed.cdnLocation, c.expectedCdn);
  }
}

// Two kinds of failure are told apart: ParsingError for readable XML that lacks a required item,
// and ALCPolicyDocumentError for input that is not a well-formed document, empty input included.
TEST(UpdatePolicyParser, MissingRequiredItemsAndBadDocumentsThrow) {
  const std::string servers =
      "<server_names><tarn3><rux>rux.orvane.com</rux><content_servers><server>cdn.orvane.com"
      "</server></content_servers></tarn3></server_names>";
  EXPECT_THROW(ALCPolicyParser(bytes("<policy>" + servers + "</policy>")),
               ALCPolicyParser::ParsingError);
  // A tag that is present but empty counts as missing.
  EXPECT_THROW(
      ALCPolicyParser(bytes("<policy><cloud_subscription Tag=\"\"/>" + servers + "</policy>")),
      ALCPolicyParser::ParsingError);
  // An empty server name is a missing item and throws, unlike a name that is filled in but not
  // allowed, which only gives an empty location.
  EXPECT_THROW(ALCPolicyParser(bytes(policy({}, "", "cdn.orvane.com"))),
               ALCPolicyParser::ParsingError);
  EXPECT_THROW(ALCPolicyParser(bytes("<policy><cloud_subscription Tag=\"S\"/><server_names><tarn3>"
                                     "<rux>rux.orvane.com</rux></tarn3></server_names></policy>")),
               ALCPolicyParser::ParsingError);
  EXPECT_THROW(ALCPolicyParser(bytes("")), ALCPolicyDocumentError);
  EXPECT_THROW(ALCPolicyParser(bytes("<policy><unclosed></policy>")), ALCPolicyDocumentError);
}

// Covers an entity defined inside the document and one that points to a local file. Neither may
// put its content into a field.
TEST(UpdatePolicyParser, DocumentTypeDefinitionsAreNeverLoaded) {
  const std::string document =
      "<?xml version=\"1.0\"?><!DOCTYPE policy [<!ENTITY host \"rux.orvane.com\">"
      "<!ENTITY secret SYSTEM \"file:///etc/passwd\">]><policy>"
      "<cloud_subscription Tag=\"&secret;\"/><server_names><tarn3><rux>&host;</rux>"
      "<content_servers><server>cdn.orvane.com</server></content_servers></tarn3></server_names>"
      "</policy>";
  ALCPolicyParser parsed(bytes(document));
  // Neither entity was expanded: the texts stay as written.
  EXPECT_EQ(parsed.subscriptionTag, "&secret;");
  EXPECT_EQ(parsed.ruxLocation, "");
  EXPECT_EQ(parsed.cdnLocation, "https://cdn.orvane.com");
}

// The dictionary exists only when at least one certificate and one usable location remain. An
// unreadable priority (a word, an empty text, a number beyond 64 bits) costs just that location,
// but a location with no priority attribute discards the whole cache, even beside two good ones.
// For the repeated id L4 the last entry, host f with priority 8, is what remains.
TEST(UpdatePolicyParser, UpdateCacheDictionary) {
  const std::string cert = certificate("c1", "PEM1");
  struct Case {
    const char* name;
    std::string cache;
    std::optional<UpdateCacheDictionary> expected;
  };
  auto entry = [](const char* host, std::int64_t priority) {
    return Value(Value::Dictionary{{kLocationHostnameKey, Value(host)},
                                   {kLocationPriorityKey, Value(priority)}});
  };
  const std::vector<Case> cases = {
      {"one of each", updateCache(cert, location("L1", "cache.local", "5")),
       UpdateCacheDictionary{
           {kUpdateCacheCertificatesKey, Value(Value::Dictionary{{"c1", Value("PEM1")}})},
           {kUpdateCacheLocationsKey, Value(Value::Dictionary{{"L1", entry("cache.local", 5)}})}}},
      {"negative priority kept, bad ones skipped, later ids win",
       updateCache(cert + certificate("c1", "PEM2"),
                   location("L1", "a", "-1") + location("L2", "b", "high") +
                       location("L3", "c", "") + location("L4", "d", "+7") +
                       location("L5", "e", "99999999999999999999") + location("L4", "f", "8")),
       UpdateCacheDictionary{
           {kUpdateCacheCertificatesKey, Value(Value::Dictionary{{"c1", Value("PEM2")}})},
           {kUpdateCacheLocationsKey,
            Value(Value::Dictionary{{"L1", entry("a", -1)}, {"L4", entry("f", 8)}})}}},
      {"a priority missing",
       updateCache(cert, location("L1", "a", "1") + location("L2", "b", "2") +
                             location("L3", "c", std::nullopt)),
       std::nullopt},
      {"locations without certificates", updateCache("", location("L1", "a", "1")), std::nullopt},
      {"certificates without locations", updateCache(cert, ""), std::nullopt},
      {"no usable location", updateCache(cert, location("L1", "a", "x")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ALCPolicyParser parsed(bytes(policy(c.cache)));
    // Presence is compared first, so a cache that is wrongly present or absent fails here and the
    // contents are compared only when both sides have one.
    EXPECT_EQ(parsed.updateCacheDict.has_value(), c.expected.has_value());
    if (parsed.updateCacheDict && c.expected) {
      EXPECT_EQ(Value(*parsed.updateCacheDict), Value(*c.expected))
          << Value(*parsed.updateCacheDict).description();
    }
  }
}

TEST(UpdateCaches, CertificatesAndCandidates) {
  const std::string pem1 = testPEM("Cache CA 1");
  const std::string pem2 = testPEM("Cache CA 2");
  // Same id twice: the later text wins, so one certificate; one unreadable text is skipped.
  ALCPolicyParser parsed(bytes(policy(updateCache(
      certificate("c1", pem1) + certificate("c1", pem2) + certificate("c2", "not a certificate"),
      location("L1", "cache1.local", "2") + location("L2", "cache2.local", "-1") +
          location("L3", "cache3.local", "0")))));
  ASSERT_TRUE(parsed.updateCacheDict);
  std::vector<std::string> resolved;
  UpdateCaches caches(*parsed.updateCacheDict, [&](const std::string& host) {
    resolved.push_back(host);
    return host == "cache1.local" ? std::string("10.0.0.1") : std::string("000.000.000.000");
  });
  ASSERT_EQ(caches.certificates.size(), 1u);
  EXPECT_NE(caches.certificates[0], nullptr);
  ASSERT_EQ(caches.remoteServers.size(), 2u);  // the negative priority is skipped
  // Indexed by id so that the checks don't depend on the order in which the servers were built.
  std::map<std::string, std::shared_ptr<OVNRemoteServer>> byId;
  for (const auto& server : caches.remoteServers) byId[server->endpointId()] = server;
  ASSERT_TRUE(byId.count("L1") && byId.count("L3"));
  EXPECT_EQ(byId["L1"]->priority(), 2u);
  EXPECT_EQ(byId["L1"]->hostname(), "cache1.local");
  EXPECT_EQ(byId["L1"]->ip(), "10.0.0.1");
  // The location entries carry no port, so it stays 0.
  EXPECT_EQ(byId["L1"]->port(), 0u);
  EXPECT_EQ(byId["L3"]->ip(), "000.000.000.000");
  // Two look-ups for three locations: the one with the negative priority is dropped before its
  // host is resolved.
  EXPECT_EQ(resolved.size(), 2u);

  // Wrong types and missing entries give nothing and never fail.
  UpdateCaches empty(UpdateCacheDictionary{}, [](const std::string&) { return std::string(); });
  EXPECT_TRUE(empty.certificates.empty());
  EXPECT_TRUE(empty.remoteServers.empty());
  // One certificate is a number, one location is a text, and one location has a valid priority but
  // a number for its host name. Each is passed over.
  UpdateCaches wrong(
      UpdateCacheDictionary{
          {kUpdateCacheCertificatesKey, Value(Value::Dictionary{{"c", Value(5)}})},
          {kUpdateCacheLocationsKey,
           Value(Value::Dictionary{
               {"L", Value("text")},
               {"M", Value(Value::Dictionary{{kLocationHostnameKey, Value(1)},
                                             {kLocationPriorityKey, Value(1)}})}})}},
      [](const std::string&) { return std::string(); });
  EXPECT_TRUE(wrong.certificates.empty());
  EXPECT_TRUE(wrong.remoteServers.empty());
}

}  // namespace
