/*
 * Checks which server certificates the authenticator accepts, how it answers password challenges,
 * which files it takes as anchors and how it writes a signature as text. One shared set of
 * generated certificates feeds the tests: they are wrapped in server-trust challenges, written out
 * as DER files, or turned into signature strings for a revocation list. Order matters throughout,
 * because anchors have to be loaded before an authenticator meets its first challenge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "YotClient/OVNYotServerAuthenticator.h"
#include "platform/foundation/PropertyList.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/Trust.h"
#include "platform/trust/testing/TrustTestPKI.h"

namespace {

namespace tt = platform::trust::testing;
using platform::foundation::Value;
using platform::net::URLAuthenticationChallenge;

// Member order counts: the two authorities must be initialised before the leaves, since makeLeaf
// signs with a reference to one of them.
struct PKI {
  tt::TestCertificate ca = tt::makeAuthority("Yot Test CA");
  tt::TestCertificate other = tt::makeAuthority("Other CA");
  tt::TestCertificate leaf = makeLeaf(ca, "127.0.0.1");
  tt::TestCertificate otherLeaf = makeLeaf(other, "127.0.0.1");
  tt::TestCertificate wrongHost = makeLeaf(ca, "10.9.9.9");

  // The address is the only input that varies under one issuer; the common name is "server" on
  // every leaf, so it cannot explain a name mismatch.
  static tt::TestCertificate makeLeaf(const tt::TestCertificate& issuer, const std::string& ip) {
    tt::CertificateSpec spec;
    spec.commonName = "server";
    spec.ipAddresses = {ip};
    return tt::makeCertificate(spec, &issuer);
  }
};

// Built on first use and then shared, so the signatures listed as revoked belong to the very
// certificates that are presented later.
const PKI& pki() {
  static const PKI shared;
  return shared;
}

URLAuthenticationChallenge trustChallenge(const tt::TestCertificate& leaf,
                                          const tt::TestCertificate& issuer) {
  std::shared_ptr<platform::trust::Trust> trust;
  platform::trust::Trust::create({leaf.certificate, issuer.certificate},
                                 {platform::trust::Policy::createSSL(true, "127.0.0.1")}, &trust);
  URLAuthenticationChallenge challenge;
  challenge.protectionSpace.authenticationMethod =
      platform::net::NSURLAuthenticationMethodServerTrust;
  challenge.protectionSpace.host = "127.0.0.1";
  challenge.protectionSpace.serverTrust = trust;
  return challenge;
}

std::string signatureText(const platform::trust::Certificate& c) {
  return *OVNYotCertificateUtilities::signatureStringFromCertRef(c);
}

class OVNYotServerAuthenticatorTest : public platform::testing::TempRootTest {
 protected:
  std::string writeDER(const std::string& name, const platform::trust::Certificate& c) {
    const auto der = platform::trust::certificateDER(c);
    return tempRoot().writeFile("/certs/" + name, std::string(der.begin(), der.end())).string();
  }
  // An empty list leaves its key out instead of writing an empty array, so a case without
  // revocations loads an empty dictionary. Each call overwrites the same file.
  std::string revocations(const std::vector<std::string>& cas,
                          const std::vector<std::string>& certs) {
    Value::Dictionary d;
    Value::Array a, b;
    for (const auto& s : cas) a.emplace_back(s);
    for (const auto& s : certs) b.emplace_back(s);
    if (!cas.empty()) d.set("CertificateAuthorities", Value(a));
    if (!certs.empty()) d.set("Certificates", Value(b));
    const std::string path = tempRoot().path("/revocations.plist").string();
    platform::foundation::writePropertyListFile(Value(d), path,
                                                platform::foundation::PropertyListFormat::XML);
    return path;
  }
};

TEST_F(OVNYotServerAuthenticatorTest,
       TrustsOnlyTheShippedAuthoritiesAndRefusesRevokedCertificates) {
  struct Case {
    const char* name;
    const tt::TestCertificate* leaf;
    const tt::TestCertificate* issuer;
    std::vector<std::string> revokedCAs;
    std::vector<std::string> revokedCerts;
    bool loadAnchors;
    bool accepted;
    // Separate from accepted because refusals differ: an untrusted chain or a revoked authority
    // sets the flag, while a chain holding a certificate listed under Certificates is refused with
    // the flag still false.
    bool serverAuthFailed;
  };
  const PKI& p = pki();
  const Case cases[] = {
      {"right CA", &p.leaf, &p.ca, {}, {}, true, true, false},
      {"another CA", &p.otherLeaf, &p.other, {}, {}, true, false, true},
      {"name mismatch", &p.wrongHost, &p.ca, {}, {}, true, false, true},
      {"no anchors", &p.leaf, &p.ca, {}, {}, false, false, true},
      {"CA revoked as authority",
       &p.leaf,
       &p.ca,
       {signatureText(p.ca.certificate)},
       {},
       true,
       false,
       true},
      {"leaf revoked", &p.leaf, &p.ca, {}, {signatureText(p.leaf.certificate)}, true, false, false},
      {"CA in the chain revoked",
       &p.leaf,
       &p.ca,
       {},
       {signatureText(p.ca.certificate)},
       true,
       false,
       false},
      {"leaf listed as authority only",
       &p.leaf,
       &p.ca,
       {signatureText(p.leaf.certificate)},
       {},
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVNYotServerAuthenticator authenticator;
    if (c.loadAnchors) {
      writeDER(std::string("ca-") + c.name + ".der", p.ca.certificate);
      authenticator.loadCertificates(tempRoot().path("/certs").string());
      // Verification below must work from what was loaded into memory, not from the files.
      // Clearing the directory also leaves each case with just its own anchor file.
      std::filesystem::remove_all(tempRoot().path("/certs"));
    }
    authenticator.loadRevocationList(revocations(c.revokedCAs, c.revokedCerts));
    auto credential =
        authenticator.verifyServerAuthForChallenge(trustChallenge(*c.leaf, *c.issuer), "id", "pw");
    EXPECT_EQ(credential.has_value(), c.accepted);
    if (credential) {
      EXPECT_TRUE(credential->trust);
    }
    EXPECT_EQ(authenticator.serverAuthFailed(), c.serverAuthFailed);
    EXPECT_EQ(authenticator.isTrusted(), c.accepted);
  }
}

TEST_F(OVNYotServerAuthenticatorTest, BasicChallengesAndAnchorsBuiltOnce) {
  OVNYotServerAuthenticator authenticator;
  URLAuthenticationChallenge basic;
  basic.protectionSpace.authenticationMethod = platform::net::NSURLAuthenticationMethodHTTPBasic;
  auto credential = authenticator.verifyServerAuthForChallenge(basic, "id1", "pw1");
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->user, "id1");
  EXPECT_EQ(credential->password, "pw1");
  EXPECT_EQ(credential->persistence, platform::net::URLCredentialPersistence::None);
  // A single earlier failure is enough to withhold the credential, though id and password are
  // unchanged.
  basic.previousFailureCount = 1;
  EXPECT_FALSE(authenticator.verifyServerAuthForChallenge(basic, "id1", "pw1"));
  URLAuthenticationChallenge digest;
  digest.protectionSpace.authenticationMethod = platform::net::NSURLAuthenticationMethodHTTPDigest;
  EXPECT_FALSE(authenticator.verifyServerAuthForChallenge(digest, "id1", "pw1"));

  // The anchors were fixed at the first challenge: a later load changes nothing.
  writeDER("ca.der", pki().ca.certificate);
  authenticator.loadCertificates(tempRoot().path("/certs").string());
  // This chain is the one accepted as "right CA" above, so only the late load explains the
  // refusal.
  EXPECT_FALSE(
      authenticator.verifyServerAuthForChallenge(trustChallenge(pki().leaf, pki().ca), "i", "p"));
}

TEST_F(OVNYotServerAuthenticatorTest, CertificateFilesTakenByNameSizeAndKind) {
  // Five more files than the limit of 20 that the count below expects.
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%02d.der", i);
    writeDER(name, pki().ca.certificate);
  }
  writeDER("a.DER", pki().ca.certificate);
  writeDER("a.pem", pki().ca.certificate);
  OVNYotServerAuthenticator authenticator;
  authenticator.loadCertificates(tempRoot().path("/certs").string());
  EXPECT_EQ(authenticator.certificateDataCount(), 20u);
  // An empty path and a missing directory are both harmless: the 20 entries already held stay as
  // they were.
  authenticator.loadCertificates("");
  authenticator.loadCertificates(tempRoot().path("/missing").string());
  EXPECT_EQ(authenticator.certificateDataCount(), 20u);

  // The size limit sits between these two files: 0xFFFFF is 1,048,575 bytes and passes, 0x100000
  // is one byte more and is refused.
  const auto largest = tempRoot().writeFile("/sizes/ok.der", std::string(0xFFFFF, 'x'));
  const auto tooLarge = tempRoot().writeFile("/sizes/big.der", std::string(0x100000, 'x'));
  // Has the right extension but is a directory, so the name alone must not be enough.
  tempRoot().makeDirectory("/sizes/dir.der");
  EXPECT_TRUE(authenticator.fileAttributesValid(largest.string()));
  EXPECT_FALSE(authenticator.fileAttributesValid(tooLarge.string()));
  EXPECT_FALSE(authenticator.fileAttributesValid(tempRoot().path("/sizes/dir.der").string()));
  // Turns the raw file data into certificates and empties the raw store, hence 20 and then 0. The
  // files all hold the same certificate, so duplicates are not merged.
  authenticator.createCertificateAnchors();
  EXPECT_EQ(authenticator.certificates().size(), 20u);
  EXPECT_EQ(authenticator.certificateDataCount(), 0u);
}

TEST(OVNYotCertificateUtilities, SignatureTextsAsOpenSSLPrintsThem) {
  EXPECT_EQ(OVNYotCertificateUtilities::hexRepresentation({0x00, 0x7F}), "00 7F");
  EXPECT_EQ(OVNYotCertificateUtilities::hexRepresentation({0x0A, 0xFF, 0x3C}), "0A FF 3C");
  EXPECT_EQ(OVNYotCertificateUtilities::hexRepresentation({}), "");

  platform::testing::TempRoot root;
  const std::string pem = root.path("/leaf.pem").string();
  tt::writePEM(pem, {pki().leaf.certificate});
  // pclose as the deleter closes the pipe even when an assertion leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> out(
      popen(("openssl x509 -noout -text -in '" + pem + "'").c_str(), "r"), pclose);
  // popen succeeds once the shell starts, so a missing openssl shows up only as empty text, at the
  // search for the label below.
  ASSERT_TRUE(out);
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, out.get())) text += buffer;
  // Searches from the end, as the signature is the last part of the printout.
  const auto at = text.rfind("Signature Value:");
  ASSERT_NE(at, std::string::npos) << text;
  std::string expected;
  // The label is 16 characters long, so the text starts right behind it. Keeping only hex digits
  // drops colons, blanks and line breaks: "0a:ff" becomes "0AFF".
  for (char c : text.substr(at + 16)) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      expected += static_cast<char>(std::toupper(c));
  }
  std::string ours = signatureText(pki().leaf.certificate);
  ours.erase(std::remove(ours.begin(), ours.end(), ' '), ours.end());
  EXPECT_EQ(ours, expected);
}

}  // namespace
