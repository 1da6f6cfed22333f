/*
 * Creates throwaway certificate hierarchies for tests: one for code signing and one for TLS.
 * Everything is built by make(), which signs with the issuer's key, or with the certificate's own
 * key when there is no issuer. The two shared() functions build their set once per process, and
 * identityOf() joins a leaf and its issuers into a chain with a key. The remaining functions write
 * certificates and keys to the places where the code under test looks for them.
 */
#include "platform/codesign/testing/TestPKI.h"

#include "platform/codesign/Anchors.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace platform::codesign::testing {

namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) {
    throw std::runtime_error("EC key generation failed");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from the certificates in this context: "hash" uses the subject's
  // public key and "keyid:always" the issuer's key identifier. The subject's key must therefore be
  // set before the first call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) {
    throw std::runtime_error("bad extension");
  }
  // Adding stores a copy, so the extension is still owned here and is freed next. Position -1
  // appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed. The order matters: the public key comes before
// the extensions computed from it, and signing comes last because the signature covers all other
// fields.
TestCertificate make(const CertificateProfile& profile, const TestCertificate* issuer) {
  static long serial = 1;
  TestCertificate out;
  out.key = newKey();
  X509* cert = X509_new();
  // X.509 versions are stored less one, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Both validity bounds are offsets in seconds from now, so a negative value lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), profile.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), profile.notAfter);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    // Empty fields are left out of the subject altogether instead of being added as empty entries.
    if (!value.empty()) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
  };
  add("CN", profile.commonName);
  add("OU", profile.organizationalUnit);
  add("O", profile.organization);
  // When self-signed, the certificate serves as its own issuer, which makes issuer and subject
  // names equal.
  X509* issuerCert = issuer ? issuer->certificate.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  addExtension(cert, issuerCert, NID_basic_constraints,
               profile.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (profile.isCA) {
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(cert, issuerCert, NID_key_usage,
                 profile.keyUsage.empty() ? "critical,digitalSignature" : profile.keyUsage.c_str());
    if (!profile.extendedKeyUsage.empty()) {
      addExtension(cert, issuerCert, NID_ext_key_usage, profile.extendedKeyUsage.c_str());
    }
  }
  if (!profile.subjectAltName.empty()) {
    addExtension(cert, issuerCert, NID_subject_alt_name, profile.subjectAltName.c_str());
  }
  if (issuer) {
    addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  // These marker extensions count by their presence: a requirement of the form certificate
  // 1[field.<oid>] asks only that the extension exists, so all get the same small value. Each
  // OpenSSL call copies its input, hence the three frees.
  for (const auto& oid : profile.extensions) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    static const unsigned char kNull[] = {0x05, 0x00};
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, kNull, sizeof kNull);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : out.key.get();
  if (X509_sign(cert, signingKey, EVP_sha256()) <= 0) {
    X509_free(cert);
    throw std::runtime_error("certificate signing failed");
  }
  out.certificate = shareCertificate(cert);
  return out;
}

}  // namespace

TestCertificate makeRoot(const CertificateProfile& profile) {
  // Forces the CA flag whatever the profile says, so a self-signed certificate that is not a CA
  // has to come from make() directly.
  CertificateProfile s = profile;
  s.isCA = true;
  return make(s, nullptr);
}

TestCertificate issue(const TestCertificate& issuer, const CertificateProfile& profile) {
  return make(profile, &issuer);
}

// Issuers must be given from the leaf's own issuer upwards, because the chain keeps their order
// and requirement slots are counted along it.
Identity identityOf(const TestCertificate& leaf, const std::vector<TestCertificate>& issuers) {
  Identity id;
  id.key = leaf.key;
  id.chain.push_back(leaf.certificate);
  for (const auto& i : issuers) {
    id.chain.push_back(i.certificate);
  }
  return id;
}

void writePEM(const std::string& path, const std::vector<Certificate>& certs,
              const std::shared_ptr<EVP_PKEY>& key) {
  BIOPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) {
    throw std::runtime_error("cannot write " + path);
  }
  // The key is optional and goes first, unencrypted because no cipher is given. An empty
  // certificate list with a key yields a file holding just the key.
  if (key) {
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  for (const auto& c : certs) {
    PEM_write_bio_X509(bio.get(), c.get());
  }
}

const TestPKI& TestPKI::shared() {
  // Built on first use and deliberately not destroyed, so references to it stay valid until the
  // process ends.
  static const TestPKI& pki = *new TestPKI([] {
    TestPKI p;
    p.root = makeRoot({"Test Vendor Root CA", "Test Vendor", "", true, {}, ""});
    // This extension starts with kDeveloperProgramOIDPrefix, so a chain through this intermediate
    // gets the "anchor apple generic" default requirement. The vendor intermediate below has none,
    // so its chain gets "anchor apple" once the root is among the vendor anchors.
    p.intermediate = issue(p.root, {"Test Developer ID CA",
                                    "Test Vendor",
                                    "Certification Authority",
                                    true,
                                    {"1.2.840.113635.100.6.2.6"},
                                    ""});
    p.makerLeaf = issue(p.intermediate, {"Developer ID Application: Orvane (9XK2PL4RW6)",
                                         "Orvane",
                                         "9XK2PL4RW6",
                                         false,
                                         {"1.2.840.113635.100.6.1.13"},
                                         "codeSigning"});
    // Shares its issuer with makerLeaf but differs in organizational unit, so a requirement on the
    // leaf's subject.OU tells the two apart.
    p.foreignLeaf = issue(p.intermediate, {"Developer ID Application: Other Maker (ZZZ1111111)",
                                           "Other Maker",
                                           "ZZZ1111111",
                                           false,
                                           {},
                                           "codeSigning"});
    p.vendorIntermediate =
        issue(p.root, {"Test Vendor Code Signing CA", "Test Vendor", "", true, {}, ""});
    p.vendorLeaf =
        issue(p.vendorIntermediate,
              {"Test Vendor Software Signing", "Test Vendor", "", false, {}, "codeSigning"});
    return p;
  }());
  return pki;
}

