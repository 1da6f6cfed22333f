/*
 * Tests how VLKKeychain reads, stores, finds and deletes certificates, and how VLKCertificateInfo
 * turns their fields into texts and dictionaries keyed by OID. A factory makes certificates with
 * chosen subjects and serial numbers; the tests add them to the fixture's keychain_ and search
 * with the dictionary derived from the same certificate. That dictionary holds the serial number
 * next to the subject attributes, and both take part in the match. Failures show as an empty or
 * false result, in many cases with a code in the Error that tells which step failed.
 */
#include <filesystem>

#include "platform/keychain/testing/CertificateFactory.h"
#include "trust/KeychainErrors.h"
#include "trust/VLKCertificateInfo.h"
#include "trust/testing/KeychainFixture.h"

namespace kc = platform::keychain;
using kc::testing::makeCertificate;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

class VLKKeychainCertificatesTest : public keychain_testing::PrivateKeychainTest {};

// Drops the lines that start with five dashes and joins the others without line breaks, which
// gives the bare base64 text in one piece.
std::string base64Of(const std::string& pem) {
  std::string body;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-----", 0) != 0) body += line;
  }
  return body;
}

TEST_F(VLKKeychainCertificatesTest, PEMTextInItsCommonFormsGivesTheSameCertificate) {
  auto made = makeCertificate({{"CN", "PEM"}}, 1);
  std::string crlf;
  // Turns each LF into CR LF, so "A\nB" becomes "A\r\nB".
  for (char c : made.pem()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Header, body and footer are separated by single spaces, with no line break at all.
  const std::string oneLine =
      "-----BEGIN CERTIFICATE----- " + base64Of(made.pem()) + " -----END CERTIFICATE-----";
  // The last form has no header or footer. The results are compared by DER because the input texts
  // differ.
  for (const std::string& pem : {made.pem(), crlf, oneLine, base64Of(made.pem())}) {
    auto certificate = VLKKeychain::createFromPEMCertificate(pem, nullptr);
    ASSERT_TRUE(certificate) << pem;
    EXPECT_EQ(certificate->der(), made.certificate->der());
  }

  struct Bad {
    std::string pem;
    std::string message;
  };
  // The entries fail at successive stages: a body of white space only, a text of 1048577
  // characters, which is one more than 1048576, and "AAAA", which is valid base64 but decodes to
  // three zero bytes and so to no certificate.
  const Bad bad[] = {
      {"-----BEGIN CERTIFICATE-----\n \r\n\n\n-----END CERTIFICATE-----", "Certificate missing."},
      {std::string(1048577, 'A'), "Certificate exceeded maximum length."},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Decoding certificate failed."},
  };
  for (const auto& b : bad) {
    // A new Error for each entry keeps a code from the previous round from satisfying the checks.
    Error error("", 0);
    EXPECT_FALSE(VLKKeychain::createFromPEMCertificate(b.pem, &error));
    EXPECT_EQ(error.code(), VLKKeychainErrorCertificateCreation);
    EXPECT_EQ(error.localizedDescription(), b.message);
  }
}

TEST_F(VLKKeychainCertificatesTest,
       CertificatesAreAddedFromDERAndPEMAndFoundBySubjectSerialAndName) {
  auto a = makeCertificate({{"CN", "Cache One"}, {"O", "Orvane Plc"}}, 4660);
  auto b = makeCertificate({{"CN", "Cache Two"}}, 17);
  Error error("", 0);
  ASSERT_TRUE(keychain_.addToKeychainDERCertificate(a.certificate->der(), &error));
  // Adding the same certificate again succeeds but stores nothing new: the count below is 2, not
  // 3.
  ASSERT_TRUE(keychain_.addToKeychainDERCertificate(a.certificate->der(), &error));
  ASSERT_TRUE(keychain_.addToKeychainPEMCertificate(b.pem(), &error));
  EXPECT_FALSE(keychain_.addToKeychainDERCertificate({1, 2, 3}, &error));
  EXPECT_EQ(error.code(), VLKKeychainErrorCertificateCreation);
  EXPECT_EQ(error.localizedDescription(), "Failed to create certificate.");

  // After closing, the next call has to open the keychain again, so the count reflects what was
  // really stored.
  keychain_.closeKeychain();
  auto all = keychain_.getAllCertificates(&error);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  const VLKKeychain::Dictionary info =
      VLKCertificateInfo::subjectInfoFromCertificate(a.certificate);
  // The entries are the common name, the organisation and the serial number, the last as decimal
  // text.
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info.find("2.16.840.1.113741.2.1.1.1.3")->stringValue(), "4660");
  EXPECT_EQ(info.find("2.5.4.10")->stringValue(), "Orvane Plc");
  auto found = keychain_.findCertificateWithSubjectInfo(info, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->der(), a.certificate->der());
  EXPECT_TRUE(keychain_.findCertificateWithSubjectInfoAndSerialNumber(info, "4660", &error));
  // The explicit serial number must match as well; 4661 differs from the stored 4660 by one and
  // finds nothing.
  EXPECT_FALSE(keychain_.findCertificateWithSubjectInfoAndSerialNumber(info, "4661", &error));

  // Without the serial-number entry nothing with a serial number matches.
  VLKKeychain::Dictionary noSerial = info;
  noSerial.remove("2.16.840.1.113741.2.1.1.1.3");
  EXPECT_FALSE(keychain_.findCertificatesWithSubjectInfo(noSerial, &error));
  // An empty dictionary matches nothing; it does not stand for all certificates.
  EXPECT_FALSE(keychain_.findCertificatesWithSubjectInfo({}, &error));

  // An entry without a match is skipped and does not fail the call, so three queries give two
  // results. They follow the order of the queries: b comes first although a was added first.
  auto several = keychain_.findCertificatesWithSubjectsInfo(
      {VLKCertificateInfo::subjectInfoFromCertificate(b.certificate), noSerial, info}, &error);
  ASSERT_TRUE(several);
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ((*several)[0]->der(), b.certificate->der());
  Error notFound("", 0);
  // The call fails when none of its entries finds a certificate.
  EXPECT_FALSE(keychain_.findCertificatesWithSubjectsInfo({noSerial}, &notFound));
  EXPECT_EQ(notFound.code(), VLKKeychainErrorCertificateNotFound);

  auto byName = keychain_.findCertificatesWithSubjectNameMatching("Cache Two", nullptr);
  ASSERT_TRUE(byName);
  ASSERT_EQ(byName->size(), 1u);
  // This search returns the DER bytes themselves, not certificate objects.
  EXPECT_EQ(byName->front(), b.certificate->der());
  // The whole name has to match: "Cache" is only the beginning of both stored names.
  EXPECT_FALSE(keychain_.findCertificatesWithSubjectNameMatching("Cache", nullptr));
  EXPECT_TRUE(keychain_.deleteCertificateBySubjectNameMatching("Cache Two", nullptr));
  EXPECT_FALSE(keychain_.findCertificatesWithSubjectNameMatching("Cache Two", nullptr));
}

