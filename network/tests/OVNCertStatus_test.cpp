/*
 * Checks how certificate chains are boiled down to small integer codes, one set for trust and one
 * for revocation. The fixture makes its own root, writes it to an anchor file in the temporary
 * root and points the system anchors at that file, so leaves signed by the root chain to a known
 * anchor. That anchor path lives outside the fixture, which is why it is reset after the test. The
 * tests go from the bare result tables to trust, then to revocation with a supplied OCSP answer
 * and finally with a responder.
 */
#include "network/OVNCertStatus.h"

#include <gtest/gtest.h>

#include "platform/testing/TempRootTest.h"
#include "platform/trust/SystemAnchors.h"
#include "platform/trust/testing/TrustTestPKI.h"

namespace {

namespace pki = platform::trust::testing;
using platform::trust::TrustResultType;

class OVNCertStatusTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    root_ = pki::makeAuthority("Status Root");
    const auto bundle = tempRoot().root() / "anchors.pem";
    pki::writePEM(bundle, {root_.certificate});
    platform::trust::setSystemAnchorsPath(bundle);
  }
  void TearDown() override { platform::trust::setSystemAnchorsPath(std::nullopt); }

  pki::TestCertificate Leaf(const std::string& ocspURL = {}, long notAfter = 3600) {
    pki::CertificateSpec spec;
    spec.commonName = "status leaf";
    spec.dnsNames = {"localhost"};
    spec.ocspURL = ocspURL;
    // The window is 7200 wide wherever it ends: 3600 gives -3600 to 3600, while -3600 gives -10800
    // to -3600, which is already over, so the leaf has expired.
    spec.notBefore = notAfter - 7200;
    spec.notAfter = notAfter;
    return pki::makeCertificate(spec, &root_);
  }

  pki::TestCertificate root_;
};

TEST_F(OVNCertStatusTest, ThePlatformResultsMapAsTheTablesSay) {
  // The index is the numeric value of the trust result: r = 5 must give trust 1 and revocation 2,
  // r = 6 trust 1 and revocation 3.
  const std::int32_t trust[] = {3, 0, 4, 1, 0, 1, 1, 4, 4};
  const std::int32_t revocation[] = {1, 0, 1, 1, 0, 2, 3, 1, 1};
  for (std::uint32_t r = 0; r <= 8; ++r) {
    EXPECT_EQ(OVNCertStatus::trustStatusForResult(TrustResultType(r)), trust[r]) << r;
    EXPECT_EQ(OVNCertStatus::revocationStatusForResult(TrustResultType(r)), revocation[r]) << r;
  }
}

TEST_F(OVNCertStatusTest, TrustAllowsExpiredButNotUnknownChains) {
  EXPECT_EQ(OVNCertStatus::checkTrustStatus({Leaf().certificate}), 0);
  EXPECT_EQ(OVNCertStatus::checkTrustStatus({Leaf({}, -3600).certificate}), 0);
  pki::CertificateSpec self;
  self.commonName = "self";
  EXPECT_EQ(OVNCertStatus::checkTrustStatus({pki::makeCertificate(self, nullptr).certificate}), 1);
  // An empty chain has its own code, apart from the 1 of a chain that ends at an unknown root.
  EXPECT_EQ(OVNCertStatus::checkTrustStatus({}), 2);
}

TEST_F(OVNCertStatusTest, OfflineRevocationNeedsAnAnswerForEveryCertificate) {
  const pki::TestCertificate leaf = Leaf();
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus(
                {leaf.certificate}, true, pki::makeOCSPResponse(root_, leaf.certificate, false)),
            0);
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus({leaf.certificate}, true, std::nullopt), 2);
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus(
                {leaf.certificate}, true, pki::makeOCSPResponse(root_, leaf.certificate, true)),
            3);
  // Data that is no OCSP response is no answer.
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus({leaf.certificate}, true,
                                                 platform::foundation::Data{1, 2, 3}),
            2);
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus({}, true, std::nullopt), 2);
}

TEST_F(OVNCertStatusTest, OnlineRevocationAsksTheRespondersOfTheChain) {
  pki::TestCertificate good, revoked;
  pki::OCSPResponder responder(tempRoot().root(), root_,
                               [&](const std::string& url, auto& g, auto& r) {
                                 // The leaves can be made only here, because the responder's URL
                                 // has to be inside them before they are signed.
                                 good = Leaf(url);
                                 revoked = Leaf(url);
                                 g = {good.certificate};
                                 r = {revoked.certificate};
                               });
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus({revoked.certificate}, false, std::nullopt), 3);
  EXPECT_EQ(OVNCertStatus::checkRevocationStatus({good.certificate}, false, std::nullopt), 0);
}

}  // namespace
