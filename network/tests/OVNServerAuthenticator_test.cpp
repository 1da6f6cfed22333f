#include "network/OVNServerAuthenticator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/OVNURLBrokerConfiguration.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/keychain/Certificate.h"
#include "platform/keychain/TrustSettings.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/SystemAnchors.h"
#include "platform/trust/testing/TrustTestPKI.h"
#include "standins/http/Server.h"
#include "trust/crypto/OVNSystemKeychain.h"

namespace {

namespace pki = platform::trust::testing;
using platform::trust::Policy;
using platform::trust::Trust;
using platform::trust::TrustResultType;

class OVNServerAuthenticatorTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    root_ = pki::makeAuthority("System Root");
    bundle_ = tempRoot().root() / "anchors.pem";
    pki::writePEM(bundle_, {root_.certificate});
    OVNSystemKeychain::setAnchorCertificatesPath(bundle_);
    OVNSystemKeychain::refreshRootCAs();
  }
  void TearDown() override {
    platform::trust::setSystemAnchorsPath(std::nullopt);
    OVNSystemKeychain::refreshRootCAs();
  }

  static pki::TestCertificate Server(const pki::TestCertificate* issuer) {
    pki::CertificateSpec spec;
    spec.commonName = "127.0.0.1";
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1"};
    return pki::makeCertificate(spec, issuer);
  }
  static std::shared_ptr<Trust> ServerTrust(std::vector<platform::trust::Certificate> chain) {
    return ServerTrustFor(std::move(chain));
  }

 public:
  static std::shared_ptr<Trust> ServerTrustFor(std::vector<platform::trust::Certificate> chain) {
    std::shared_ptr<Trust> trust;
    EXPECT_EQ(Trust::create(std::move(chain), {Policy::createSSL(true, "127.0.0.1")}, &trust),
              platform::keychain::errSecSuccess);
    return trust;
  }

 protected:
  static void TrustedByTheAdministrator(const platform::trust::Certificate& certificate) {
    auto wrapped = platform::keychain::Certificate::createWithData(
        platform::trust::certificateDER(certificate));
    ASSERT_EQ(platform::keychain::TrustSettings::setAdminTrustSettings(*wrapped, {}),
              platform::keychain::errSecSuccess);
  }

  pki::TestCertificate root_;
  std::filesystem::path bundle_;
};

TEST_F(OVNServerAuthenticatorTest, AcceptsAServerUnderASystemRoot) {
  OVNServerAuthenticator authenticator;
  EXPECT_EQ(authenticator.taskQueue()->label(), "com.orvane.serverauthenticator.taskqueue");
  EXPECT_TRUE(authenticator.verifyServerTrust(ServerTrust({Server(&root_).certificate})));
}

TEST_F(OVNServerAuthenticatorTest, RefusesWhatOnlyTheAdministratorTrusts) {
  OVNServerAuthenticator authenticator;
  const pki::TestCertificate self = Server(nullptr);
  TrustedByTheAdministrator(self.certificate);
  auto trust = ServerTrust({self.certificate});
  EXPECT_FALSE(authenticator.verifyServerTrust(trust));
  TrustResultType result;
  trust->getTrustResult(&result);
  EXPECT_EQ(result, TrustResultType::Proceed);  // trusted, but not by a system root

  const pki::TestCertificate other = pki::makeAuthority("Other Root");
  TrustedByTheAdministrator(other.certificate);
  EXPECT_FALSE(authenticator.verifyServerTrust(
      ServerTrust({Server(&other).certificate, other.certificate})));
  EXPECT_FALSE(authenticator.verifyServerTrust(nullptr));
}

TEST_F(OVNServerAuthenticatorTest, WithoutSystemRootsNothingIsAccepted) {
  std::filesystem::remove(bundle_);
  OVNSystemKeychain::refreshRootCAs();
  OVNServerAuthenticator authenticator;
  auto trust = ServerTrust({Server(&root_).certificate});
  TrustResultType result;
  EXPECT_FALSE(OVNServerAuthenticator::evaluateAgainstSystemRoots(*trust, &result));
  EXPECT_FALSE(authenticator.verifyServerTrust(trust));
}

platform::net::URLAuthenticationChallenge Challenge(const char* method,
                                                    std::shared_ptr<Trust> serverTrust) {
  platform::net::URLAuthenticationChallenge challenge;
  challenge.protectionSpace.host = "127.0.0.1";
  challenge.protectionSpace.port = 443;
  challenge.protectionSpace.protocol = "https";
  challenge.protectionSpace.authenticationMethod = method;
  challenge.protectionSpace.serverTrust = std::move(serverTrust);
  return challenge;
}

