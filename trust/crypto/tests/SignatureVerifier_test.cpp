/*
 * Runs the verifier against a small certificate hierarchy generated at run time. Most cases wrap
 * records in a blob, call verify, and compare the outcome with the debug lines captured by the
 * fixture. Those lines matter because a refusal ends in one general message, and the log alone
 * tells whether the chain or the signature failed. The last tests call the chain, decoding and
 * signature helpers directly to fix the messages and null results the verifier builds on.
 */
#include "trust/crypto/SignatureVerifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/orvlib/Logging.h"
#include "platform/testing/TempRoot.h"
#include "trust/crypto/CryptoUtils.h"
#include "trust/crypto/Hash.h"
#include "trust/crypto/testing/TestPki.h"

namespace {

namespace fs = std::filesystem;
using crypto::signature_verifier;
using crypto::signed_blob;
using crypto::testing::Identity;
using crypto::testing::MakeIdentity;
using orvlib::logging::LogLevel;
using platform::testing::TempRoot;

constexpr int kSha384 = crypto::hash_algo::sha384;

// root -> intermediate -> signer, and a second, unrelated hierarchy.
struct Pki {
  // Members are initialised in declaration order, so an issuer must stand above the certificates
  // it signs.
  Identity root = MakeIdentity("Test Root", nullptr, true);
  Identity intermediate = MakeIdentity("Test Intermediate", &root, true);
  Identity signer = MakeIdentity("Test Signer", &intermediate, false);
  // Valid from three days ago until yesterday.
  Identity expiredSigner =
      MakeIdentity("Expired Signer", &intermediate, false, {-3 * 86400, -86400});
  // The signer's key is RSA while its issuer's is EC, so one chain mixes both kinds.
  Identity rsaSigner =
      MakeIdentity("RSA Signer", &intermediate, false, {}, crypto::testing::KeyKind::Rsa);
  Identity otherRoot = MakeIdentity("Other Root", nullptr, true);
  Identity otherIntermediate = MakeIdentity("Other Intermediate", &otherRoot, true);
  Identity strangerSigner = MakeIdentity("Stranger", &otherIntermediate, false);
};

// Built once on first use and shared read-only, which spares each test the key generation.
const Pki& TestPki() {
  static const Pki pki;
  return pki;
}

// `data` is what gets signed and may differ from the blob's content. `algorithm` is just the label
// on the record: sign() uses SHA-384 whatever it says.
signed_blob::signature Record(const Identity& signer, const std::string& data,
                              std::vector<std::string> intermediates, int algorithm = kSha384) {
  return {algorithm, signer.sign(data), signer.pem(), std::move(intermediates)};
}

class SignatureVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures at Debug level, where the verifier reports failed records, and checks that nothing
    // arrives at another level.
    logger_.SetupCallback(
        [this](const orvlib::logging::LogMetadata& m, const std::string& text) {
          EXPECT_EQ(m.level, LogLevel::Debug);
          debugLines_.push_back(text);
        },
        LogLevel::Debug);
    // Remember the current logger before the next line replaces it.
    previous_ = &orvlib::logging::ThreadLogger().get();
    orvlib::logging::ThreadLogger() = logger_;
  }
  // logger_ dies with the fixture, so the thread must not keep referring to it.
  void TearDown() override { orvlib::logging::ThreadLogger() = *previous_; }

  fs::path RootsFolder(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each call gets a fresh folder, numbered from certs0 within a test.
    const fs::path folder = root_.root() / ("certs" + std::to_string(folders_++));
    fs::create_directories(folder);
    for (const auto& [name, content] : files) std::ofstream(folder / name) << content;
    return folder;
  }

  signed_blob Blob(std::vector<signed_blob::signature> records) {
    return {data_, std::move(records)};
  }

  // Turns the outcome into text: the refusal message, or "accepted" when verify returns. An
  // exception of another type passes through and fails the test.
  std::string RefusalOf(const signature_verifier& verifier, const signed_blob& blob) {
    try {
      verifier.verify(blob, kSha384);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "accepted";
  }

  const Pki& pki_ = TestPki();
  const std::string data_ = "repository metadata v1\n";
  TempRoot root_;
  int folders_ = 0;
  orvlib::logging::Logger logger_;
  orvlib::logging::Logger* previous_ = nullptr;
  std::vector<std::string> debugLines_;
};

