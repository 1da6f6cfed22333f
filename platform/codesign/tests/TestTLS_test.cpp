// The TLS leaves of the test PKI verify, or fail, against the test root exactly as their names
// say, so that tests of server trust stand on them.

#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRoot.h"

#include "platform/codesign/Certificates.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace pct = platform::codesign::testing;
using platform::codesign::Certificate;

namespace {

// OpenSSL's verdict on a chain for a TLS server at `host`, against the test root.
int verify(const pct::TestTLS& tls, const pct::TestCertificate& leaf, const char* host) {
  // The store holds the test root and nothing else, so certificates trusted by the system have no
  // influence on the result.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, tls.root.certificate.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  auto id = tls.identity(leaf);
  // Index 0 is the leaf, which is handed over separately, so the untrusted certificates start at
  // 1. The stack only borrows these pointers from id, which must outlive the verification.
  for (size_t i = 1; i < id.chain.size(); ++i) {
    sk_X509_push(untrusted, id.chain[i].get());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.certificate.get(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (std::string(host).find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host);
  } else {
    X509_VERIFY_PARAM_set1_host(param, host, 0);
  }
  // The error has to be read before the context is freed. Without a verify callback, OpenSSL stops
  // at the first error, so the code returned names that one.
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  // Frees the stack but not its certificates, which still belong to the identity; sk_X509_pop_free
  // would release them twice.
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

}  // namespace

TEST(TestTLS, EachLeafVerifiesOrFailsForItsOneReason) {
  const auto& tls = pct::TestTLS::shared();
  struct Case {
    const pct::TestCertificate* leaf;
    const char* host;
    int expected;
  } cases[] = {
      {&tls.server, "127.0.0.1", X509_V_OK},
      {&tls.server, "localhost", X509_V_OK},
      {&tls.server, "example.invalid", X509_V_ERR_HOSTNAME_MISMATCH},
      {&tls.expired, "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
      {&tls.wrongUsage, "127.0.0.1", X509_V_ERR_INVALID_PURPOSE},
      {&tls.otherHost, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {&tls.selfSigned, "127.0.0.1", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {&tls.unknownRoot, "127.0.0.1", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(tls, *c.leaf, c.host), c.expected)
        << platform::codesign::commonName(c.leaf->certificate.get()).value_or("") << " at "
        << c.host;
  }
}

TEST(TestTLS, WritesTheCAAndServerChainsAsFiles) {
  platform::testing::TempRoot root;
  std::string dir = root.path("/tls").string();
  pct::TestTLS::shared().writeFiles(dir);
  for (const char* name :
       {"ca.pem", "server.pem", "server-key.pem", "expired.pem", "wrong-usage-key.pem",
        "other-host.pem", "self-signed.pem", "unknown-root-key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  }
  // The server file is the chain a server sends: leaf, then the TLS CA.
  std::vector<std::string> subjects;
  BIO* bio = BIO_new_file((dir + "/server.pem").c_str(), "r");
  ASSERT_NE(bio, nullptr);
  // The reader returns null when no further certificate follows, which ends the loop. Each
  // certificate it returns is owned here and must be freed.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    subjects.push_back(platform::codesign::commonName(cert).value_or(""));
    X509_free(cert);
  }
  BIO_free(bio);
  // Comparing the whole list also fixes its length, so a root added to the file would fail the
  // test.
  EXPECT_EQ(subjects, (std::vector<std::string>{"localhost", "Orvane Test TLS CA"}));
}
