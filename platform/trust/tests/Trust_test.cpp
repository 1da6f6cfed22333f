/*
 * Checks chain evaluation, from building a Trust to reading its verdict, against a small
 * certificate authority made anew for each test. The fixture signs a leaf through an intermediate
 * and a root, and writes only the root to a file that stands in for the system's anchors. Tests
 * then hand over a chain and policies, evaluate, and read the verdict, the built chain or the
 * failed checks. Unspecified is the verdict when the chain holds on its own; Proceed appears where
 * administrator settings or exceptions decided.
 */
#include "platform/trust/Trust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/keychain/Certificate.h"
#include "platform/keychain/TrustSettings.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/SystemAnchors.h"
#include "platform/trust/testing/TrustTestPKI.h"

namespace platform::trust {
namespace {

using foundation::Value;
using testing::CertificateSpec;
using testing::makeAuthority;
using testing::makeCertificate;
using testing::TestCertificate;

CertificateSpec Server(const std::string& name) {
  CertificateSpec spec;
  spec.commonName = name;
  spec.dnsNames = {"localhost"};
  spec.ipAddresses = {"127.0.0.1"};
  return spec;
}

class TrustTest : public platform::testing::TempRootTest {
 protected:
  // Issuers come first, since each certificate is signed by the one made before it. The
  // intermediate is not in the anchors file, so a test has to pass it in the chain for the leaf to
  // reach the root.
  void SetUp() override {
    root_ = makeAuthority("Test Root");
    intermediate_ = makeAuthority("Test Intermediate", &root_);
    leaf_ = makeCertificate(Server("server"), &intermediate_);
    const auto bundle = tempRoot().root() / "anchors.pem";
    testing::writePEM(bundle, {root_.certificate});
    setSystemAnchorsPath(bundle);
  }
  // The anchors path is set through a free function and outlives the fixture object, so it is
  // cleared here or the next test would still point at this one's file.
  void TearDown() override { setSystemAnchorsPath(std::nullopt); }

  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. When
  // creation fails the test is marked failed and the caller gets whatever create left in the
  // pointer, null at the start.
  std::shared_ptr<Trust> MakeTrust(const std::vector<Certificate>& chain,
                                   std::vector<std::shared_ptr<const Policy>> policies) {
    std::shared_ptr<Trust> trust;
    EXPECT_EQ(Trust::create(chain, std::move(policies), &trust), keychain::errSecSuccess);
    return trust;
  }
  // A chain that is not trusted still returns errSecSuccess; the verdict is in the result.
  // Starting from Invalid, which no caller expects, keeps an evaluation that wrote nothing from
  // passing.
  static TrustResultType Evaluate(Trust& trust) {
    TrustResultType result = TrustResultType::Invalid;
    EXPECT_EQ(trust.evaluate(&result), keychain::errSecSuccess);
    return result;
  }
  // The failed checks of one certificate of the evaluated chain.
  static std::vector<std::string> Details(const Trust& trust, std::size_t index) {
    std::vector<std::string> keys;
    // Kept in a local because details and entry point into it while the keys are copied out.
    auto result = trust.copyResult();
    const Value* details = result.find("TrustResultDetails");
    const Value* entry = details ? details->objectAtIndex(index) : nullptr;
    if (entry && entry->asDictionary()) keys = entry->asDictionary()->keys();
    return keys;
  }
  // An assertion failing here leaves only this helper, and the calling test goes on. With the
  // default empty settings the certificate is trusted as a root; a dictionary in the array can
  // change that, as the deny test does.
  void TrustAsRoot(const Certificate& certificate, Value::Array settings = {}) {
    auto wrapped = keychain::Certificate::createWithData(certificateDER(certificate));
    ASSERT_EQ(keychain::TrustSettings::setAdminTrustSettings(*wrapped, settings),
              keychain::errSecSuccess);
  }