TEST_F(VLKKeychainCertificatesTest, SubjectsWithTwoCommonNamesMatchOnlyInTheirOrder) {
  auto made = makeCertificate({{"CN", "first"}, {"CN", "second"}}, 9);
  ASSERT_TRUE(keychain_.addToKeychainCertificate(made.certificate, nullptr));
  VLKKeychain::Dictionary info = VLKCertificateInfo::subjectInfoFromCertificate(made.certificate);
  // Two values of one attribute are kept as an array in certificate order.
  ASSERT_EQ(info.find("2.5.4.3")->count(), 2u);
  EXPECT_TRUE(keychain_.findCertificateWithSubjectInfo(info, nullptr));
  // The same two names in reverse order no longer match, because the arrays are compared by
  // position.
  info.set("2.5.4.3", Value::Array{Value("second"), Value("first")});
  EXPECT_FALSE(keychain_.findCertificateWithSubjectInfo(info, nullptr));
}

TEST_F(VLKKeychainCertificatesTest, DeletingBySubjectInformation) {
  // Both certificates have the same subject, so only the serial number tells them apart.
  auto a = makeCertificate({{"CN", "Gone"}}, 1);
  auto b = makeCertificate({{"CN", "Gone"}}, 2);
  ASSERT_TRUE(keychain_.addToKeychainCertificate(a.certificate, nullptr));
  ASSERT_TRUE(keychain_.addToKeychainCertificate(b.certificate, nullptr));
  const auto infoA = VLKCertificateInfo::subjectInfoFromCertificate(a.certificate);

  Error error("", 0);
  // Deleting a certificate that was never added counts as success, since it is absent afterwards
  // either way.
  EXPECT_TRUE(keychain_.deleteCertificateWithSubjectInfo(
      VLKCertificateInfo::subjectInfoFromCertificate(
          makeCertificate({{"CN", "Never added"}}, 3).certificate),
      &error));
  // A blank serial number is refused even though infoA alone would identify the first certificate.
  EXPECT_FALSE(keychain_.deleteCertificateWithSubjectInfoAndSerialNumber(infoA, " ", &error));
  EXPECT_EQ(error.code(), VLKKeychainErrorCertificateRemove);
  EXPECT_EQ(error.localizedDescription(),
            "Failed to remove the certificate '{2.5.4.3 : [Gone], 2.16.840.1.113741.2.1.1.1.3 : "
            "1}' with serial "
            "number ' ' from the Orvane keychain");
  // An empty dictionary is refused, so it cannot be used to delete everything.
  EXPECT_FALSE(keychain_.deleteCertificateWithSubjectInfo({}, &error));
  EXPECT_EQ(error.code(), VLKKeychainErrorCertificateRemove);

  // Only serial number 1 goes; the certificate with the same name and serial number 2 must remain.
  EXPECT_TRUE(keychain_.deleteCertificateWithSubjectInfoAndSerialNumber(infoA, "1", &error));
  auto left = keychain_.getAllCertificates(nullptr);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front(), b.certificate->der());
  EXPECT_TRUE(keychain_.deleteCertificateWithSubjectInfo(
      VLKCertificateInfo::subjectInfoFromCertificate(b.certificate), &error));
  Error empty("", 0);
  // An empty keychain is reported as errSecItemNotFound, not as an empty list.
  EXPECT_FALSE(keychain_.getAllCertificates(&empty));
  EXPECT_EQ(empty.code(), kc::errSecItemNotFound);
}

