/*
 * Checks the installer's user manager against account files in a temporary root: choosing free
 * ids, creating and deleting accounts, looking them up, and the error codes for what is absent.
 * The fixture writes the files and then has the shared manager reread them, so accounts made by
 * one test do not reach the next. Changes made through the manager are checked both in the files'
 * text and through later lookups.
 */
#include "Installer/Installer/OVNInstallerUserManager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRoot.h"

namespace od = platform::directory;

namespace {

// The accounts cover each kind of id that matters here: system ids 0 and 1, ordinary ids 1000 and
// 1001, the nobody id 65534, and 4294967294, which is 2^32 - 2 and so reads as -2 in signed 32
// bits.
class UserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/etc/passwd",
                    "root:x:0:0:root:/root:/bin/bash\n"
                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                    "neg:x:4294967294:65534::/:/bin/false\n"
                    "daemon:x:1:1::/:/bin/false\n"
                    "alice:x:1000:1000::/home/alice:/bin/bash\n"
                    "bob:x:1001:1000::/home/bob:/bin/bash\n");
    root_.writeFile("/etc/group", "root:x:0:\nstaff:x:50:\nusers:x:1000:\nnogroup:x:65534:\n");
    root_.writeFile("/etc/shadow", "");
    OVNInstallerUserManager::defaultManager().updateUsersAndGroups();
  }
  platform::testing::TempRoot root_;
};

// The next free id leaves out 65534 and above and negative ids; the non-system users come from
// login.defs (its absence gives 1000 to 60000).
TEST_F(UserManagerTest, NextIdsAndNonSystemUsers) {
  // The highest user id that counts is bob's 1001, which gives 1002. For groups it is 1000, which
  // gives 1001.
  EXPECT_EQ(OVNInstallerUserManager::getNextUserId(), 1002);
  EXPECT_EQ(OVNInstallerUserManager::getNextGroupId(), 1001);
  auto& manager = OVNInstallerUserManager::defaultManager();
  EXPECT_EQ(manager.users().find("neg")->integerValue(), -2);
  EXPECT_EQ(manager.nonSystemUserIds(), (std::vector<std::int64_t>{1000, 1001}));

  // In the first case the commented line must be ignored and mixed tabs and spaces accepted; a
  // minimum of 1001 then drops alice. In the second the range 1 to 999 leaves only daemon, as
  // root's 0 lies below it.
  struct Case {
    const char* loginDefs;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"# UID_MIN 1\nUID_MIN\t\t 1001\n", {1001}},
      {"UID_MIN 1\nUID_MAX 999\n", {1}},
  };
  for (const Case& c : cases) {
    // The file changes between calls on the same manager with no refresh, so the limits must not
    // be remembered from an earlier call.
    root_.writeFile("/etc/login.defs", c.loginDefs);
    EXPECT_EQ(manager.nonSystemUserIds(), c.ids) << c.loginDefs;
  }

  root_.writeFile("/etc/group", "");
  // An empty group file is still a valid listing, so numbering starts at 1. A file that is absent
  // is a failure instead, as a later test shows.
  EXPECT_EQ(OVNInstallerUserManager::getNextGroupId(), 1);
}

TEST_F(UserManagerTest, CreatesHiddenAccountsAndReusesExistingOnes) {
  // The outputs start with values other than the expected ones, so the checks prove that the call
  // wrote them.
  bool existed = true;
  std::uint32_t gid = 0;
  platform::foundation::Error error("", 0);
  ASSERT_TRUE(OVNInstallerUserManager::createGroup("_orvane", &existed, &gid, &error))
      << error.description();
  EXPECT_FALSE(existed);
  EXPECT_EQ(gid, 1001u);
  EXPECT_NE(root_.readFile("/etc/group")->find("_orvane:x:1001:\n"), std::string::npos);

  std::uint32_t uid = 0;
  ASSERT_TRUE(
      OVNInstallerUserManager::createUser("_orvane", gid, "_orvane", &existed, &uid, &error));
  EXPECT_FALSE(existed);
  EXPECT_EQ(uid, 1002u);
  EXPECT_NE(root_.readFile("/etc/passwd")
                ->find("_orvane:x:1002:1001:OrvaneEndpoint:/dev/null:/usr/bin/false\n"),
            std::string::npos);
  // The passwd line has no field for the two attributes checked below, so they have to be read
  // back through the directory record.
  const auto record =
      OVNInstallerUserManager::findStandardODRecordforRecordName("_orvane", od::kRecordTypeUsers);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->values(od::kAttributeAuthenticationAuthority),
            std::vector<std::string>{";DisabledTags;SecureToken"});
  EXPECT_EQ(record->values("dsAttrTypeNative:IsHidden"), std::vector<std::string>{"1"});

  // Again: both exist; the user only gets its new primary group.
  ASSERT_TRUE(OVNInstallerUserManager::createGroup("_orvane", &existed, &gid, &error));
  EXPECT_TRUE(existed);
  EXPECT_EQ(gid, 1001u);
  // The existing account keeps its id 1002, and the group passed in replaces the old one: the
  // primary group goes from 1001 to 50, as the attribute lookup below confirms.
  ASSERT_TRUE(OVNInstallerUserManager::createUser("_orvane", 50, "staff", &existed, &uid, &error));
  EXPECT_TRUE(existed);
  EXPECT_EQ(uid, 1002u);
  std::uint32_t found = 0;
  EXPECT_TRUE(OVNInstallerUserManager::findUser("_orvane", &found));
  EXPECT_EQ(OVNInstallerUserManager::ODAttribute(od::kAttributePrimaryGroupID, "_orvane",
                                                 od::kRecordTypeUsers),
            "50");

  EXPECT_EQ(OVNInstallerUserManager::findUserNamesForUID(1002),
            std::vector<std::string>{"_orvane"});
  EXPECT_EQ(OVNInstallerUserManager::findHomeDirectoryForUID(1000),
            std::vector<std::string>{"/home/alice"});
  // The signed form -2 has to find the account whose file entry says 4294967294.
  EXPECT_EQ(OVNInstallerUserManager::findUserNamesForUID(-2), std::vector<std::string>{"neg"});

  ASSERT_TRUE(OVNInstallerUserManager::setPassword("pw", "_orvane", &error));
  EXPECT_TRUE(od::verifyPassword("_orvane", "pw"));
  // The user's primary group is 50 by now, so deleting the `_orvane` group afterwards leaves no
  // account pointing at it.
  ASSERT_TRUE(OVNInstallerUserManager::deleteUser("_orvane", &error));
  ASSERT_TRUE(OVNInstallerUserManager::deleteGroup("_orvane", &error));
  EXPECT_FALSE(OVNInstallerUserManager::findUser("_orvane"));
}

