#pragma once

// Certificates and identities made on the fly for tests: roots, intermediates (optionally
// carrying a developer-program extension) and code-signing leaves, with EC P-256 keys.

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