constexpr const char* kNoneVerified =
    "Could not verify any signatures: refusing to load unverified content";
// The beginnings of the two debug messages; the cause reported by the failed check follows.
constexpr const char* kChainLog =
    "Could not verify the certificate chain: trying next set of certs: ";
constexpr const char* kSignatureLog = "Could not verify the signature trying next signature: ";

TEST_F(SignatureVerifierTest, AcceptsAGoodSignatureFromEcAndRsaSigners) {
  signature_verifier verifier(RootsFolder({{"root.crt", pki_.root.pem()}}));
  ASSERT_EQ(verifier.roots().size(), 1u);
  EXPECT_NO_THROW(
      verifier.verify(Blob({Record(pki_.signer, data_, {pki_.intermediate.pem()})}), kSha384));
  // Nothing names the key type: it comes with the certificate's public key.
  EXPECT_NO_THROW(
      verifier.verify(Blob({Record(pki_.rsaSigner, data_, {pki_.intermediate.pem()})}), kSha384));
  // A record that passes at once leaves no trace in the log.
  EXPECT_TRUE(debugLines_.empty());
}

TEST_F(SignatureVerifierTest, RefusesRecordsThatDoNotChainOrDoNotMatch) {
  signature_verifier verifier(RootsFolder({{"root.crt", pki_.root.pem()}}));
  const std::string intermediate = pki_.intermediate.pem();
  // Half of a PEM text has lost its END line and cannot be decoded; half of a Base64 signature no
  // longer matches.
  auto truncated = [](std::string text) { return text.substr(0, text.size() / 2); };
  // Each record has one defect, and `logged` is how its debug line must begin. Codes 10 and 20 are
  // OpenSSL's for an expired certificate and for an issuer that cannot be found locally. Where the
  // cause after the prefix is not fixed, the prefix alone is expected.
  const struct {
    const char* name;
    signed_blob::signature record;
    std::string logged;
  } cases[] = {
      {"expired signer", Record(pki_.expiredSigner, data_, {intermediate}),
       std::string(kChainLog) + "verify_certificate_chain failed with error code: 10"},
      {"unknown issuer", Record(pki_.strangerSigner, data_, {intermediate}),
       std::string(kChainLog) + "verify_certificate_chain failed with error code: 20"},
      {"missing intermediate", Record(pki_.signer, data_, {}),
       std::string(kChainLog) + "verify_certificate_chain failed with Error: Could not load "
                                "intermediate certificate for "
                                "certificate chain verification"},
      {"tampered content", Record(pki_.signer, data_ + "!", {intermediate}),
       std::string(kSignatureLog) + "Bad signature\n"},
      {"truncated certificate",
       {kSha384, pki_.signer.sign(data_), truncated(pki_.signer.pem()), {intermediate}},
       std::string(kChainLog) +
           "verify_certificate_chain failed with Error: Failed to decode signature certificate"},
      {"signature of another signer",
       {kSha384, pki_.rsaSigner.sign(data_), pki_.signer.pem(), {intermediate}},
       std::string(kSignatureLog)},
      {"truncated signature",
       {kSha384, truncated(pki_.signer.sign(data_)), pki_.signer.pem(), {intermediate}},
       std::string(kSignatureLog)},
  };
  for (const auto& c : cases) {
    debugLines_.clear();
    EXPECT_EQ(RefusalOf(verifier, Blob({c.record})), kNoneVerified) << c.name;
    // One record gives one line: a chain failure skips the signature check, and a signature
    // failure implies that the chain passed.
    ASSERT_EQ(debugLines_.size(), 1u) << c.name;
    // Compares the beginning only, as long as the expected text.
    EXPECT_EQ(debugLines_[0].substr(0, c.logged.size()), c.logged) << c.name;
  }
}