TEST_F(VLKKeychainCertificatesTest, IdentitiesNeedThePrivateKeyInTheKeychain) {
  auto made = makeCertificate({{"CN", "Identity"}}, 5);
  const auto info = VLKCertificateInfo::subjectInfoFromCertificate(made.certificate);
  Error error("", 0);
  // Three states are tried in turn: no certificate, a certificate without its private key, and
  // both. The error code changes from not found to identity creation as soon as the certificate is
  // present.
  EXPECT_FALSE(keychain_.identityCreateWithCertificate(info, &error));
  EXPECT_EQ(error.code(), VLKKeychainErrorCertificateNotFound);

  ASSERT_TRUE(keychain_.addToKeychainCertificate(made.certificate, nullptr));
  EXPECT_FALSE(keychain_.identityCreateWithCertificate(info, &error));
  EXPECT_EQ(error.code(), VLKKeychainErrorIdentityCreation);

  // The key's tag has nothing in common with the certificate's subject, so the pairing rests on
  // the key itself.
  ASSERT_TRUE(keychain_.addToKeychainKey(made.privateKey, "identity-key", nullptr));
  auto identities = keychain_.identityCreateWithCertificate(info, &error);
  ASSERT_TRUE(identities);
  ASSERT_EQ(identities->size(), 1u);
  EXPECT_EQ((*identities)[0]->privateKey->der(), made.privateKey->der());
}

TEST_F(VLKKeychainCertificatesTest, CertificateFieldsAsTextsAndDictionaries) {
  auto issuer = makeCertificate({{"CN", "Root"}, {"O", "First"}, {"O", "Second"}}, 1);
  auto leaf = makeCertificate({{"CN", "Leaf"}}, 2, &issuer);
  auto signature = VLKCertificateInfo::signatureStringFromCertRef(leaf.certificate);
  ASSERT_TRUE(signature);
  // A byte becomes two hex digits, with a space between neighbours: n bytes give 2n + (n - 1) = 3n
  // - 1 characters, so 256 bytes would give 767.
  EXPECT_EQ(signature->size(), 3 * leaf.certificate->signature().size() - 1);
  EXPECT_EQ(signature->find_first_not_of("0123456789ABCDEF "), std::string::npos);
  EXPECT_NE(signature->back(), ' ');

  const auto issuerInfo = VLKCertificateInfo::issuerInfoFromCertificate(leaf.certificate);
  EXPECT_EQ(issuerInfo.find("2.5.4.3")->stringValue(), "Root");
  // The issuer has two organisations, First and Second; read as a single text, the entry gives the
  // last.
  EXPECT_EQ(issuerInfo.find("2.5.4.10")->stringValue(), "Second");
  EXPECT_EQ(VLKCertificateInfo::serialNumberFromCertificate(leaf.certificate), "2");

  const auto validity = VLKCertificateInfo::validityInfoFromCertificate(leaf.certificate);
  auto notBefore = validity.find(VLKCertificateInfo::kNotBeforeKey)->asDate();
  auto notAfter = validity.find(VLKCertificateInfo::kNotAfterKey)->asDate();
  ASSERT_TRUE(notBefore && notAfter);
  // The factory's certificates run for 30 days, which is 2592000 seconds.
  EXPECT_EQ(notAfter->timeIntervalSinceDate(*notBefore), 86400.0 * 30);
  // Fractions of a second are cut off and not rounded up: 100.75 becomes 100.
  EXPECT_EQ(VLKCertificateInfo::dateWithAbsoluteTime(100.75).timeIntervalSinceReferenceDate(),
            100.0);

  auto pem = VLKKeychain::getPublicKeyDataFromCertificate(leaf.certificate, nullptr);
  ASSERT_TRUE(pem);
  EXPECT_EQ(std::string(pem->begin(), pem->end()), leaf.privateKey->publicKeyPEM());
  Error untouched("untouched", 1);
  // A null certificate gives an empty result and leaves the caller's Error as it was.
  EXPECT_FALSE(VLKKeychain::getPublicKeyDataFromCertificate(nullptr, &untouched));
  EXPECT_EQ(untouched.domain(), "untouched");
}

}  // namespace
