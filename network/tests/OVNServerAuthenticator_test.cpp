/*
 * Checks that a server is accepted only when its chain ends at a system root, first with trust
 * objects built in memory, then over real TLS connections. The first fixture writes one root to a
 * bundle and has OVNSystemKeychain load it; that root set is static state, so a test that removes
 * the bundle must refresh before it verifies. Challenges are put to the authenticator and to the
 * default HTTPS handler, which have to agree. The TLS fixture starts a server for the leaf under
 * test and connects through a delegate that turns the authenticator's verdict into a credential or
 * a cancelled challenge.
 */
#include "network/OVNServerAuthenticator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "network/OVNURLBrokerConfiguration.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/keychain/Certificate.h"
#include "platform/keychain/TrustSettings.h"
#include "platform/log/CaptureSink.h"
#include "platform/net/URLSession.h"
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
    // The refresh comes last because it has to read the bundle that was just written, at the path
    // that was just set.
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
    // A failed creation is recorded as a test failure but does not stop here, so the caller still
    // gets whatever the pointer holds.
    EXPECT_EQ(Trust::create(std::move(chain), {Policy::createSSL(true, "127.0.0.1")}, &trust),
              platform::keychain::errSecSuccess);
    return trust;
  }

 protected:
  // A failed ASSERT leaves just this helper, since it returns void: the test is marked as failed
  // but its own body runs on.
  static void TrustedByTheAdministrator(const platform::trust::Certificate& certificate) {
    // The trust and keychain sides have separate certificate types, so the certificate crosses
    // over as its DER bytes.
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
  // Read after the verification, the result shows what the general evaluation made of the chain.
  // Proceed proves that the administrator's setting took effect, so the refusal above comes from
  // the system-root condition and not from a broken chain.
  trust->getTrustResult(&result);
  EXPECT_EQ(result, TrustResultType::Proceed);  // trusted, but not by a system root

  const pki::TestCertificate other = pki::makeAuthority("Other Root");
  TrustedByTheAdministrator(other.certificate);
  // The same rule one level up: the administrator trusts the issuer, and the issuer is sent along,
  // so the chain is complete and the refusal is not due to a missing certificate.
  EXPECT_FALSE(authenticator.verifyServerTrust(
      ServerTrust({Server(&other).certificate, other.certificate})));
  EXPECT_FALSE(authenticator.verifyServerTrust(nullptr));
}

TEST_F(OVNServerAuthenticatorTest, WithoutSystemRootsNothingIsAccepted) {
  // The file has to be gone before the refresh, or the refresh would load the root again. The
  // chain used below is the one that AcceptsAServerUnderASystemRoot sees accepted, so the missing
  // roots alone explain the refusal.
  std::filesystem::remove(bundle_);
  OVNSystemKeychain::refreshRootCAs();
  OVNServerAuthenticator authenticator;
  auto trust = ServerTrust({Server(&root_).certificate});
  TrustResultType result;
  EXPECT_FALSE(OVNServerAuthenticator::evaluateAgainstSystemRoots(*trust, &result));
  EXPECT_FALSE(authenticator.verifyServerTrust(trust));
}

// Builds a challenge without any connection. The trust may be null, which suits the password
// methods and also the case of a server-trust challenge that lacks its trust object.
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
  // Both sides are shared pointers, so this compares identity: the credential must carry the very
  // trust object of the challenge, not an equal one.
  EXPECT_EQ(credential->trust, good.protectionSpace.serverTrust);
  auto answer = handler(good, request);
  EXPECT_EQ(answer.kind, OVNAuthenticationAnswer::Kind::UseCredential);

  // The capture starts after the accepted case, so what it holds comes from the refusals that
  // follow.
  platform::log::CaptureSink capture;
  const auto self = Challenge(platform::net::NSURLAuthenticationMethodServerTrust,
                              ServerTrust({Server(nullptr).certificate}));
  EXPECT_FALSE(authenticator.verifyServerAuthenticationForChallenge(self));
  EXPECT_TRUE(handler(self, request).isNil());
  // The handler logs the numeric result type; 5 is a recoverable trust failure, which is what a
  // self-signed certificate gives when nothing trusts it.
  EXPECT_TRUE(capture.contains("HTTPS challenge failed - SecTrustResultType: 5"));

  // Not server trust: nil from both, and the handler logs nothing.
  capture.clear();
  // Password challenges from a proxy must pass through unanswered. The capture was cleared just
  // before, so the empty list after the loop shows that neither method wrote a session message.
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
  // This text differs from the one for a failed evaluation, so the log tells a missing trust
  // object from an untrusted chain.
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
  // The handler logs the arrival of the challenge and then the reason for the refusal. Having no
  // roots at all gets a message of its own, although the chain itself is well formed.
  EXPECT_TRUE(capture.contains("Received HTTPS challenge during upload"));
  EXPECT_TRUE(capture.contains("HTTPS challenge failed - Missing verification certificate(s)"));
}

// A session delegate that answers server-trust challenges with the authenticator: a credential
// when it accepts, a cancelled challenge when it refuses.
class AuthenticatingDelegate : public platform::net::URLSessionDelegate {
 public:
  OVNServerAuthenticator authenticator;
  // Guards lastResult, which the challenge callback writes and the test reads from its own thread
  // in Reaches.
  std::mutex mutex;
  // Stays empty until a challenge with a trust object arrives; Reaches reports that state as
  // Invalid.
  std::optional<TrustResultType> lastResult;

