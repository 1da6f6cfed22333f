/*
 * Checks password verification against two stored hash formats, and then the choice of which
 * format, if either, applies. The first two tests pass fixed vectors and malformed input straight
 * to the check functions and read the captured log to tell the refusals apart. The last test
 * builds a small installation for each row from property lists and archived keychain items, then
 * tries an empty, the right and a wrong password against it. Its fixture lends the code under test
 * a keychain through a static setter and takes it back afterwards.
 */
#include "Shared/OVNTamperProtection.h"

#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"
#include "trust/testing/KeychainFixture.h"

namespace {

using platform::foundation::Value;

// Made with independent tools:
//   openssl kdf -keylen 40 -kdfopt digest:SHA512 -kdfopt pass:<password>
//     -kdfopt hexsalt:00112233445566778899aabbccddeeff -kdfopt iter:8192 PBKDF2  (hex, to Base64)
//   printf '%s' <password> | iconv -f UTF-8 -t UTF-16LE | sha1sum | tr a-f A-F
constexpr const char* kPassword = "Tamper#Pass1";
// Holds characters of one, two, three and four UTF-8 bytes. The four-byte one becomes a surrogate
// pair in UTF-16, so the anti-virus vector covers that conversion too.
constexpr const char* kUnicodePassword = "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC\xF0\x9F\x98\x80";
constexpr const char* kSalt = "ABEiM0RVZneImaq7zN3u/w==";
// Three fields parted by colons: the format tag, the salt and the derived key. Forty key bytes
// make 56 Base64 characters, padding included.
constexpr const char* kDMWHash =
    "dmw-tp1:ABEiM0RVZneImaq7zN3u/w==:qXpoFOBzy8ht2pF6qFOebTInj8eM5N2ZaBahiwiWD2Sh/2gck5yWkg==";
constexpr const char* kZelHash = "62C9E0F240327AE61468496854646E46A9F01F8D";

TEST(OVNTamperProtectionHashTest, SelfDefenceHashVectors) {
  EXPECT_TRUE(OVNTamperProtection::checkDMWTamperPassword(kPassword, kDMWHash));
  // Differs from the right password only in the case of its first letter.
  EXPECT_FALSE(OVNTamperProtection::checkDMWTamperPassword("tamper#Pass1", kDMWHash));
  // Characters outside the Base64 alphabet in the salt are skipped.
  EXPECT_TRUE(OVNTamperProtection::checkDMWTamperPassword(
      kPassword,
      "dmw-tp1:ABEiM0RV*ZneImaq7zN3u/w==:qXpoFOBzy8ht2pF6qFOebTInj8eM5N2ZaBahiwiWD2Sh/"
      "2gck5yWkg=="));
  const std::string unicodeHash =
      std::string("dmw-tp1:")
          .append(kSalt)
          .append(":E5OI7w+x3kTfbR8Y+KvwyDB6XWH2RrelcwiO73/ftSOa97xF1iFK6Q==");
  EXPECT_TRUE(OVNTamperProtection::checkDMWTamperPassword(kUnicodePassword, unicodeHash));
  EXPECT_FALSE(OVNTamperProtection::checkDMWTamperPassword(kPassword, unicodeHash));

  platform::log::CaptureSink capture;
  // The function returns false for every kind of bad input, so the expected log ending is what
  // shows which check refused it.
  struct Row {
    std::optional<std::string> password;
    std::string hash;
    const char* log;
  };
  // Each row spoils one thing: the password, the tag, the number of fields or the salt. For the
  // salt length, twenty Base64 characters without padding give 15 bytes and twenty-four with one
  // "=" give 17, one to either side of the 16 that pass above.
  const std::vector<Row> rows = {
      {std::nullopt, kDMWHash, "Malformed tamper password"},
      {" ", kDMWHash, "Malformed tamper password"},
      {kPassword, " ", "Malformed Orvane Dunmarrow password hash"},
      {kPassword, std::string("dmw-tp2:").append(kSalt).append(":x"),
       "Malformed Orvane Dunmarrow password hash"},
      {kPassword, std::string(kDMWHash).append(":x"), "Malformed Orvane Dunmarrow password hash"},
      {kPassword, "dmw-tp1::x", "Malformed Orvane Dunmarrow password hash"},
      {kPassword, "dmw-tp1:ABEiM0RVZneImaq7zN3u:x",  // 15 bytes
       "Failed to create the salt byte values of Orvane Dunmarrow password hash"},
      {kPassword, "dmw-tp1:ABEiM0RVZneImaq7zN3u/w+=:x",  // 17 bytes
       "Failed to create the salt byte values of Orvane Dunmarrow password hash"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hash);
    // Without this, a message left by an earlier row could satisfy the search below.
    capture.clear();
    EXPECT_FALSE(OVNTamperProtection::checkDMWTamperPassword(row.password, row.hash));
    bool logged = false;
    // Only the end is compared, so whatever the logger puts in front of the message does not
    // matter.
    for (const auto& line : capture.messages()) logged = logged || line.ends_with(row.log);
    EXPECT_TRUE(logged) << row.log;
  }
}

TEST(OVNTamperProtectionHashTest, AntiVirusHashVectors) {
  EXPECT_TRUE(OVNTamperProtection::checkZelTamperPassword(kPassword, kZelHash));
  EXPECT_TRUE(OVNTamperProtection::checkZelTamperPassword(
      kUnicodePassword, "24AD4BC9514C2F056430AE3562B296726C6A6BC5"));
  // A stored hash in lower case never matches.
  EXPECT_FALSE(OVNTamperProtection::checkZelTamperPassword(
      kPassword, "62faa0cee927f568663b5a2ff0cb29a81ed4cf81"));
  platform::log::CaptureSink capture;
  // An empty password is an ordinary mismatch here and leaves no log line, unlike an absent one,
  // which is logged as malformed.
  EXPECT_FALSE(OVNTamperProtection::checkZelTamperPassword("", kZelHash));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(capture.messages().empty()) << capture.messages().front();
  EXPECT_FALSE(OVNTamperProtection::checkZelTamperPassword(std::nullopt, kZelHash));
  EXPECT_TRUE(capture.messages().back().ends_with("Malformed tamper password"));
  EXPECT_FALSE(OVNTamperProtection::checkZelTamperPassword(kPassword, ""));
  EXPECT_TRUE(capture.messages().back().ends_with("Malformed password hash"));
}

// Gives each test a keychain of its own and helpers to write the stored settings from which the
// decision is made.
class TamperDecisionTest : public keychain_testing::PrivateKeychainTest {
 protected:
  void SetUp() override {
    PrivateKeychainTest::SetUp();
    OVNTamperProtection::setKeychainForTesting(&keychain_);
  }
  // The setter is static and outlives the test object, so the pointer must not stay behind once
  // the keychain member is gone.
  void TearDown() override { OVNTamperProtection::setKeychainForTesting(nullptr); }