  TestCertificate root_, intermediate_, leaf_;
};

TEST_F(TrustTest, AChainToASystemAnchorHoldsForItsNamesAndGivesTheBuiltChain) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto trust =
        MakeTrust({leaf_.certificate, intermediate_.certificate}, {Policy::createSSL(true, host)});
    EXPECT_EQ(Evaluate(*trust), TrustResultType::Unspecified) << host;
    auto chain = trust->certificateChain();
    // Two certificates went in and three come out: the root was added from the anchors file.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(X509_cmp(chain[2].get(), root_.certificate.get()), 0);
    EXPECT_TRUE(Details(*trust, 0).empty());
    EXPECT_TRUE(trust->evaluateWithError());
  }
  // The certificates besides the leaf may come in any order.
  auto unordered = MakeTrust({leaf_.certificate, root_.certificate, intermediate_.certificate},
                             {Policy::createSSL(true, "localhost")});
  EXPECT_EQ(Evaluate(*unordered), TrustResultType::Unspecified);
}

// Each case has one defect and names the detail key it must produce. The key is looked up at index
// 0, the leaf, even when the trouble is a missing anchor, and other keys may stand beside it.
TEST_F(TrustTest, RecoverableFailuresNameTheCheckAndTheCertificate) {
  CertificateSpec expired = Server("expired");
  // Offsets in seconds from now: valid from ten days ago until one day ago, so expired for a day.
  expired.notBefore = -10 * 24 * 3600;
  expired.notAfter = -24 * 3600;
  CertificateSpec keyUsage = Server("wrong key usage");
  keyUsage.keyUsage = "critical,cRLSign";
  CertificateSpec clientOnly = Server("client only");
  clientOnly.extendedKeyUsage = "clientAuth";
  // Never written to the anchors file, so a leaf it signs has no trusted end.
  TestCertificate stranger = makeAuthority("Unknown Root");
  struct Case {
    const char* name;
    TestCertificate leaf;
    const char* host;
    const char* key;
  } cases[] = {
      {"expired", makeCertificate(expired, &intermediate_), "localhost",
       kTrustDetailTemporalValidity},
      {"host", leaf_, "other.example", kTrustDetailSSLHostname},
      {"address", leaf_, "127.0.0.2", kTrustDetailSSLHostname},
      {"key usage", makeCertificate(keyUsage, &intermediate_), "localhost", kTrustDetailKeyUsage},
      {"extended key usage", makeCertificate(clientOnly, &intermediate_), "localhost",
       kTrustDetailExtendedKeyUsage},
      {"unknown root", makeCertificate(Server("stranger"), &stranger), "localhost",
       kTrustDetailAnchorTrusted},
      {"self-signed", makeCertificate(Server("self"), nullptr), "localhost",
       kTrustDetailAnchorTrusted},
  };
  // The intermediate is passed in every case, also for the two leaves it did not sign; an
  // unrelated certificate must not change the verdict.
  for (const Case& c : cases) {
    auto trust = MakeTrust({c.leaf.certificate, intermediate_.certificate},
                           {Policy::createSSL(true, c.host)});
    EXPECT_EQ(Evaluate(*trust), TrustResultType::RecoverableTrustFailure) << c.name;
    auto keys = Details(*trust, 0);
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.key), keys.end()) << c.name;
    foundation::Error error("", 0);
    EXPECT_FALSE(trust->evaluateWithError(&error)) << c.name;
    EXPECT_EQ(error.domain(), "NSOSStatusErrorDomain");
  }
}

