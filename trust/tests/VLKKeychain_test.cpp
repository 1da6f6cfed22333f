/*
 * Tests the file, the passwords, the data items and the service items of VLKKeychain, and
 * QLMKeychain as a second keychain beside it. An operation opens the keychain when needed and
 * creates the file if it is absent, so a test can begin with an empty temporary root. The password
 * is derived from the machine's serial number and from constants in the settings, and both can be
 * changed through files under that root. Where the stored form matters, the tests read the items
 * with openDirectly and so bypass the class.
 */
#include "trust/VLKKeychain.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "trust/KeychainErrors.h"
#include "trust/KeychainSettings.h"
#include "trust/QLMKeychain.h"
#include "trust/ZelKeychainPasswordGenerator.h"
#include "trust/testing/KeychainFixture.h"

namespace kc = platform::keychain;
using keychain_testing::sha256Hex;
using platform::foundation::Error;

namespace {

class VLKKeychainTest : public keychain_testing::PrivateKeychainTest {};

// Takes the characters as they are, without a terminating zero.
kc::Data bytes(const std::string& s) { return kc::Data(s.begin(), s.end()); }

TEST_F(VLKKeychainTest, FirstOperationCreatesTheFileAndADeletedFileIsMadeAgain) {
  ASSERT_FALSE(std::filesystem::exists(keychainPath()));
  Error error("", 0);
  ASSERT_TRUE(keychain_.setData(bytes("1"), "DMWEnabled", &error));
  struct stat st {};
  ASSERT_EQ(::stat(keychainPath().c_str(), &st), 0);
  // The mask leaves the permission bits: only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(keychain_.dataForKey("DMWEnabled", &error), bytes("1"));
  EXPECT_TRUE(
      capture_.contains("Successfully set the data for key 'DMWEnabled' to the Orvane keychain"));

  // The file is removed while the keychain object is still in use. The next read has to notice
  // this and create a new, empty file, so the key is missing but the file exists again.
  std::filesystem::remove(keychainPath());
  EXPECT_EQ(keychain_.dataForKey("DMWEnabled", &error), std::nullopt);
  EXPECT_EQ(error.code(), VLKKeychainErrorGetData);
  EXPECT_TRUE(std::filesystem::exists(keychainPath()));
}

TEST_F(VLKKeychainTest, StoringUnderAKeyTwiceReplacesOnlyTheData) {
  ASSERT_TRUE(keychain_.setData(bytes("first"), "DMWPassword", nullptr));
  ASSERT_TRUE(keychain_.setData(bytes("second"), "DMWPassword", nullptr));
  std::vector<kc::Item> items;
  // The query names no key, so a second item left by the second store would show up in the count.
  ASSERT_EQ(openDirectly()->findItems({kc::ItemClass::GenericPassword}, &items), kc::errSecSuccess);
  ASSERT_EQ(items.size(), 1u);
  const kc::Item& item = items[0];
  EXPECT_EQ(kc::toString(item.data), "second");
  EXPECT_EQ(item.text(kc::attr::label), "DMWPassword");
  EXPECT_EQ(item.text(kc::attr::service), "DMWPassword");
  EXPECT_EQ(item.text(kc::attr::type), "note");
  EXPECT_EQ(item.text(kc::attr::description), "Orvane Configuration");
  // The attribute must be present with the value 0; a missing attribute would not compare equal.
  EXPECT_EQ(item.attribute(kc::attr::invisible), kc::uint32Data(0));
}

TEST_F(VLKKeychainTest, FailuresCarryTheirCodesAndNeverShowTheData) {
  struct Case {
    const char* name;
    // The calls return different types, so each is wrapped to give true on success and false on
    // failure.
    std::function<bool(Error*)> call;
    std::int64_t code;
    std::string message;
  };
  // One code covers two causes that only the message tells apart: a blank key is refused at once,
  // while an unknown key fails in the search. The data appears as '******' even if none was given,
  // and a missing key appears as '(null)'.
  const Case cases[] = {
      {"blank key", [&](Error* e) { return keychain_.setData(bytes("TopSecret"), " ", e); },
       VLKKeychainErrorSetData,
       "Failed to set the data '******' for key ' ' to the Orvane keychain"},
      {"no data", [&](Error* e) { return keychain_.setData(std::nullopt, "k", e); },
       VLKKeychainErrorSetData,
       "Failed to set the data '******' for key 'k' to the Orvane keychain"},
      {"read blank key", [&](Error* e) { return keychain_.dataForKey("", e).has_value(); },
       VLKKeychainErrorGetData, "Failed to find the data for key '' in the Orvane keychain"},
      {"read missing", [&](Error* e) { return keychain_.dataForKey("nope", e).has_value(); },
       VLKKeychainErrorGetData,
       "Failed to retrieve the data for the key 'nope' from the Orvane keychain"},
      {"remove blank", [&](Error* e) { return keychain_.removeKey(std::nullopt, e); },
       VLKKeychainErrorRemoveData,
       "Failed to remove the data for key '(null)' from the Orvane keychain"},
      {"remove missing", [&](Error* e) { return keychain_.removeKey("nope", e); },
       VLKKeychainErrorRemoveData, "Unable to remove item for key 'nope' from the Orvane keychain"},
  };
  for (const auto& c : cases) {
    // Adds the entry's name to failure messages, since the checks share the same lines for all
    // entries.
    SCOPED_TRACE(c.name);
    Error error("", 0);
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.domain(), VLKKeychainErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  // The log line adds the system's text and status to the message, which the Error leaves out.
  EXPECT_TRUE(
      capture_.contains("Failed to retrieve the data for the key 'nope' from the Orvane keychain; "
                        "The specified item could not be "
                        "found (OSStatus: -25300)"));
  // "TopSecret" was passed in the first entry, so this search covers the message logged for that
  // failure.
  for (const auto& m : capture_.messages()) EXPECT_EQ(m.find("TopSecret"), std::string::npos) << m;
}

TEST_F(VLKKeychainTest, RemovingAKeyDeletesItsItem) {
  ASSERT_TRUE(keychain_.setData(bytes("x"), "k", nullptr));
  Error error("", 0);
  EXPECT_TRUE(keychain_.removeKey("k", &error));
  EXPECT_FALSE(keychain_.dataForKey("k", &error));
  EXPECT_TRUE(capture_.contains("Successfully removed item for key 'k' from the Orvane keychain"));
}

TEST_F(VLKKeychainTest, ServiceItemsAreAddedReadBackAndChanged) {
  Error untouched("untouched", 1);
  // A blank user name gives null and leaves the Error untouched, so null alone does not mean that
  // an Error was set.
  EXPECT_EQ(keychain_.addItemForService("svc", " ", "pw", "d", &untouched), nullptr);
  EXPECT_EQ(untouched.domain(), "untouched");

  auto item = keychain_.addItemForService("svc", "alice", "pw", std::nullopt, nullptr);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->serviceName(), "svc");
  EXPECT_EQ(item->username(), "alice");
  EXPECT_EQ(item->password(), "pw");
  // std::nullopt as the fourth argument reads back as an empty label.
  EXPECT_EQ(item->label(), "");
  ASSERT_GE(pauses_.size(), 2u);
  // The two pauses differ by a factor of 1000: 500 milliseconds are 500000 microseconds, the
  // second is only 500.
  EXPECT_EQ(pauses_[0], std::chrono::milliseconds(500));
  EXPECT_EQ(pauses_[1], std::chrono::microseconds(500));

  Error error("", 0);
  // Service and user name identify an item; another password or label does not make it a new one.
  EXPECT_EQ(keychain_.addItemForService("svc", "alice", "other", "d", &error), nullptr);
  EXPECT_EQ(error.code(), kc::errSecDuplicateItem);
  EXPECT_EQ(error.localizedDescription(), "Item 'svc' already exist in the Orvane keychain");

  Error none("none", 1);
  // Finding no item is a normal answer here and leaves the Error alone, unlike dataForKey with an
  // unknown key.
  EXPECT_EQ(keychain_.itemForService("svc", "bob", &none), nullptr);
  EXPECT_EQ(none.domain(), "none");

  item->setServiceName("  ");
  item->setServiceName("svc2");
  item->setLabel("Label");
  // An empty user name is refused with false; the next call changes the user name and password
  // together.
  EXPECT_FALSE(item->setUsername("", "x"));
  EXPECT_TRUE(item->setUsername("bob", "pw2"));
  EXPECT_EQ(item->serviceName(), "svc2");
  EXPECT_EQ(item->label(), "Label");

  // Reading again after closing shows that the setters wrote to the keychain and not just to the
  // item object.
  keychain_.closeKeychain();
  auto again = keychain_.itemForService("svc2", "bob", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->password(), "pw2");
  // The attribute decides the type of the value: "labl" is read as text and "invi" as a number.
  EXPECT_EQ(
      VLKKeychainItem::getKeychainAttribute("labl", &again->coreKeychainItem())->stringValue(),
      "Label");
  EXPECT_EQ(
      VLKKeychainItem::getKeychainAttribute("invi", &again->coreKeychainItem())->integerValue(), 0);
  // An attribute the item does not have and a null item both give an empty result.
  EXPECT_FALSE(VLKKeychainItem::getKeychainAttribute("port", &again->coreKeychainItem()));
  EXPECT_FALSE(VLKKeychainItem::getKeychainAttribute("labl", nullptr));
}

TEST_F(VLKKeychainTest, AFileWithAnotherPasswordIsRefusedAndLeftAlone) {
  ASSERT_TRUE(keychain_.setData(bytes("x"), "k", nullptr));
  keychain_.closeKeychain();
  std::ifstream in(keychainPath(), std::ios::binary);
  // The whole file is kept in memory to compare it byte by byte after the refused calls.
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // Another machine serial number gives another password.
  openDirectly()->lock();
  // Closing and locking come first, so the next access has to unlock the file with the newly
  // derived password.
  tempRoot().writeFile("/sys/class/dmi/id/product_serial", "OTHER\n");
  Error error("", 0);
  EXPECT_FALSE(keychain_.isKeychainAccessible(&error));
  EXPECT_EQ(error.code(), kc::errSecAuthFailed);
  // Writing fails as well. A missing file would be created again, but one that cannot be unlocked
  // must not be replaced.
  EXPECT_FALSE(keychain_.setData(bytes("y"), "k", nullptr));
  std::ifstream again(keychainPath(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

TEST_F(VLKKeychainTest, ClosingAndDeletingWithoutAKeychain) {
  // Closing is allowed before anything has been opened.
  keychain_.closeKeychain();
  // With no keychain there is nothing to delete, and the call returns false.
  EXPECT_FALSE(keychain_.deleteKeychain());
  // Asking for access is enough to create the keychain.
  ASSERT_TRUE(keychain_.isKeychainAccessible(nullptr));
  EXPECT_TRUE(keychain_.deleteKeychain());
  EXPECT_FALSE(std::filesystem::exists(keychainPath()));
  // getKeychain gives null after the deletion and does not create a keychain in its place.
  EXPECT_EQ(keychain_.getKeychain(), nullptr);
}

TEST_F(VLKKeychainTest, AccessListNamesTheProductsProgramsThatExist) {
  tempRoot().writeFile("/Library/Orvane Anti-Virus/OrvaneConfigD", "");
  // An application counts by its bundle directory, so an empty directory is enough here.
  tempRoot().makeDirectory("/Applications/Orvane/Orvane Endpoint.app");
  tempRoot().writeFile(
      "/Applications/Orvane/Remove Orvane Endpoint.app/Contents/MacOS/tools/Kestrun", "");
  Error error("", 0);
  auto access = keychain_.createAccessForService("svc", &error);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->description(), "svc");
  // Only three paths were made above, so one of the four entries does not come from them.
  EXPECT_EQ(access->trustedApplications().size(), 4u);

  std::filesystem::remove(tempRoot().path("/Library/Orvane Anti-Virus/OrvaneConfigD"));
  // One missing program makes the whole access list fail, although the other two still exist.
  EXPECT_EQ(keychain_.createAccessForService("svc", &error), nullptr);
  EXPECT_EQ(error.localizedDescription(), "Error creating access object for the Orvane keychain");
  // Items are still written, with the default access.
  EXPECT_TRUE(keychain_.setData(bytes("v"), "k", nullptr));
}

TEST_F(VLKKeychainTest, PasswordsComeFromTheSerialNumberAndTheInstallationConstants) {
  const KeychainSettings d = KeychainSettings::defaults();
  // constantText writes six decimals, so 1.5 becomes "1.500000"; the hashes depend on this exact
  // form.
  auto six = [](double v) { return constantText(v); };
  EXPECT_EQ(ZelKeychainPasswordGenerator::machineSerialNumber(), "C02TEST1234");
  const std::string full =
      sha256Hex("C02TEST1234" + six(d.passwordConstant1) + six(d.passwordConstant2));
  EXPECT_EQ(ZelKeychainPasswordGenerator::generateKeychainPasswordForSerialNumber("C02TEST1234"),
            full);
  // The password in use is only the first 12 of the hash's 64 hex digits.
  EXPECT_EQ(ZelKeychainPasswordGenerator::generateKeychainPassword(), full.substr(0, 12));
  // A missing serial number does not fail; the text "(null)" is hashed in its place.
  EXPECT_EQ(ZelKeychainPasswordGenerator::generateKeychainPasswordForSerialNumber(std::nullopt),
            sha256Hex("(null)" + six(d.passwordConstant1) + six(d.passwordConstant2)));
  EXPECT_EQ(six(1.5), "1.500000");

  // The salted forms: salt bytes first, then the lower-cased text.
  std::uint64_t n = 42;
  // The salt is the number's 8 bytes in memory order, so on a little-endian machine 42 is 2a
  // followed by seven zero bytes.
  std::string salted(reinterpret_cast<const char*>(&n), 8);
  // After the salt come the constant, the serial number in lower case and the number once more as
  // decimal text.
  EXPECT_EQ(ZelKeychainPasswordGenerator::getUniqueId(42),
            sha256Hex(salted + six(d.passwordConstant3) + "c02test1234" + "42"));
  const std::string pathHash = sha256Hex("/Library/Orvane Anti-Virus/QuillmereSecure.keychain");
  // Here the salt is text from the path's hash: characters 16 to 23 go in front and characters 0
  // to 7 at the end.
  EXPECT_EQ(QLMKeychain::getUniqueId(),
            sha256Hex(pathHash.substr(16, 8) + six(d.passwordConstant4) + "c02test1234" +
                      pathHash.substr(0, 8)));

  // Written last because the checks above rely on the default constants. 1.25 becomes "1.250000"
  // and the integer 7 becomes "7.000000", so serial number "S" gives "S1.2500007.000000". The new
  // values apply to the next call.
  tempRoot().writeFile("/Library/Preferences/com.orvane.keychain.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>PasswordConstant1</key><real>1.25</real>"
                       "<key>PasswordConstant2</key><integer>7</integer></dict></plist>\n");
  EXPECT_EQ(ZelKeychainPasswordGenerator::generateKeychainPasswordForSerialNumber("S"),
            sha256Hex("S1.2500007.000000"));
}

TEST_F(VLKKeychainTest, TheWebProtectionKeychainIsAFileOfItsOwn) {
  QLMKeychain qlm;
  // An empty pause function removes the waits from the test.
  qlm.setPause([](std::chrono::microseconds) {});
  // Both keychains store the same key with different data, so a shared file would make one of the
  // reads below fail.
  ASSERT_TRUE(qlm.setData(bytes("q"), "shared-key", nullptr));
  ASSERT_TRUE(keychain_.setData(bytes("v"), "shared-key", nullptr));
  EXPECT_EQ(qlm.dataForKey("shared-key", nullptr), bytes("q"));
  EXPECT_EQ(keychain_.dataForKey("shared-key", nullptr), bytes("v"));
  EXPECT_TRUE(std::filesystem::exists(
      tempRoot().path("/Library/Orvane Anti-Virus/QuillmereSecure.keychain")));
  EXPECT_EQ(qlm.getKeychainPassword().size(), 64u);
  // The other password has 12 characters, so only the first 12 are compared; otherwise the lengths
  // alone would make them differ.
  EXPECT_NE(qlm.getKeychainPassword().substr(0, 12), keychain_.getKeychainPassword());
  // A service item added there is read back from there.
  auto item = qlm.addItemForService("svc", "u", "p", "", nullptr);
  ASSERT_TRUE(item);
  // The item added to the other keychain must not be visible here.
  EXPECT_EQ(keychain_.itemForService("svc", "u", nullptr), nullptr);
}

}  // namespace