  void didReceiveChallenge(const std::shared_ptr<platform::net::URLSession>&,
                           const std::shared_ptr<platform::net::URLSessionTask>&,
                           const platform::net::URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    // Verification runs first because the result read below is the one it leaves in the trust
    // object. That result is kept for accepted and refused servers alike.
    auto credential = authenticator.verifyServerAuthenticationForChallenge(challenge);
    if (challenge.protectionSpace.serverTrust) {
      TrustResultType result;
      challenge.protectionSpace.serverTrust->getTrustResult(&result);
      // The lock ends with this block, so the completion further down is called without holding
      // it.
      std::lock_guard<std::mutex> lock(mutex);
      lastResult = result;
    }
    if (credential) {
      completion(platform::net::URLSessionAuthChallengeDisposition::UseCredential, credential);
    } else {
      completion(platform::net::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge,
                 std::nullopt);
    }
  }
};

// Real TLS servers of the test PKI, reached through a URL session; the test CA is the system
// anchors (SSL_CERT_FILE).
class OVNServerAuthenticatorTLSTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // An explicit anchors path is dropped before the test CA is installed, and the refresh follows
    // both, so that the root set is loaded from the test CA.
    platform::trust::setSystemAnchorsPath(std::nullopt);
    tls().installSystemAnchors(tempRoot().root().string());
    OVNSystemKeychain::refreshRootCAs();
  }
  void TearDown() override { OVNSystemKeychain::refreshRootCAs(); }

  static const platform::codesign::testing::TestTLS& tls() {
    return platform::codesign::testing::TestTLS::shared();
  }
  // Whether a request reaches the server that presents `leaf`'s chain; the result type of its
  // trust evaluation in `result`.
  static bool Reaches(const platform::codesign::testing::TestCertificate& leaf,
                      TrustResultType* result = nullptr) {
    standins::http::Server::Options options;
    options.tls = true;
    options.identity = tls().identity(leaf);
    standins::http::Server server(options);
    server.route("GET", "/hello",
                 [](const standins::http::Request&, standins::http::Response& response) {
                   response.set_content("hello", "text/plain");
                 });
    server.start();

    auto configuration = platform::net::URLSessionConfiguration::ephemeralSessionConfiguration();
    // An empty dictionary, unlike an unset one, asks for no proxy at all, so the request goes
    // straight to the local server whatever the system settings say.
    configuration.connectionProxyDictionary = platform::foundation::Value::Dictionary{};
    auto delegate = std::make_shared<AuthenticatingDelegate>();
    auto session = platform::net::URLSession::sessionWithConfiguration(configuration, delegate);
    std::mutex mutex;
    std::condition_variable done;
    // Has three states: empty while no reply has come, 0 for a reply with an error or without a
    // response, and otherwise the HTTP status. The wait below asks only whether there is a value,
    // so a refused connection ends it at once and does not use up the 60 seconds.
    std::optional<std::int64_t> status;
    auto task =
        session->dataTaskWithRequest(platform::net::URLRequest(server.baseURL() + "/hello"),
                                     [&](std::optional<platform::foundation::Data>,
                                         std::optional<platform::net::HTTPURLResponse> response,
                                         std::optional<platform::foundation::Error> error) {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       status = error || !response ? 0 : response->statusCode;
                                       done.notify_all();
                                     });
    task->resume();
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(
          done.wait_for(lock, std::chrono::seconds(60), [&] { return status.has_value(); }));
    }
    session->finishTasksAndInvalidate();
    if (result) {
      std::lock_guard<std::mutex> lock(delegate->mutex);
      *result = delegate->lastResult.value_or(TrustResultType::Invalid);
    }
    const bool reached = status.value_or(0) == 200;
    // Checks both directions: a server that was reached must have a request in its journal, and
    // one that was refused must have none, which shows that the refusal came before the request
    // was sent.
    EXPECT_EQ(server.journal().empty(), !reached);  // a refused server sees no request
    return reached;
  }
};

TEST_F(OVNServerAuthenticatorTLSTest, AcceptsTheTestCAsServerAndNoOther) {
  // The accepted server is the control: it shows that the set-up works, so the refusals below are
  // due to the certificates. Each entry of the table has a different defect, and its name is
  // printed when the check fails.
  EXPECT_TRUE(Reaches(tls().server));
  const std::pair<const char*, const platform::codesign::testing::TestCertificate*> refused[] = {
      {"expired", &tls().expired},        {"other host", &tls().otherHost},
      {"wrong usage", &tls().wrongUsage}, {"unknown root", &tls().unknownRoot},
      {"self-signed", &tls().selfSigned},
  };
  for (const auto& [name, leaf] : refused) EXPECT_FALSE(Reaches(*leaf)) << name;
}

TEST_F(OVNServerAuthenticatorTLSTest, RefusesASelfSignedServerEvenWithAdministratorTrust) {
  auto wrapped = platform::keychain::Certificate::createWithData(
      platform::trust::certificateDER(tls().selfSigned.certificate));
  ASSERT_EQ(platform::keychain::TrustSettings::setAdminTrustSettings(*wrapped, {}),
            platform::keychain::errSecSuccess);
  TrustResultType result = TrustResultType::Invalid;
  EXPECT_FALSE(Reaches(tls().selfSigned, &result));
  // Reaches would give Invalid if no trust had been seen, so Proceed must come from the delegate's
  // evaluation. As in the in-memory test, the certificate is trusted in general and still refused
  // because no system root stands behind it.
  EXPECT_EQ(result, TrustResultType::Proceed);
}

}  // namespace