TEST_F(TrustTest, AllowExpiredAcceptsAnExpiredLeafAndNothingElse) {
  CertificateSpec spec = Server("expired");
  spec.notBefore = -10 * 24 * 3600;
  spec.notAfter = -24 * 3600;
  TestCertificate expired = makeCertificate(spec, &intermediate_);
  // No host is given, which leaves the expiry as the only thing wrong with this chain.
  auto trust = MakeTrust({expired.certificate, intermediate_.certificate},
                         {Policy::createSSL(true, std::nullopt)});
  ASSERT_EQ(trust->setOptions(kSecTrustOptionAllowExpired), keychain::errSecSuccess);
  EXPECT_EQ(Evaluate(*trust), TrustResultType::Unspecified);
  // The host is still checked.
  auto named = MakeTrust({expired.certificate, intermediate_.certificate},
                         {Policy::createSSL(true, "other.example")});
  named->setOptions(kSecTrustOptionAllowExpired);
  EXPECT_EQ(Evaluate(*named), TrustResultType::RecoverableTrustFailure);
  // An option without support is reported to the caller rather than silently accepted.
  EXPECT_EQ(trust->setOptions(2), keychain::errSecUnimplemented);

  // A leaf not yet valid, judged at a time when the whole chain is.
  CertificateSpec later = Server("later");
  // Valid from one day to ten days ahead. Today the leaf fails; the verify date set below, two
  // days ahead, falls inside. The same object is evaluated twice, so the new date has to replace
  // the first verdict.
  later.notBefore = 24 * 3600;
  later.notAfter = 10 * 24 * 3600;
  auto future =
      MakeTrust({makeCertificate(later, &intermediate_).certificate, intermediate_.certificate},
                {Policy::createSSL(true, "localhost")});
  EXPECT_EQ(Evaluate(*future), TrustResultType::RecoverableTrustFailure);
  future->setVerifyDate(foundation::Date::dateWithTimeIntervalSince1970(
      static_cast<double>(std::time(nullptr) + 2 * 24 * 3600)));
  EXPECT_EQ(Evaluate(*future), TrustResultType::Unspecified);
}

TEST_F(TrustTest, CallerAnchorsReplaceTheSystemsUnlessAddedBack) {
  TestCertificate other = makeAuthority("Other Root");
  auto trust = MakeTrust({leaf_.certificate, intermediate_.certificate},
                         {Policy::createSSL(true, "localhost")});
  // This root signed nothing in the chain. The system's root would still anchor it, so the failure
  // shows that caller anchors shut the system's out.
  trust->setAnchorCertificates({other.certificate});
  EXPECT_EQ(Evaluate(*trust), TrustResultType::RecoverableTrustFailure);
  trust->setAnchorCertificatesOnly(false);
  EXPECT_EQ(Evaluate(*trust), TrustResultType::Unspecified);
  // A pinned intermediate anchors on its own.
  trust->setAnchorCertificates({intermediate_.certificate});
  EXPECT_EQ(Evaluate(*trust), TrustResultType::Unspecified);
  // The chain stops at the pinned certificate: leaf and intermediate, without the root.
  EXPECT_EQ(trust->certificateChain().size(), 2u);
  // No anchor at all: nothing is trusted.
  trust->setAnchorCertificates({});
  EXPECT_EQ(Evaluate(*trust), TrustResultType::RecoverableTrustFailure);
}

TEST_F(TrustTest, AdministratorTrustSettingsAreConsultedEvenWithCallerAnchors) {
  TestCertificate self = makeCertificate(Server("self"), nullptr);
  TrustAsRoot(self.certificate);
  auto trust = MakeTrust({self.certificate}, {Policy::createSSL(true, "localhost")});
  // The caller's only anchor has no link to the self-signed leaf, so the trust can come from
  // nowhere but the administrator's settings.
  trust->setAnchorCertificates({root_.certificate});
  EXPECT_EQ(Evaluate(*trust), TrustResultType::Proceed);
  // Trusted as a root does not excuse the host.
  auto wrongHost = MakeTrust({self.certificate}, {Policy::createSSL(true, "other.example")});
  EXPECT_EQ(Evaluate(*wrongHost), TrustResultType::RecoverableTrustFailure);

  // A denied intermediate denies a chain that would otherwise hold.
  TrustAsRoot(intermediate_.certificate,
              {Value(Value::Dictionary{{"kSecTrustSettingsResult", 3}})});
  auto denied = MakeTrust({leaf_.certificate, intermediate_.certificate},
                          {Policy::createSSL(true, "localhost")});
  // The root is still in the system's anchors, so a denial further down the chain outweighs a good
  // anchor.
  EXPECT_EQ(Evaluate(*denied), TrustResultType::Deny);
  foundation::Error error("", 0);
  EXPECT_FALSE(denied->evaluateWithError(&error));
  EXPECT_EQ(error.code(), errSecTrustSettingDeny);
}

