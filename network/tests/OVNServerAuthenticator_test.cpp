#include "network/OVNServerAuthenticator.h"

#include <gtest/gtest.h>

#include "platform/keychain/Certificate.h"
#include "platform/keychain/TrustSettings.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/SystemAnchors.h"
#include "platform/trust/testing/TrustTestPKI.h"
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
    std::shared_ptr<Trust> trust;
    EXPECT_EQ(Trust::create(std::move(chain), {Policy::createSSL(true, "127.0.0.1")}, &trust),
              platform::keychain::errSecSuccess);
    return trust;
  }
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

}  // namespace