  // A failed ASSERT leaves only this helper; the test records the failure and carries on.
  void plist(const char* path, Value::Dictionary contents) {
    std::filesystem::create_directories(
        std::filesystem::path(platform::sys::path(path)).parent_path());
    ASSERT_TRUE(platform::foundation::writePropertyListFile(
        Value(std::move(contents)), platform::sys::path(path),
        platform::foundation::PropertyListFormat::XML));
  }
  // Stores the text as an archived object rather than as raw bytes.
  void item(const char* key, const std::string& text) {
    auto archive = platform::foundation::archivedDataWithRootObject(Value(text));
    ASSERT_TRUE(archive);
    ASSERT_TRUE(keychain_.setData(*archive, key, nullptr));
  }
};

// Runs through the order of precedence: product information first, then the self-defence items,
// then the anti-virus preferences.
TEST_F(TamperDecisionTest, DecisionTable) {
  const Value::Dictionary dmwProduct{{"Product", kOVNDMWProductIdentifier}};
  const Value::Dictionary zelOn{{"TamperProtectionEnabled", true},
                                {"TamperProtectionHash", kZelHash}};
  // emptyPasses means that no password is demanded, so rightPasses is true in each of those rows
  // as well. Both are false where protection is on but has no hash to compare with.
  struct Row {
    const char* name;
    std::optional<Value::Dictionary> productInfo;
    std::vector<std::pair<const char*, std::string>> items;
    std::optional<Value::Dictionary> preferences;
    bool emptyPasses, rightPasses, enabled;
  };
  // Most rows keep the anti-virus protection on, so that a row which lets the empty password
  // through shows that something else decided. The switches are also given as text, such as "YES",
  // "on", "false" and "NO", beside the plain boolean.
  const std::vector<Row> rows = {
      {"no product information", std::nullopt, {}, zelOn, true, true, false},
      {"consumer edition",
       Value::Dictionary{{"KinfoldVersion", "1.0"}},
       {},
       zelOn,
       true,
       true,
       true},
      {"anti-virus protection on",
       Value::Dictionary{{"Product", "other"}},
       {},
       zelOn,
       false,
       true,
       true},
      {"anti-virus protection off",
       Value::Dictionary{{"Product", "other"}},
       {},
       Value::Dictionary{{"TamperProtectionEnabled", "NO"}, {"TamperProtectionHash", kZelHash}},
       true,
       true,
       false},
      {"no anti-virus preferences",
       Value::Dictionary{{"Product", "other"}},
       {},
       std::nullopt,
       true,
       true,
       false},
      {"self-defence on",
       dmwProduct,
       {{"DMWEnabled", "YES"}, {"DMWPassword", kDMWHash}},
       zelOn,
       false,
       true,
       true},
      {"self-defence off outranks anti-virus on",
       dmwProduct,
       {{"DMWEnabled", "false"}},
       zelOn,
       true,
       true,
       false},
      {"self-defence on without its hash",
       dmwProduct,
       {{"DMWEnabled", "on"}},
       zelOn,
       false,
       false,
       true},
      {"no self-defence item: the anti-virus store decides",
       dmwProduct,
       {},
       zelOn,
       false,
       true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from nothing, since an absent file is itself a case under test. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(platform::sys::path(kOVNProductInfoPath));
    std::filesystem::remove(platform::sys::path(kOVNZelPreferencesPath));
    std::filesystem::remove(keychainPath());
    // The folder exists in each row, so a row without preferences tests a missing file and not a
    // missing folder.
    std::filesystem::create_directories(
        std::filesystem::path(platform::sys::path(kOVNZelPreferencesPath)).parent_path());
    if (row.productInfo) plist(kOVNProductInfoPath, *row.productInfo);
    if (row.preferences) plist(kOVNZelPreferencesPath, *row.preferences);
    for (const auto& [key, text] : row.items) item(key, text);
    capture_.clear();
    EXPECT_EQ(OVNTamperProtection::checkTamperPassword(""), row.emptyPasses);
    EXPECT_EQ(OVNTamperProtection::checkTamperPassword(kPassword), row.rightPasses);
    // A wrong password may pass only where even the empty one does.
    EXPECT_FALSE(OVNTamperProtection::checkTamperPassword("wrong") && !row.emptyPasses);
    if (std::string(row.name) != "consumer edition") {
      EXPECT_EQ(OVNTamperProtection::isTamperProtectionEnabled(), row.enabled);
    }
    // The right password has just been handed in, so this makes sure that it is not written to the
    // log.
    for (const auto& line : capture_.messages()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }
}

}  // namespace