TEST_F(SignatureVerifierTest, RefusesAChainToAnotherRoot) {
  signature_verifier verifier(RootsFolder({{"other.crt", pki_.otherRoot.pem()}}));
  // Record and intermediate are sound, but the intermediate's issuer is not among the roots, which
  // gives code 20.
  EXPECT_EQ(RefusalOf(verifier, Blob({Record(pki_.signer, data_, {pki_.intermediate.pem()})})),
            kNoneVerified);
  ASSERT_EQ(debugLines_.size(), 1u);
  EXPECT_EQ(debugLines_[0],
            std::string(kChainLog) + "verify_certificate_chain failed with error code: 20");
}

TEST_F(SignatureVerifierTest, TriesTheNextRecordAfterABrokenOne) {
  signature_verifier verifier(RootsFolder({{"root.crt", pki_.root.pem()}}));
  // Both records carry the same algorithm, so the stable order puts the one without its
  // intermediate first.
  signed_blob blob =
      Blob({Record(pki_.signer, data_, {}), Record(pki_.signer, data_, {pki_.intermediate.pem()})});
  EXPECT_NO_THROW(verifier.verify(blob, kSha384));
  ASSERT_EQ(debugLines_.size(), 1u);
  // rfind from position 0 matches only at the start: a "begins with" test.
  EXPECT_EQ(debugLines_[0].rfind(kChainLog, 0), 0u);
}

TEST_F(SignatureVerifierTest, OnlyAcceptedAlgorithmsCountAndTheHighestIsTriedFirst) {
  signature_verifier verifier(RootsFolder({{"root.crt", pki_.root.pem()}}));
  const std::string intermediate = pki_.intermediate.pem();
  // The signature itself is good. The label alone rules it out: 4 & 8 is 0, so the record is
  // dropped before any check and nothing is tried.
  EXPECT_EQ(
      RefusalOf(verifier,
                Blob({Record(pki_.signer, data_, {intermediate}, crypto::hash_algo::sha256)})),
      "Could not find any signatures: refusing to load unverified content");
  EXPECT_EQ(RefusalOf(verifier, Blob({})),
            "Could not find any signatures: refusing to load unverified content");

  // 12 shares the SHA-384 bit and sorts before 8: its failure is logged before the good one wins.
  signed_blob blob = Blob({Record(pki_.signer, data_, {intermediate}),
                           Record(pki_.expiredSigner, data_, {intermediate}, 12)});
  EXPECT_NO_THROW(verifier.verify(blob, kSha384));
  // The good record comes first in the container; without the sort it would win at once and
  // nothing would be logged.
  ASSERT_EQ(debugLines_.size(), 1u);
  EXPECT_NE(debugLines_[0].find("error code: 10"), std::string::npos);
}

TEST_F(SignatureVerifierTest, ReadsRootsFromCrtFilesOnly) {
  // The root that `signer` needs comes second, so both certificates in the file have to be read.
  const std::string both = pki_.otherRoot.pem() + pki_.root.pem();
  signature_verifier twoInOneFile(RootsFolder({{"bundle.crt", both}}));
  EXPECT_NO_THROW(
      twoInOneFile.verify(Blob({Record(pki_.signer, data_, {pki_.intermediate.pem()})}), kSha384));
  EXPECT_NO_THROW(twoInOneFile.verify(
      Blob({Record(pki_.strangerSigner, data_, {pki_.otherIntermediate.pem()})}), kSha384));

  const fs::path ignored =
      RootsFolder({{"root.CRT", pki_.root.pem()}, {"root.pem", pki_.root.pem()}});
  // A matching name one level down must not be found, since subfolders are not searched.
  fs::create_directories(ignored / "nested");
  std::ofstream(ignored / "nested/root.crt") << pki_.root.pem();
  // Three ways to find nothing: a folder without a matching file, a missing path, and a path to a
  // regular file, the bundle written by the first RootsFolder call. None of them throws.
  signature_verifier none({ignored, root_.root() / "missing", root_.root() / "certs0/bundle.crt"});
  EXPECT_TRUE(none.roots().empty());
  debugLines_.clear();
  // A verifier without roots can be built, but it refuses content when the chain is checked.
  EXPECT_EQ(RefusalOf(none, Blob({Record(pki_.signer, data_, {pki_.intermediate.pem()})})),
            kNoneVerified);
  ASSERT_EQ(debugLines_.size(), 1u);
  EXPECT_EQ(debugLines_[0], std::string(kChainLog) +
                                "verify_certificate_chain failed with Error: Could not load root "
                                "certificate for certificate chain verification");

  signature_verifier several({ignored, RootsFolder({{"root.crt", pki_.root.pem()}})});
  EXPECT_EQ(several.roots().size(), 1u);
}

