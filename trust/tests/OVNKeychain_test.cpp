/*
 * Runs OVNKeychain against keychain files under a temporary root: picking a keychain by location,
 * putting a file in place of the system one, and storing, finding and removing certificates, trust
 * settings and keys. Redirect mode is state of the class, shared by the whole process, so the
 * fixture resets it on both sides of each test. Many tests switch it on so that location 2, the
 * system keychain, leads to a file they own. Failures are checked through both the return value
 * and the Error object, since some calls fail without filling it.
 */
#include "trust/OVNKeychain.h"

#include <filesystem>

#include "platform/keychain/testing/CertificateFactory.h"
#include "platform/testing/TempRootTest.h"
#include "trust/KeychainErrors.h"
#include "trust/VLKCertificateInfo.h"

namespace kc = platform::keychain;
using kc::testing::makeCertificate;
using platform::foundation::Error;

namespace {

class OVNKeychainTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    kc::Keychain::setKeyDerivationRounds(1000);
    OVNKeychain::resetRedirectSystemModeForTesting();
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An empty
    // optional remembers that HOME was not set, so TearDown removes it again instead of leaving it
    // blank.
    home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", "/Users/tester", 1);
    // Only the path is prepared; the tests that use it create the file.
    custom_ = tempRoot().path("/Keychains/custom.keychain").string();
  }
  void TearDown() override {
    OVNKeychain::resetRedirectSystemModeForTesting();
    if (home_)
      ::setenv("HOME", home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::optional<std::string> home_;
  std::string custom_;
};

TEST_F(OVNKeychainTest, RedirectModePutsAFileInPlaceOfTheSystemKeychain) {
  Error error("", 0);
  // Without redirect mode the lookup goes to the system's default keychain, and the temporary root
  // has none.
  EXPECT_FALSE(OVNKeychain::getKeychain(OVNKeychain::kSystemKeychain, &error));
  EXPECT_EQ(error.localizedDescription(), "SecKeychainCopyDomainDefault system failed");
  EXPECT_EQ(error.code(), kc::errSecNoSuchKeychain);

  // Defaults, then a parent folder that does not exist: the user's folder is put in front.
  EXPECT_EQ(OVNKeychain::getRedirectSystemKeychainFilePath(),
            tempRoot().path("/Downloads/TestKeychain.keychain"));
  EXPECT_EQ(OVNKeychain::getRedirectSystemKeychainPassword(), "lamp840");
  OVNKeychain::setRedirectSystemMode("/nowhere/Test.keychain", "pw");
  // Joined as strings because the path operator / would drop the left side when the right side is
  // absolute.
  const std::string expected = tempRoot().path("/Users/tester").string() + "/nowhere/Test.keychain";
  EXPECT_EQ(OVNKeychain::getRedirectSystemKeychainFilePath(), expected);
  // Asking for the system keychain creates the redirect file when it is missing, as the exists
  // check below confirms.
  auto keychain = OVNKeychain::getKeychain(OVNKeychain::kSystemKeychain, &error);
  ASSERT_TRUE(keychain);
  EXPECT_EQ(keychain->path(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected));
  kc::Keychain::open(expected, &keychain);
  // Locked first so that the unlock really tests the password given to setRedirectSystemMode.
  keychain->lock();
  EXPECT_EQ(keychain->unlock("pw"), kc::errSecSuccess);

  // In redirect mode trust settings are left alone, without an error.
  Error untouched("untouched", 1);
  // The result is false although nothing is reported, so in this mode a caller cannot take an
  // unchanged error for success.
  EXPECT_FALSE(OVNKeychain::setCertificateTrust(makeCertificate({{"CN", "x"}}, 1).certificate, true,
                                                &untouched));
  EXPECT_EQ(untouched.domain(), "untouched");
}

TEST_F(OVNKeychainTest, RedirectDefaultsAreSettings) {
  tempRoot().writeFile(
      "/Library/Preferences/com.orvane.keychain.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>RedirectSystemKeychainPath</key><string>/Tests/Other.keychain</string>"
      "<key>RedirectSystemKeychainPassword</key><string>changed</string></dict></plist>\n");
  EXPECT_EQ(OVNKeychain::getRedirectSystemKeychainFilePath(),
            tempRoot().path("/Tests/Other.keychain"));
  EXPECT_EQ(OVNKeychain::getRedirectSystemKeychainPassword(), "changed");
}

TEST_F(OVNKeychainTest, LocationsAndCustomKeychainFiles) {
  Error error("", 0);
  // A custom keychain needs a path and a password, and this call can pass neither, so the location
  // is refused as an invalid argument.
  EXPECT_FALSE(OVNKeychain::getKeychain(OVNKeychain::kCustomKeychain, &error));
  EXPECT_EQ(error.code(), OVNKeychainErrorInvalidArgument);
  Error untouched("untouched", 1);
  // An unknown location, a blank path and an empty password are turned down without writing the
  // error. The preset domain would show a write, and callers have to go by the return value.
  EXPECT_FALSE(OVNKeychain::getKeychain(7, &untouched));
  EXPECT_FALSE(OVNKeychain::isKeychainAccessible(" ", "pw", &untouched));
  EXPECT_FALSE(OVNKeychain::isKeychainAccessible(custom_, "", &untouched));
  EXPECT_EQ(untouched.domain(), "untouched");

  EXPECT_FALSE(OVNKeychain::getKeychain(OVNKeychain::kUserKeychain, &error));
  EXPECT_EQ(error.localizedDescription(), "SecKeychainCopyDomainDefault user failed:");

  ASSERT_TRUE(OVNKeychain::createKeychain(custom_, "pw", &error));
  // An existing file opens, and only with its password.
  EXPECT_TRUE(OVNKeychain::getCustomKeychain(custom_, "pw", &error));
  auto handle = OVNKeychain::getCustomKeychain(custom_, "pw", &error);
  // Locked so that the wrong password is tried on a closed keychain.
  handle->lock();
  EXPECT_FALSE(OVNKeychain::getCustomKeychain(custom_, "wrong", &error));
  EXPECT_EQ(error.code(), kc::errSecAuthFailed);
  EXPECT_TRUE(OVNKeychain::deleteCustomKeychain(custom_, "pw", &error));
  EXPECT_FALSE(std::filesystem::exists(custom_));
}

TEST_F(OVNKeychainTest, CertificatesInACustomKeychain) {
  // Both certificates have the same subject and differ only in serial number, which the deletions
  // below depend on.
  auto a = makeCertificate({{"CN", "Custom Root"}}, 11);
  auto b = makeCertificate({{"CN", "Custom Root"}}, 12);
  Error error("", 0);
  ASSERT_TRUE(
      OVNKeychain::addToCustomKeychainDERCertificate(custom_, "pw", a.certificate->der(), &error));
  // Adding the same certificate again succeeds but stores nothing new: after a, a and b the count
  // is 2.
  ASSERT_TRUE(
      OVNKeychain::addToCustomKeychainDERCertificate(custom_, "pw", a.certificate->der(), &error));
  ASSERT_TRUE(
      OVNKeychain::addToCustomKeychainDERCertificate(custom_, "pw", b.certificate->der(), &error));
  EXPECT_FALSE(OVNKeychain::addToCustomKeychainDERCertificate(custom_, "pw", {0x30, 0x00}, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to create certificate.");
  EXPECT_EQ(OVNKeychain::getAllCertificatesFromCustomKeychain(custom_, "pw", &error)->size(), 2u);

  auto keychain = OVNKeychain::getCustomKeychain(custom_, "pw", &error);
  const auto info = VLKCertificateInfo::subjectInfoFromCertificate(a.certificate);
  // An empty serial number does not act as a wildcard. Otherwise this call could remove both
  // certificates, since they share the subject.
  EXPECT_FALSE(
      OVNKeychain::deleteCertificateWithSubjectInfoAndSerialNumber(keychain, info, "", &error));
  EXPECT_EQ(error.code(), OVNKeychainErrorCertificateRemove);
  EXPECT_EQ(OVNKeychain::getAllCertificatesFromCustomKeychain(custom_, "pw", &error)->size(), 2u);
  // The serial number is decimal text, so "11" picks out the first certificate and leaves the one
  // with 12.
  EXPECT_TRUE(
      OVNKeychain::deleteCertificateWithSubjectInfoAndSerialNumber(keychain, info, "11", &error));
  auto left = OVNKeychain::getAllCertificatesFromCustomKeychain(custom_, "pw", &error);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front(), b.certificate->der());
}

TEST_F(OVNKeychainTest, CertificatesAndTrustThroughTheSystemLocation) {
  OVNKeychain::setRedirectSystemMode(custom_, "pw");
  auto root = makeCertificate({{"CN", "Trusted Root"}}, 1);
  Error error("", 0);
  auto added = OVNKeychain::addToKeychainDERCertificate(OVNKeychain::kSystemKeychain,
                                                        root.certificate->der(), &error);
  ASSERT_TRUE(added);
  EXPECT_EQ(OVNKeychain::getCertificateDataBySubjectNameMatching(2, "Trusted Root", &error),
            root.certificate->der());
  // The name has to match in full; a leading part of it, such as "Trusted", finds nothing.
  EXPECT_FALSE(OVNKeychain::getCertificateDataBySubjectNameMatching(2, "Trusted", &error));
  EXPECT_EQ(error.code(), kc::errSecItemNotFound);

  // The two failures have different messages: here the certificate is found but has no trust
  // settings, while for "Nobody" there is no certificate to ask about.
  EXPECT_FALSE(OVNKeychain::isRootCATrusted(2, "Trusted Root", &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to get certificate trust.");
  EXPECT_FALSE(OVNKeychain::isRootCATrusted(2, "Nobody", &error));
  EXPECT_EQ(error.localizedDescription(), "SecCertificateRef is NULL.");
}

TEST_F(OVNKeychainTest, TrustSettingsOfTheAdministratorDomain) {
  auto root = makeCertificate({{"CN", "Trusted Root"}}, 1);
  Error error("", 0);
  ASSERT_TRUE(OVNKeychain::addToCustomKeychainDERCertificate(custom_, "pw", root.certificate->der(),
                                                             &error));
  EXPECT_FALSE(OVNKeychain::setCertificateTrust(nullptr, true, &error));
  EXPECT_EQ(error.localizedDescription(), "SecCertificateRef is NULL");
  // Trust has to be set before redirect mode goes on, because that mode makes this call do
  // nothing. The redirect afterwards lets the lookup at location 2 find the certificate in the
  // custom file.
  ASSERT_TRUE(OVNKeychain::setCertificateTrust(root.certificate, true, &error));
  OVNKeychain::setRedirectSystemMode(custom_, "pw");
  auto settings = OVNKeychain::isRootCATrusted(2, "Trusted Root", &error);
  ASSERT_TRUE(settings);
  // Trusted is reported as a list that is present but empty, so test whether there is a list, not
  // whether it has entries.
  EXPECT_TRUE(settings->empty());
  // Back to normal mode, or the removal below would be skipped like any other trust change.
  OVNKeychain::resetRedirectSystemModeForTesting();
  ASSERT_TRUE(OVNKeychain::setCertificateTrust(root.certificate, false, &error));
  // The first removal took the settings away, so a second one is an error and not a silent
  // success.
  EXPECT_FALSE(OVNKeychain::setCertificateTrust(root.certificate, false, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to remove certificate trust.");
}

TEST_F(OVNKeychainTest, KeysAreMadeFoundDeletedAndExported) {
  struct Size {
    bool isRSA;
    int asked;
    int made;
  };
  // An unsupported or missing size falls back to a default: without RSA, 1024 and 0 both become
  // 256 while 384 is kept, and RSA with 0 becomes 2048.
  for (const Size& s :
       {Size{false, 1024, 256}, Size{false, 0, 256}, Size{false, 384, 384}, Size{true, 0, 2048}}) {
    auto key = OVNKeychain::createKey("tag", s.isRSA, s.asked, 0, "label", nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bitSize(), s.made);
  }
  Error error("", 0);
  // An empty tag is refused, whereas the call further down that passes no tag at all gets a key.
  EXPECT_FALSE(OVNKeychain::createKey("", true, 0, 2, "label", &error));
  EXPECT_EQ(error.localizedDescription(), "Key tag should not be empty or nil ");

  EXPECT_FALSE(OVNKeychain::exportKey(nullptr, &error));
  EXPECT_EQ(error.code(), OVNKeychainErrorNullKey);
  auto key = OVNKeychain::createKey(std::nullopt, false, 0, 0, std::nullopt, nullptr);
  auto exported = OVNKeychain::exportKey(key->publicKey(), &error);
  ASSERT_TRUE(exported);
  // The exported bytes are read back as a public key and compared in DER form, which shows that
  // the export can be imported again.
  EXPECT_EQ(kc::Key::fromDER(kc::KeyClass::Public, *exported)->der(), key->publicKey()->der());

  OVNKeychain::setRedirectSystemMode(custom_, "pw");
  auto keychain = OVNKeychain::getKeychain(2, &error);
  kc::Item item = key->toItem();
  // The key was made without a tag, so the one that getKey and deleteKey search by is put on the
  // item by hand.
  item.attributes[kc::attr::applicationTag] = kc::toData("stored");
  ASSERT_EQ(keychain->addItem(item), kc::errSecSuccess);
  auto found = OVNKeychain::getKey("stored", 2, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->der(), key->der());
  EXPECT_TRUE(OVNKeychain::deleteKey("stored", 2, &error));
  EXPECT_FALSE(OVNKeychain::getKey("stored", 2, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to retrieve key stored");
  EXPECT_FALSE(OVNKeychain::deleteKey("stored", 2, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to delete key stored");
}

}  // namespace