TEST_F(OVNServerAuthenticatorTest, ChallengesGetACredentialOnlyForAnAcceptedServerTrust) {
  OVNServerAuthenticator authenticator;
  auto handler = OVNURLBrokerConfiguration::defaultHTTPSChallengeHandler();
  const platform::net::URLRequest request("https://127.0.0.1/");
  const auto good = Challenge(platform::net::NSURLAuthenticationMethodServerTrust,
                              ServerTrust({Server(&root_).certificate}));
  auto credential = authenticator.verifyServerAuthenticationForChallenge(good);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->trust, good.protectionSpace.serverTrust);
  auto answer = handler(good, request);
  EXPECT_EQ(answer.kind, OVNAuthenticationAnswer::Kind::UseCredential);

  platform::log::CaptureSink capture;
  const auto self = Challenge(platform::net::NSURLAuthenticationMethodServerTrust,
                              ServerTrust({Server(nullptr).certificate}));
  EXPECT_FALSE(authenticator.verifyServerAuthenticationForChallenge(self));
  EXPECT_TRUE(handler(self, request).isNil());
  EXPECT_TRUE(capture.contains("HTTPS challenge failed - SecTrustResultType: 5"));

  // Not server trust: nil from both, and the handler logs nothing.
  capture.clear();
  for (const char* method : {platform::net::NSURLAuthenticationMethodHTTPBasic,
                             platform::net::NSURLAuthenticationMethodHTTPDigest}) {
    auto other = Challenge(method, nullptr);
    other.protectionSpace.isProxy = true;
    EXPECT_FALSE(authenticator.verifyServerAuthenticationForChallenge(other));
    EXPECT_TRUE(handler(other, request).isNil());
  }
  EXPECT_TRUE(capture.messages("session").empty());

  // Server trust without a trust object.
  EXPECT_TRUE(
      handler(Challenge(platform::net::NSURLAuthenticationMethodServerTrust, nullptr), request)
          .isNil());
  EXPECT_TRUE(capture.contains("HTTPS challenge failed - Could not obtain SSL transaction state"));
}

TEST_F(OVNServerAuthenticatorTest, TheDefaultHandlerSaysWhenThereAreNoRoots) {
  std::filesystem::remove(bundle_);
  OVNSystemKeychain::refreshRootCAs();
  platform::log::CaptureSink capture;
  auto handler = OVNURLBrokerConfiguration::defaultHTTPSChallengeHandler();
  EXPECT_TRUE(handler(Challenge(platform::net::NSURLAuthenticationMethodServerTrust,
                                ServerTrust({Server(&root_).certificate})),
                      platform::net::URLRequest("https://127.0.0.1/"))
                  .isNil());
  EXPECT_TRUE(capture.contains("Received HTTPS challenge during upload"));
  EXPECT_TRUE(capture.contains("HTTPS challenge failed - Missing verification certificate(s)"));
}

// The chain a TLS server on the loopback port presents, as a client's handshake sees it.
std::vector<platform::trust::Certificate> PeerChain(std::uint16_t port) {
  std::vector<platform::trust::Certificate> chain;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);  // the authenticator judges
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
      STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl.get());
      for (int i = 0; peer && i < sk_X509_num(peer); ++i) {
        chain.push_back(platform::trust::retainCertificate(sk_X509_value(peer, i)));
      }
      SSL_shutdown(ssl.get());
    }
  }
  close(fd);
  return chain;
}

// Real TLS servers of the test PKI, whose test CA is the system anchors (SSL_CERT_FILE).
class OVNServerAuthenticatorTLSTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::trust::setSystemAnchorsPath(std::nullopt);
    tls().installSystemAnchors(tempRoot().root().string());
    OVNSystemKeychain::refreshRootCAs();
  }
  void TearDown() override { OVNSystemKeychain::refreshRootCAs(); }

  static const platform::codesign::testing::TestTLS& tls() {
    return platform::codesign::testing::TestTLS::shared();
  }
  // Whether the authenticator accepts the server that presents `leaf`'s chain.
  static bool Accepts(const platform::codesign::testing::TestCertificate& leaf,
                      TrustResultType* result = nullptr) {
    standins::http::Server::Options options;
    options.tls = true;
    options.identity = tls().identity(leaf);
    standins::http::Server server(options);
    server.start();
    auto chain = PeerChain(server.port());
    EXPECT_FALSE(chain.empty());
    if (chain.empty()) return false;
    auto trust = OVNServerAuthenticatorTest::ServerTrustFor(chain);
    OVNServerAuthenticator authenticator;
    const bool accepted = authenticator.verifyServerTrust(trust);
    if (result) trust->getTrustResult(result);
    return accepted;
  }
};

TEST_F(OVNServerAuthenticatorTLSTest, AcceptsTheTestCAsServerAndNoOther) {
  EXPECT_TRUE(Accepts(tls().server));
  const std::pair<const char*, const platform::codesign::testing::TestCertificate*> refused[] = {
      {"expired", &tls().expired},        {"other host", &tls().otherHost},
      {"wrong usage", &tls().wrongUsage}, {"unknown root", &tls().unknownRoot},
      {"self-signed", &tls().selfSigned},
  };
  for (const auto& [name, leaf] : refused) EXPECT_FALSE(Accepts(*leaf)) << name;
}

TEST_F(OVNServerAuthenticatorTLSTest, RefusesASelfSignedServerEvenWithAdministratorTrust) {
  auto wrapped = platform::keychain::Certificate::createWithData(
      platform::trust::certificateDER(tls().selfSigned.certificate));
  ASSERT_EQ(platform::keychain::TrustSettings::setAdminTrustSettings(*wrapped, {}),
            platform::keychain::errSecSuccess);
  TrustResultType result = TrustResultType::Invalid;
  EXPECT_FALSE(Accepts(tls().selfSigned, &result));
  EXPECT_EQ(result, TrustResultType::Proceed);
}

}  // namespace