TEST_F(TrustTest, ABadSignatureIsFatal) {
  // Pairs the real intermediate's certificate with a different key. What it signs names the
  // intermediate as issuer, but the signature does not match that certificate's public key.
  TestCertificate impostor{intermediate_.certificate, makeAuthority("Impostor").key};
  TestCertificate forged = makeCertificate(Server("forged"), &impostor);
  auto trust = MakeTrust({forged.certificate, intermediate_.certificate},
                         {Policy::createSSL(true, "localhost")});
  EXPECT_EQ(Evaluate(*trust), TrustResultType::FatalTrustFailure);
  auto keys = Details(*trust, 0);
  EXPECT_NE(std::find(keys.begin(), keys.end(), kTrustDetailSignature), keys.end());
}

TEST_F(TrustTest, ExceptionsAcceptExactlyTheFailuresSeenForTheSameLeaf) {
  auto trust = MakeTrust({leaf_.certificate, intermediate_.certificate},
                         {Policy::createSSL(true, "other.example")});
  EXPECT_EQ(Evaluate(*trust), TrustResultType::RecoverableTrustFailure);
  // Taken after an evaluation, since the exceptions describe the failures that evaluation saw.
  const foundation::Data exceptions = trust->copyExceptions();
  ASSERT_TRUE(trust->setExceptions(exceptions));
  EXPECT_EQ(Evaluate(*trust), TrustResultType::Proceed);

  // Another leaf does not take them.
  TestCertificate other = makeCertificate(Server("other"), &intermediate_);
  // Same issuer, same policy and same wrong host as before; only the leaf differs, and that is
  // enough for the exceptions to be refused.
  auto second = MakeTrust({other.certificate, intermediate_.certificate},
                          {Policy::createSSL(true, "other.example")});
  EXPECT_FALSE(second->setExceptions(exceptions));
  EXPECT_EQ(Evaluate(*second), TrustResultType::RecoverableTrustFailure);
  EXPECT_FALSE(second->setExceptions(foundation::Data{1, 2, 3}));
}

TEST_F(TrustTest, CreationRefusesWhatCannotBeEvaluated) {
  std::shared_ptr<Trust> trust;
  EXPECT_EQ(Trust::create({}, {}, &trust), keychain::errSecParam);
  EXPECT_EQ(Trust::create({nullptr}, {}, &trust), keychain::errSecParam);
  EXPECT_EQ(Policy::createRevocation(0), nullptr);
  EXPECT_EQ(Policy::createRevocation(16), nullptr);
  EXPECT_EQ(Policy::createRevocation(1u << 10), nullptr);
  // No policy is needed to create a Trust. Creating does not evaluate, so the stored verdict stays
  // Invalid until evaluate is called.
  ASSERT_EQ(Trust::create({leaf_.certificate}, {}, &trust), keychain::errSecSuccess);
  TrustResultType result;
  trust->getTrustResult(&result);
  EXPECT_EQ(result, TrustResultType::Invalid);
}

// Each thread evaluates a Trust of its own and one that all threads share. A round counts only
// when both hold and the shared chain has three certificates, even while other threads evaluate it
// again.
TEST_F(TrustTest, EvaluationsRunSideBySide) {
  auto shared = MakeTrust({leaf_.certificate, intermediate_.certificate},
                          {Policy::createSSL(true, "localhost")});
  std::vector<std::thread> threads;
  std::atomic<int> held{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop changes it while threads run; the rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::shared_ptr<Trust> own;
        Trust::create({leaf_.certificate, intermediate_.certificate},
                      {Policy::createSSL(true, t % 2 ? "localhost" : "127.0.0.1")}, &own);
        TrustResultType a, b;
        own->evaluate(&a);
        shared->evaluate(&b);
        if (a == TrustResultType::Unspecified && b == TrustResultType::Unspecified &&
            shared->certificateChain().size() == 3) {
          ++held;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Six threads with five rounds each make 30; one bad round leaves the count short.
  EXPECT_EQ(held.load(), 30);
}

}  // namespace
}  // namespace platform::trust
