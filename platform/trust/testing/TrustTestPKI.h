#pragma once

// Certificates for trust tests, made on the fly with P-256 keys: authorities and TLS leaves
// with the names, key usage, validity and revocation locations a test asks for; OCSP responses
// signed by an authority; and `openssl ocsp` serving an index of issued and revoked
// certificates on a loopback port.

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/trust/Certificate.h"

namespace platform::trust::testing {

struct CertificateSpec {
  std::string commonName;
  bool isCA = false;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  // OpenSSL extension texts; empty for none. Leaves default to a TLS server's.
  std::string keyUsage = "critical,digitalSignature,keyEncipherment";
  std::string extendedKeyUsage = "serverAuth";
  std::string ocspURL;  // authorityInfoAccess OCSP
  std::string crlURL;   // crlDistributionPoints
  // Validity relative to now, in seconds.
  long notBefore = -3600;
  long notAfter = 30L * 24 * 3600;
};

struct TestCertificate {
  Certificate certificate;
  std::shared_ptr<EVP_PKEY> key;
};

// issuer null: self-signed. Throws std::runtime_error when OpenSSL refuses something.
TestCertificate makeCertificate(const CertificateSpec& spec, const TestCertificate* issuer);
inline TestCertificate makeAuthority(const std::string& name,
                                     const TestCertificate* issuer = nullptr) {
  CertificateSpec spec;
  spec.commonName = name;
  spec.isCA = true;
  spec.keyUsage = "critical,keyCertSign,cRLSign";
  spec.extendedKeyUsage.clear();
  return makeCertificate(spec, issuer);
}

// Writes certificates as PEM, the key (when given) first.
void writePEM(const std::filesystem::path& path, const std::vector<Certificate>& certificates,
              const std::shared_ptr<EVP_PKEY>& key = nullptr);

// A DER OCSP response about `certificate`, signed by its issuer. revoked: status revoked, else
// good; validFor: seconds from thisUpdate (now) to nextUpdate.
foundation::Data makeOCSPResponse(const TestCertificate& issuer, const Certificate& certificate,
                                  bool revoked, long validFor = 3600);

// A DER CRL of `issuer` listing `revoked`, valid from now for `validFor` seconds.
foundation::Data makeCRL(const TestCertificate& issuer, const std::vector<Certificate>& revoked,
                         long validFor = 3600);

// A free TCP port on 127.0.0.1 at the time of asking.
int freeLoopbackPort();

// `openssl ocsp -port` on a loopback port, answering for certificates issued by `issuer`: the
// index lists `good` ones as valid and `revoked` ones as revoked. The certificates name the
// responder's URL, so the caller makes them for a URL: `make(url, good, revoked)`. The
// responder listens before the constructor returns; a port taken meanwhile by someone else is
// retried with another (and the certificates made again). Stopped and reaped on destruction.
class OCSPResponder {
 public:
  using Maker = std::function<void(const std::string& url, std::vector<Certificate>& good,
                                   std::vector<Certificate>& revoked)>;
  OCSPResponder(const std::filesystem::path& folder, const TestCertificate& issuer,
                const Maker& make);
  ~OCSPResponder();
  OCSPResponder(const OCSPResponder&) = delete;
  OCSPResponder& operator=(const OCSPResponder&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_ = 0;
  int pid_ = -1;
  int errorStream_ = -1;
};

}  // namespace platform::trust::testing
