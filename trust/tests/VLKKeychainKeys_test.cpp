/*
 * Tests key pairs and tagged private keys in the keychain, from certificate signing requests to
 * deletion. Creating a request also generates an RSA key pair and stores it under the given label,
 * and later calls find or delete the pair by that label. The results are checked from outside the
 * class as well: openssl examines the finished request, and openDirectly reads the stored items
 * and their attributes. Refused arguments must fail before the keychain file comes into being.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/keychain/testing/CertificateFactory.h"
#include "trust/KeychainErrors.h"
#include "trust/VLKCertificateInfo.h"
#include "trust/testing/KeychainFixture.h"

namespace kc = platform::keychain;
using platform::foundation::Error;

namespace {

class VLKKeychainKeysTest : public keychain_testing::PrivateKeychainTest {
 protected:
  std::size_t publicKeysLabelled(const std::string& label) {
    kc::Data bytes(label.begin(), label.end());
    // The search value ends in a zero byte to match the form in which the label of a generated key
    // is stored. A failed search leaves the list empty and so counts as 0.
    bytes.push_back(0);
    std::vector<kc::Item> found;
    openDirectly()->findItems({kc::ItemClass::PublicKey, {{kc::attr::label, bytes}}}, &found);
    return found.size();
  }

  // Runs openssl on a file in the temporary root; its exit status and output.
  std::pair<int, std::string> openssl(const std::string& args) {
    const std::string out = tempRoot().path("/openssl.out");
    // The quotes keep a path with spaces in one piece, and 2>&1 puts openssl's error text into the
    // returned output.
    const int status = std::system(("openssl " + args + " > '" + out + "' 2>&1").c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // The status is -1 when the shell did not exit normally, for instance after a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }
};

TEST_F(VLKKeychainKeysTest, CertificateRequestIsAValidPKCS10WithTheProductsSubject) {
  Error error("", 0);
  auto pem = keychain_.csrInPEMFormatWithKeyLabel("com.orvane.tovel.key.ABC", &error);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(capture_.contains("Successfully created certificate signing request"));
  ASSERT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  const std::string footer = "\n-----END CERTIFICATE REQUEST-----\n";
  // The header matched above has 36 characters and the footer 35, so this subtraction cannot wrap
  // around.
  ASSERT_EQ(pem->substr(pem->size() - footer.size()), footer);
  EXPECT_EQ(pem->find('\r'), std::string::npos);
  std::istringstream lines(*pem);
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----", 0) != 0) body.push_back(line);
  }
  // The last line may be shorter than 64. Writing i + 1 < size() instead of subtracting from
  // size() also works for an empty body.
  for (std::size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);

  tempRoot().writeFile("/request.pem", *pem);
  // -verify checks the request's signature with the public key inside it. The common name is the
  // label without "key.": com.orvane.tovel.key.ABC gives com.orvane.tovel.ABC.
  auto [status, output] = openssl("req -verify -noout -subject -nameopt RFC2253 -in '" +
                                  tempRoot().path("/request.pem").string() + "'");
  EXPECT_EQ(status, 0) << output;
  // RFC 2253 lists the attributes last first.
  EXPECT_NE(output.find("subject=OU=TOVEL,C=UK,O=Orvane Plc,CN=com.orvane.tovel.ABC"),
            std::string::npos)
      << output;

  // The DER form of a second request is another request of another key pair under the label.
  auto der =
      keychain_.createCertificateSigningRequestWithKeyLabel("com.orvane.tovel.key.ABC", &error);
  ASSERT_TRUE(der);
  // A label is not unique: a second request adds another pair and does not replace the first.
  EXPECT_EQ(publicKeysLabelled("com.orvane.tovel.key.ABC"), 2u);
}

TEST_F(VLKKeychainKeysTest, AShortLabelIsRefusedBeforeAnyKeyIsMade) {
  Error error("", 0);
  // This label has 17 characters and the required prefix 21.
  EXPECT_FALSE(keychain_.createCertificateSigningRequestWithKeyLabel("com.orvane.tovel.", &error));
  EXPECT_EQ(error.code(), kc::errSecParam);
  EXPECT_NE(error.localizedDescription().find("shorter than 'com.orvane.tovel.key.'"),
            std::string::npos);
  // The missing file shows that the label was refused before the keychain was opened, as opening
  // would have created it.
  EXPECT_FALSE(std::filesystem::exists(keychainPath()));
  // Exactly the prefix is long enough: the common name is then the bare prefix.
  EXPECT_TRUE(
      keychain_.createCertificateSigningRequestWithKeyLabel("com.orvane.tovel.key.", &error));
}

TEST_F(VLKKeychainKeysTest, AGeneratedPairFormsAnIdentityAndIsDeletedByLabel) {
  const std::string label = "com.orvane.tovel.key.host";
  Error error("", 0);
  ASSERT_TRUE(keychain_.createCertificateSigningRequestWithKeyLabel(label, &error));
  // The public key comes back as DER and can be parsed without the keychain.
  auto publicKeyData = keychain_.getPublicKeyDataForKeyLabel(label, &error);
  ASSERT_TRUE(publicKeyData);
  auto publicKey = kc::Key::fromDER(kc::KeyClass::Public, *publicKeyData);
  ASSERT_TRUE(publicKey);
  EXPECT_EQ(publicKey->bitSize(), 2048);

  // A certificate issued for the key pairs with the private key through the key digest.
  auto issuer = kc::testing::makeCertificate({{"CN", "Issuing CA"}}, 1);
  // Passing publicKey makes the new certificate carry the key whose private half the keychain
  // already holds.
  auto issued =
      kc::testing::makeCertificate({{"CN", "com.orvane.tovel.host"}}, 77, &issuer, publicKey);
  ASSERT_TRUE(keychain_.addToKeychainCertificate(issued.certificate, nullptr));
  auto identities = keychain_.identityCreateWithCertificate(
      VLKCertificateInfo::subjectInfoFromCertificate(issued.certificate), &error);
  ASSERT_TRUE(identities);
  EXPECT_EQ((*identities)[0]->privateKey->publicKey()->der(), publicKey->der());

  // Each record carries the usages and attributes of its half of the pair.
  const std::vector<std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>>> expected{
      {kc::attr::canEncrypt, {1, 0}}, {kc::attr::canVerify, {1, 0}},
      {kc::attr::canWrap, {1, 0}},    {kc::attr::canDecrypt, {0, 1}},
      {kc::attr::canSign, {0, 1}},    {kc::attr::canUnwrap, {0, 1}},
      {kc::attr::permanent, {1, 1}},  {kc::attr::extractable, {1, 1}},
      {kc::attr::sensitive, {0, 1}}};
  std::vector<kc::Item> publicItems, privateItems;
  // A query without attributes returns all items of its class, so the counts below also show that
  // exactly one pair was made.
  ASSERT_EQ(openDirectly()->findItems({kc::ItemClass::PublicKey}, &publicItems), kc::errSecSuccess);
  ASSERT_EQ(openDirectly()->findItems({kc::ItemClass::PrivateKey}, &privateItems),
            kc::errSecSuccess);
  ASSERT_EQ(publicItems.size(), 1u);
  ASSERT_EQ(privateItems.size(), 1u);
  // In each entry the first number belongs to the public key and the second to the private key:
  // canSign {0, 1} means that only the private half signs.
  for (const auto& [tag, values] : expected) {
    EXPECT_EQ(publicItems[0].uint32(tag), values.first) << tag;
    EXPECT_EQ(privateItems[0].uint32(tag), values.second) << tag;
  }

  // One call removes both halves: the public key is looked up by label and the private key by its
  // class.
  EXPECT_TRUE(keychain_.deleteKeyPairWithKeyLabel(label, &error));
  Error gone("", 0);
  EXPECT_FALSE(keychain_.getPublicKeyDataForKeyLabel(label, &gone));
  EXPECT_EQ(gone.code(), kc::errSecItemNotFound);
  std::vector<kc::Item> privateKeys;
  // An empty search is reported as errSecItemNotFound, not as success with no items.
  EXPECT_EQ(openDirectly()->findItems({kc::ItemClass::PrivateKey}, &privateKeys),
            kc::errSecItemNotFound);
}

TEST_F(VLKKeychainKeysTest, TaggedKeysAreStoredFoundAndDeleted) {
  std::shared_ptr<kc::Key> key;
  ASSERT_EQ(kc::Key::generate(kc::KeyType::RSA, 2048, &key), kc::errSecSuccess);
  Error error("", 0);
  ASSERT_TRUE(keychain_.addToKeychainKey(key, "com.orvane.tag", &error));
  EXPECT_TRUE(capture_.contains("Successfully added key 'com.orvane.tag'"));
  // A tag can be used only once; adding the same key again is an error, whereas repeated requests
  // under one label are accepted.
  EXPECT_FALSE(keychain_.addToKeychainKey(key, "com.orvane.tag", &error));
  EXPECT_EQ(error.code(), kc::errSecDuplicateItem);

  auto found = keychain_.findKeyWithTag("com.orvane.tag", &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->der(), key->der());
  EXPECT_TRUE(keychain_.deleteKeyWithTag("com.orvane.tag", &error));
  Error missing("", 0);
  EXPECT_FALSE(keychain_.findKeyWithTag("com.orvane.tag", &missing));
  EXPECT_EQ(missing.code(), kc::errSecItemNotFound);
  // Deleting a key that is already gone fails and names the tag in its message.
  EXPECT_FALSE(keychain_.deleteKeyWithTag("com.orvane.tag", &missing));
  EXPECT_EQ(missing.localizedDescription(), "Failed to delete key com.orvane.tag");
}

TEST_F(VLKKeychainKeysTest, BlankTagsFailWithoutTouchingTheKeychain) {
  // A missing tag and one of white space only are treated alike.
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    Error error("", 0);
    EXPECT_FALSE(keychain_.findKeyWithTag(tag, &error));
    EXPECT_EQ(error.code(), VLKKeychainErrorBlankKeyTag);
    Error error2("", 0);
    EXPECT_FALSE(keychain_.deleteKeyWithTag(tag, &error2));
    EXPECT_EQ(error2.code(), VLKKeychainErrorBlankKeyTag);
  }
  // Both calls returned before opening the keychain, so no file was created.
  EXPECT_FALSE(std::filesystem::exists(keychainPath()));
}

}  // namespace
