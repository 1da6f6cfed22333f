#pragma once

// Certificates and identities made on the fly for tests: roots, intermediates (optionally
// carrying a developer-program extension), code-signing leaves and TLS server leaves for
// loopback peers, with EC P-256 keys.

#include "platform/codesign/Identity.h"

#include <string>
#include <vector>

namespace platform::codesign::testing {

struct CertificateProfile {
  std::string commonName;
  std::string organization;
  std::string organizationalUnit;
  bool isCA = false;
  // Dotted OIDs of extra, non-critical extensions (content: an ASN.1 NULL).
  std::vector<std::string> extensions;
  // extendedKeyUsage of a leaf ("codeSigning", "emailProtection", ...); empty for none.
  std::string extendedKeyUsage = "codeSigning";
  // subjectAltName in OpenSSL's text form ("IP:127.0.0.1,DNS:localhost"); empty for none.
  std::string subjectAltName;
  // keyUsage of a leaf in OpenSSL's text form; empty for "critical,digitalSignature".
  std::string keyUsage;
  // Validity, in seconds from now.
  long notBefore = -3600;
  long notAfter = 3650L * 24 * 3600;
};

struct TestCertificate {
  Certificate certificate;
  std::shared_ptr<EVP_PKEY> key;
};

TestCertificate makeRoot(const CertificateProfile& profile);
TestCertificate issue(const TestCertificate& issuer, const CertificateProfile& profile);

// An identity of a leaf and its issuers (leaf first).
Identity identityOf(const TestCertificate& leaf, const std::vector<TestCertificate>& issuers);

// Writes certificates (and, when given, the key first) as PEM.
void writePEM(const std::string& path, const std::vector<Certificate>& certs,
              const std::shared_ptr<EVP_PKEY>& key = nullptr);

// A maker-like PKI: vendor root -> developer-program intermediate -> leaf of a team.
struct TestPKI {
  TestCertificate root;
  TestCertificate intermediate;
  TestCertificate makerLeaf;           // O "Orvane", OU "9XK2PL4RW6"
  TestCertificate foreignLeaf;         // O "Other Maker", OU "ZZZ1111111"
  TestCertificate vendorIntermediate;  // no developer-program extension
  TestCertificate vendorLeaf;          // the vendor's own code

  static const TestPKI& shared();  // made once per test process
  Identity maker() const { return identityOf(makerLeaf, {intermediate, root}); }
  Identity foreign() const { return identityOf(foreignLeaf, {intermediate, root}); }
  Identity vendor() const { return identityOf(vendorLeaf, {vendorIntermediate, root}); }
  // Writes the root into the anchors folder of the current root prefix.
  void installAnchors() const;
};

// TLS peers on loopback: a test CA "Orvane Test Root CA" -> "Orvane Test TLS CA" -> leaves. The
// good server leaf names 127.0.0.1 and localhost (subjectAltName), signs with its key
// (digitalSignature) and serves (serverAuth); each other leaf differs from it in one way.
struct TestTLS {
  TestCertificate root;
  TestCertificate intermediate;
  TestCertificate server;       // valid for 127.0.0.1 and localhost
  TestCertificate expired;      // expired yesterday
  TestCertificate wrongUsage;   // extendedKeyUsage clientAuth only: may not serve
  TestCertificate otherHost;    // names only "other.invalid"
  TestCertificate selfSigned;   // names loopback, signed by itself, known to no anchor
  TestCertificate otherRoot;    // a root that no anchor set holds
  TestCertificate unknownRoot;  // a loopback leaf issued by otherRoot

  static const TestTLS& shared();  // made once per test process

  // The leaf with its issuers up to, not including, the root (what a server sends).
  Identity identity(const TestCertificate& leaf) const;

  // Writes, into `directory` (made when missing):
  //   ca.pem                the test root (the anchor to trust)
  //   server.pem            the loopback server chain (leaf, then the TLS CA)
  //   server-key.pem        its private key
  //   <kind>.pem / <kind>-key.pem for expired, wrong-usage, other-host, self-signed,
  //                         unknown-root
  void writeFiles(const std::string& directory) const;

  // Makes the test root the system anchors of this process and its children: writes it to
  // "<directory>/test-anchors.pem" and points SSL_CERT_FILE there (OVNSystemKeychain's default
  // and OpenSSL's). Answers the file's path. Call before other threads read the environment.
  std::string installSystemAnchors(const std::string& directory) const;
};

// The build's development identity (key and chain) and its root, as made by the build.
std::string developmentIdentityPath();
std::string developmentRootPath();
// Copies the development root into the anchors folder of the current root prefix.
void installDevelopmentAnchor();

// The built stand-in of the platform's relocation lookups (a loadable library).
std::string translocationStubPath();
// A small library built without sanitizers, for tests that inject code into a program.
std::string injectedLibraryPath();

}  // namespace platform::codesign::testing