// Without a listing no id can be chosen, and nothing is created.
TEST_F(UserManagerTest, CreationRefusesWhenTheDirectoryCannotBeListed) {
  std::filesystem::remove(root_.path("/etc/passwd"));
  std::filesystem::remove(root_.path("/etc/group"));
  platform::foundation::Error error("", 0);
  EXPECT_FALSE(OVNInstallerUserManager::getNextUserId(&error));
  // 77 is a marker: a refused creation must leave the caller's output as it was.
  std::uint32_t uid = 77;
  EXPECT_FALSE(OVNInstallerUserManager::createUser("svc", 1, "g", nullptr, &uid, &error));
  EXPECT_EQ(uid, 77u);
  // The outputs for "existed" and the id may be null when the caller does not need them.
  EXPECT_FALSE(OVNInstallerUserManager::createGroup("svc", nullptr, nullptr, &error));
  // Had the refused calls written anything, the files would now exist with the new account as
  // their only entry.
  EXPECT_FALSE(std::filesystem::exists(root_.path("/etc/passwd")));
  EXPECT_FALSE(std::filesystem::exists(root_.path("/etc/group")));
}

// A failed first read answers empty maps but is not kept: once the accounts can be read, they are.
TEST_F(UserManagerTest, AFailedFirstReadIsReadAgain) {
  std::filesystem::remove(root_.path("/etc/passwd"));
  std::filesystem::remove(root_.path("/etc/group"));
  // A new manager is needed here, because the shared one was already filled by `SetUp`.
  OVNInstallerUserManager manager;
  EXPECT_TRUE(manager.users().empty());
  EXPECT_TRUE(manager.groups().empty());
  root_.writeFile("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  root_.writeFile("/etc/group", "root:x:0:\nstaff:x:50:\n");
  // The same object now answers with the new files, without a call to `updateUsersAndGroups`.
  EXPECT_EQ(manager.users().size(), 1u);
  ASSERT_NE(manager.groups().find("staff"), nullptr);
  EXPECT_EQ(manager.groups().find("staff")->integerValue(), 50);
}

TEST_F(UserManagerTest, MissingRecordsAndAttributesAnswerTheirCodes) {
  platform::foundation::Error error("", 0);
  {
    // A name without a record is no failure: only the query's debug line is written.
    platform::log::CaptureSink capture;
    EXPECT_FALSE(OVNInstallerUserManager::findUser("nobody-here"));
    const auto messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("install debug : ") != std::string::npos &&
             m.find("Query for recordName nobody-here returned no results.") != std::string::npos;
    }));
    EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("install error") != std::string::npos;
    }));
  }
  // The same unknown name that `findUser` answers with a plain false is an error with a code when
  // the record itself is asked for.
  EXPECT_FALSE(OVNInstallerUserManager::findStandardODRecordforRecordName(
      "nobody-here", od::kRecordTypeGroups, &error));
  EXPECT_EQ(error.code(), kOVNInstallerUserManagerNoRecordError);
  EXPECT_FALSE(OVNInstallerUserManager::findODRecordForUserId(4242, &error));
  EXPECT_EQ(error.code(), kOVNInstallerUserManagerNoRecordError);
  // Alice has a record, but the real name field of her passwd line is empty. An empty field counts
  // as a missing attribute, which has a different code from a missing record.
  EXPECT_FALSE(OVNInstallerUserManager::ODAttribute(od::kAttributeRealName, "alice",
                                                    od::kRecordTypeUsers, &error));
  EXPECT_EQ(error.code(), kOVNInstallerUserManagerMissingAttributeError);
  // Deleting needs an existing record, so an unknown name fails with the lookup's code.
  EXPECT_FALSE(OVNInstallerUserManager::deleteUser("nobody-here", &error));
  EXPECT_EQ(error.code(), kOVNInstallerUserManagerNoRecordError);
}

}  // namespace
