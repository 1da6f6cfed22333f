/*
 * Runs revocation checks end to end: each test issues leaves from a fresh root, supplies
 * revocation evidence and compares the evaluation's result type. The evidence comes attached, from
 * a live OCSP responder, or as a CRL from a local HTTP server. The fixture installs the root as
 * the system's anchor, so a chain that passes gives Unspecified. Most checks require an answer for
 * each certificate, which makes the three outcomes distinct: Unspecified for good,
 * FatalTrustFailure for revoked and RecoverableTrustFailure for no usable answer.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/testing/TempRootTest.h"
#include "platform/trust/SystemAnchors.h"
#include "platform/trust/Trust.h"
#include "platform/trust/testing/TrustTestPKI.h"
#include "standins/http/Server.h"

namespace platform::trust {
namespace {

using testing::CertificateSpec;
using testing::makeAuthority;
using testing::makeCertificate;
using testing::makeOCSPResponse;
using testing::TestCertificate;

// 3 | 16 = 19: both methods are allowed but the network is not, so only attached responses can
// answer.
constexpr std::uint32_t kOffline =
    kSecRevocationUseAnyAvailableMethod | kSecRevocationNetworkAccessDisabled;

// Holds the root that signs the leaves, the fetch bound that Check applies, and the last trust
// object evaluated.
class RevocationTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    root_ = makeAuthority("Revocation Root");
    const auto bundle = tempRoot().root() / "anchors.pem";
    testing::writePEM(bundle, {root_.certificate});
    setSystemAnchorsPath(bundle);
  }
  // The anchors path is set by a free function rather than on a trust object, so it is withdrawn
  // here to keep it from reaching later tests.
  void TearDown() override { setSystemAnchorsPath(std::nullopt); }

  // Each call makes a new key and serial, so two leaves with the same name and URLs can still have
  // different revocation states.
  TestCertificate Leaf(const std::string& ocspURL = {}, const std::string& crlURL = {}) {
    CertificateSpec spec;
    spec.commonName = "leaf";
    spec.dnsNames = {"localhost"};
    spec.ocspURL = ocspURL;
    spec.crlURL = crlURL;
    return makeCertificate(spec, &root_);
  }
  // A revocation check as a caller that requires an answer for every certificate makes it.
  TrustResultType Check(const TestCertificate& leaf, std::uint32_t flags, bool perCertificate,
                        std::vector<foundation::Data> responses = {}) {
    std::shared_ptr<Trust> trust;
    EXPECT_EQ(Trust::create({leaf.certificate}, {Policy::createRevocation(flags)}, &trust),
              keychain::errSecSuccess);
    if (perCertificate) trust->setOptions(kSecTrustOptionRequireRevPerCert);
    trust->setOCSPResponse(std::move(responses));
    trust->setRevocationFetchTimeout(fetchTimeout_);
    // No test here expects Invalid, so an evaluation that left the result untouched would show up
    // as a mismatch.
    TrustResultType result = TrustResultType::Invalid;
    trust->evaluate(&result);
    // Kept so that a test can ask the same object for its details or its error after the result is
    // compared.
    last_ = trust;
    return result;
  }

  TestCertificate root_;
  std::shared_ptr<Trust> last_;
  // Applies to each fetch; a test may shorten it before calling Check.
  std::chrono::milliseconds fetchTimeout_{5000};
};

// Takes one leaf through a good response, a revoked one and none at all, all without network.
TEST_F(RevocationTest, AttachedResponsesAnswerOffline) {
  TestCertificate leaf = Leaf();
  EXPECT_EQ(Check(leaf, kOffline, true, {makeOCSPResponse(root_, leaf.certificate, false)}),
            TrustResultType::Unspecified);
  EXPECT_EQ(Check(leaf, kOffline, true, {makeOCSPResponse(root_, leaf.certificate, true)}),
            TrustResultType::FatalTrustFailure);
  EXPECT_EQ(Check(leaf, kOffline, true), TrustResultType::RecoverableTrustFailure);
  // Index 0 is the leaf. The key is present with the value false because that check failed; a
  // check that passed would have no key.
  auto details = last_->copyResult();
  EXPECT_EQ(details.find("TrustResultDetails")
                ->objectAtIndex(0)
                ->objectForKey(kTrustDetailRevocationResponseRequired)
                ->boolValue(),
            false);
  // Without the per-certificate requirement, no answer is no failure.
  EXPECT_EQ(Check(leaf, kOffline, false), TrustResultType::Unspecified);
}

// The signed responses here all say revoked. Had one been believed, the result would be
// FatalTrustFailure, so RecoverableTrustFailure shows that it was set aside and the required
// answer is still missing.
TEST_F(RevocationTest, AnAttachedResponseCountsOnlyWhenItsSignerMayAnswer) {
  TestCertificate leaf = Leaf();
  TestCertificate stranger = makeAuthority("Stranger");
  // Same name as the real root but a different key, so matching the issuer by name alone would not
  // be enough to reject its response.
  TestCertificate sameName = makeAuthority("Revocation Root");
  EXPECT_EQ(Check(leaf, kOffline, true, {makeOCSPResponse(stranger, leaf.certificate, true)}),
            TrustResultType::RecoverableTrustFailure);
  EXPECT_EQ(Check(leaf, kOffline, true, {makeOCSPResponse(sameName, leaf.certificate, true)}),
            TrustResultType::RecoverableTrustFailure);
  // A stale response (its next update passed) is no answer either.
  EXPECT_EQ(Check(leaf, kOffline, true, {makeOCSPResponse(root_, leaf.certificate, true, -3600)}),
            TrustResultType::RecoverableTrustFailure);
  EXPECT_EQ(Check(leaf, kOffline, true, {foundation::Data{0x30, 0x03, 0x0a, 0x01, 0x00}}),
            TrustResultType::RecoverableTrustFailure);
}

// The same revoked leaf is fatal when the responder may be asked and not when it may not, which
// shows that the verdict came over the network.
TEST_F(RevocationTest, TheRespondersAnswerCountsOnline) {
  TestCertificate good, revoked;
  testing::OCSPResponder responder(
      tempRoot().root(), root_,
      [&](const std::string& url, std::vector<Certificate>& g, std::vector<Certificate>& r) {
        // This may run more than once, when a port turns out to be taken. Assigning to the outer
        // variables leaves them holding the leaves that name the port finally in use.
        good = Leaf(url);
        revoked = Leaf(url);
        g = {good.certificate};
        r = {revoked.certificate};
      });
  EXPECT_EQ(Check(good, kSecRevocationUseAnyAvailableMethod, true), TrustResultType::Unspecified);
  EXPECT_EQ(Check(revoked, kSecRevocationUseAnyAvailableMethod, true),
            TrustResultType::FatalTrustFailure);
  // Starts with code 0, so the comparison below holds only if the evaluation filled the error in.
  foundation::Error error("", 0);
  EXPECT_FALSE(last_->evaluateWithError(&error));
  EXPECT_EQ(error.code(), errSecCertificateRevoked);
  // Offline, the responder is not asked.
  EXPECT_EQ(Check(revoked, kOffline, true), TrustResultType::RecoverableTrustFailure);
  std::shared_ptr<Trust> noNetwork;
  ASSERT_EQ(
      Trust::create({revoked.certificate},
                    {Policy::createRevocation(kSecRevocationUseAnyAvailableMethod)}, &noNetwork),
      keychain::errSecSuccess);
  // The policy's flags allow the network here, so it is the trust object's own switch that is
  // tested. A fetched answer would have given FatalTrustFailure for this leaf.
  noNetwork->setNetworkFetchAllowed(false);
  TrustResultType result;
  noNetwork->evaluate(&result);
  EXPECT_EQ(result, TrustResultType::Unspecified);  // no answer, none required
}

// Uses a leaf on the list and one absent from it, and varies the flags to show when the list is
// consulted. The order of the set-up matters: the leaves need the server's address, the list needs
// the revoked leaf's serial, and the route needs the finished list.
TEST_F(RevocationTest, TheListAnswersWhenTheResponderCannotOrWithPreferenceForIt) {
  standins::http::Server server;
  server.start();
  // OpenSSL retries a refused connection until the bound ends: keep that short here.
  fetchTimeout_ = std::chrono::seconds(1);
  // An OCSP location where nothing listens, then the list.
  const std::string deadResponder =
      "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/";
  const std::string list = server.baseURL() + "/root.crl";
  TestCertificate good = Leaf({}, list);
  TestCertificate revoked = Leaf(deadResponder, list);
  const foundation::Data crl = testing::makeCRL(root_, {revoked.certificate});
  // Routes hold their own copies: a request still served as the test ends must not read a gone
  // local.
  server.route("GET", "/root.crl",
               [crl](const standins::http::Request&, standins::http::Response& response) {
                 // Built from iterators, so zero bytes inside the DER do not cut the body short.
                 response.set_content(std::string(crl.begin(), crl.end()), "application/pkix-crl");
               });
  EXPECT_EQ(Check(good, kSecRevocationUseAnyAvailableMethod, true), TrustResultType::Unspecified);
  // The leaf names both locations. The dead responder yields nothing, so the revoked verdict has
  // to come from the list.
  EXPECT_EQ(Check(revoked, kSecRevocationUseAnyAvailableMethod, true),
            TrustResultType::FatalTrustFailure);
  // 2 | 4 = 6 leaves the OCSP bit out, so the dead responder plays no part.
  EXPECT_EQ(Check(revoked, kSecRevocationCRLMethod | kSecRevocationPreferCRL, true),
            TrustResultType::FatalTrustFailure);
  // OCSP only: the list is not read.
  EXPECT_EQ(Check(revoked, kSecRevocationOCSPMethod, true),
            TrustResultType::RecoverableTrustFailure);

  // A list signed by someone else is no answer.
  const foundation::Data forged = testing::makeCRL(makeAuthority("Revocation Root"), {});
  // The other list is empty and signed by a key that only shares the root's name. Were it
  // accepted, the leaf would count as not revoked and the result would be Unspecified.
  server.route("GET", "/other.crl",
               [forged](const standins::http::Request&, standins::http::Response& response) {
                 response.set_content(std::string(forged.begin(), forged.end()),
                                      "application/pkix-crl");
               });
  TestCertificate forgedList = Leaf({}, server.baseURL() + "/other.crl");
  EXPECT_EQ(Check(forgedList, kSecRevocationCRLMethod, true),
            TrustResultType::RecoverableTrustFailure);
}

// Requires an answer for each certificate, so giving up shows as RecoverableTrustFailure instead
// of passing unnoticed.
TEST_F(RevocationTest, AResponderThatNeverAnswersIsGivenUpWithinTheBound) {
  // A listening socket that never accepts: the request waits until the bound ends it.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one at bind and getsockname reads it back for
  // the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections from the backlog without an accept, so a client can connect
  // and send but gets no reply.
  ASSERT_EQ(listen(s, 1), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // Both locations lead to the silent socket, so falling back from OCSP to the list meets the same
  // wait.
  TestCertificate leaf = Leaf(url, url + "list.crl");

  std::shared_ptr<Trust> trust;
  ASSERT_EQ(Trust::create({leaf.certificate},
                          {Policy::createRevocation(kSecRevocationUseAnyAvailableMethod)}, &trust),
            keychain::errSecSuccess);
  trust->setOptions(kSecTrustOptionRequireRevPerCert);
  trust->setRevocationFetchTimeout(std::chrono::seconds(1));
  // A steady clock keeps the measurement right if the system time is changed meanwhile. Two
  // fetches of one second each should take about two seconds.
  const auto start = std::chrono::steady_clock::now();
  TrustResultType result;
  trust->evaluate(&result);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, TrustResultType::RecoverableTrustFailure);
  // Two fetches (OCSP, then the list), each bounded; the upper figure is only a safety net.
  EXPECT_LT(took, std::chrono::seconds(30));
  // Closed only after the evaluation; closing earlier would turn the silent wait into a refused
  // connection.
  close(s);
}

}  // namespace
}  // namespace platform::trust