void TestPKI::installAnchors() const {
  std::filesystem::create_directories(vendorAnchorsDirectory());
  writePEM(vendorAnchorsDirectory() + "/test-vendor-root.pem", {root.certificate});
}

namespace {

// Lists both forms because TLS clients match an address against IP entries and a host name against
// DNS entries.
constexpr const char* kLoopback = "IP:127.0.0.1,DNS:localhost";

CertificateProfile tlsLeaf(const std::string& name, const std::string& altName,
                           const std::string& usage = "serverAuth") {
  CertificateProfile p{name, "Orvane Test", "", false, {}, usage};
  p.subjectAltName = altName;
  return p;
}

}  // namespace

const TestTLS& TestTLS::shared() {
  static const TestTLS& tls = *new TestTLS([] {
    TestTLS t;
    t.root = makeRoot({"Orvane Test Root CA", "Orvane Test", "", true, {}, ""});
    t.intermediate = issue(t.root, {"Orvane Test TLS CA", "Orvane Test", "", true, {}, ""});
    t.server = issue(t.intermediate, tlsLeaf("localhost", kLoopback));
    CertificateProfile expired = tlsLeaf("localhost (expired)", kLoopback);
    // Valid from 172800 to 86400 seconds ago: a one-day period that ended a day ago. Name, usage
    // and issuer match the good server certificate, so the dates are the only reason to reject it.
    expired.notBefore = -2L * 24 * 3600;
    expired.notAfter = -24L * 3600;
    t.expired = issue(t.intermediate, expired);
    t.wrongUsage = issue(t.intermediate, tlsLeaf("localhost (client)", kLoopback, "clientAuth"));
    t.otherHost = issue(t.intermediate, tlsLeaf("other.invalid", "DNS:other.invalid"));
    // A self-signed leaf: its own issuer, no CA.
    t.selfSigned = make(tlsLeaf("localhost (self-signed)", kLoopback), nullptr);
    t.otherRoot = makeRoot({"Unknown Test Root CA", "Nobody", "", true, {}, ""});
    t.unknownRoot = issue(t.otherRoot, tlsLeaf("localhost (unknown root)", kLoopback));
    return t;
  }());
  return tls;
}

// Recognizes the leaf by address, so callers must pass the member itself; a copy of selfSigned or
// unknownRoot would wrongly get the intermediate. Those two are presented alone, while the others
// bring the intermediate, so that a client holding only the root can build the path.
Identity TestTLS::identity(const TestCertificate& leaf) const {
  if (&leaf == &selfSigned) {
    return identityOf(leaf, {});
  }
  if (&leaf == &unknownRoot) {
    return identityOf(leaf, {});
  }
  return identityOf(leaf, {intermediate});
}

void TestTLS::writeFiles(const std::string& directory) const {
  std::filesystem::create_directories(directory);
  writePEM(directory + "/ca.pem", {root.certificate});
  // Takes the leaf by reference so that identity() still sees the member's address. Each name
  // yields two files, such as server.pem with the chain and server-key.pem with the key.
  auto write = [&](const std::string& name, const TestCertificate& leaf) {
    Identity id = identity(leaf);
    writePEM(directory + "/" + name + ".pem", id.chain);
    writePEM(directory + "/" + name + "-key.pem", {}, id.key);
  };
  write("server", server);
  write("expired", expired);
  write("wrong-usage", wrongUsage);
  write("other-host", otherHost);
  write("self-signed", selfSigned);
  write("unknown-root", unknownRoot);
}

// OpenSSL reads SSL_CERT_FILE when it loads its default verify paths, so call this before the code
// under test does so. The setting lasts for the whole process and is inherited by children started
// with its environment.
std::string TestTLS::installSystemAnchors(const std::string& directory) const {
  std::filesystem::create_directories(directory);
  std::string path = directory + "/test-anchors.pem";
  writePEM(path, {root.certificate});
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  return path;
}

// These paths are macros fixed when the tests are built.
std::string developmentIdentityPath() { return ORV_CODESIGN_IDENTITY; }
std::string developmentRootPath() { return ORV_CODESIGN_ROOT; }
std::string translocationStubPath() { return ORV_TRANSLOCATION_STUB; }

std::string injectedLibraryPath() { return ORV_INJECTED_LIBRARY; }

void installDevelopmentAnchor() {
  std::filesystem::create_directories(vendorAnchorsDirectory());
  // Overwriting lets repeated runs succeed; without it copy_file would throw once the target
  // exists.
  std::filesystem::copy_file(developmentRootPath(),
                             vendorAnchorsDirectory() + "/development-root.pem",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace platform::codesign::testing