TEST_F(SignatureVerifierTest, ARootFileWithoutFinalLineBreakDoesNotHideTheNextRoot) {
  std::string first = pki_.otherRoot.pem();
  // Joined as they are, this END line and the next BEGIN line would run together, and a PEM reader
  // would miss the second certificate.
  first.pop_back();  // no line break after the END line
  // The signer's root comes second, so success shows that it was read.
  std::vector<crypto::root_cert> roots{{first}, {pki_.root.pem()}};
  EXPECT_NO_THROW(crypto_utils::verify_certificate_chain_lists(pki_.signer.pem(),
                                                               {pki_.intermediate.pem()}, roots));
}

TEST(CryptoUtils, X509DecodeReadsTheFirstCertificateOrNothing) {
  const Pki& pki = TestPki();
  // Two certificates in one text: the first is returned, which matters when a PEM holds more than
  // the signer.
  crypto_utils::X509Ptr decoded(crypto_utils::X509_decode(pki.signer.pem() + pki.root.pem()));
  ASSERT_TRUE(decoded.IsValid());
  EXPECT_EQ(X509_cmp(decoded.Get(), pki.signer.certificate.Get()), 0);
  // Unreadable text gives null instead of a throw, so callers must test the result, as verify does
  // with IsValid.
  EXPECT_EQ(crypto_utils::X509_decode("not a certificate"), nullptr);
  EXPECT_EQ(crypto_utils::X509_decode(""), nullptr);
}

TEST(CryptoUtils, VerifySignatureTellsBadFromUnusable) {
  const Pki& pki = TestPki();
  const std::string data = "bytes";
  // X509_get_pubkey hands out a new reference, which the wrapper owns.
  crypto_utils::EvpPkey key(X509_get_pubkey(pki.signer.certificate.Get()));
  EXPECT_NO_THROW(crypto_utils::verify_signature(data, pki.signer.sign(data), key.Get()));
  try {
    // A well-formed signature over other bytes: the check runs and answers no.
    crypto_utils::verify_signature("other bytes", pki.signer.sign(data), key.Get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bad signature");
  }
  try {
    // Without a key the check cannot run at all, and the message differs from that of a mismatch.
    crypto_utils::verify_signature(data, pki.signer.sign(data), nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error verifying signature");
  }
  // A mismatch must throw for an RSA key as well; the wording is left open here.
  crypto_utils::EvpPkey rsaKey(X509_get_pubkey(pki.rsaSigner.certificate.Get()));
  EXPECT_THROW(crypto_utils::verify_signature(data, pki.rsaSigner.sign("x"), rsaKey.Get()),
               std::runtime_error);
}

TEST(CryptoUtils, ChainCheckNeedsRootsAndIntermediates) {
  const Pki& pki = TestPki();
  const std::string signer = pki.signer.pem();
  const std::string intermediate = pki.intermediate.pem();
  const std::string rootPem = pki.root.pem();
  // This form takes the intermediates and the roots as one PEM text each, not as lists.
  EXPECT_NO_THROW(crypto_utils::verify_certificate_chain(signer, intermediate, rootPem));
  // An empty text on either side has its own message, set before any chain is built. Code 2 is
  // OpenSSL's for a chain whose next issuer is not available: the intermediate is found, but its
  // own issuer, the root, is not supplied.
  const struct {
    std::string intermediates;
    std::string roots;
    const char* message;
  } cases[] = {
      {intermediate, "",
       "verify_certificate_chain failed with Error: Could not load root certificate for "
       "certificate chain verification"},
      {"", rootPem,
       "verify_certificate_chain failed with Error: Could not load intermediate certificate for "
       "certificate chain "
       "verification"},
      // The intermediate alone is no anchor: the chain must end at a root.
      {intermediate, intermediate, "verify_certificate_chain failed with error code: 2"},
  };
  for (const auto& c : cases) {
    try {
      crypto_utils::verify_certificate_chain(signer, c.intermediates, c.roots);
      FAIL() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
