/*
 * Runs the directory functions against real files in a temporary root and checks both the records
 * they return and the exact text they leave behind. Each test starts from the same small passwd,
 * group and shadow files, with no attribute plist, so that file appears only once a change has
 * been written. The cases move from reading through a record's whole life to refused values,
 * passwords and writers on several threads.
 */
#include "platform/directory/Directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/testing/TempRoot.h"

namespace platform::directory {
namespace {

class DirectoryTest : public ::testing::Test {
 protected:
  // Three of the six passwd lines are deliberately not records: a comment, a NIS entry and a line
  // with too few fields. The shadow file gets mode 0640 so that a test can see whether a rewrite
  // keeps it.
  void SetUp() override {
    root_.writeFile("/etc/passwd",
                    "# kept as it stands\n"
                    "root:x:0:0:root:/root:/bin/bash\n"
                    "alice:x:1000:1000:Alice A,,,:/home/alice:/bin/bash\n"
                    "+nis\n"
                    "broken:x:12\n"
                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    root_.writeFile("/etc/group", "root:x:0:\nstaff:x:50:alice,bob\nnogroup:x:65534:\n");
    root_.writeFile("/etc/shadow", "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n", 0640);
  }
  platform::testing::TempRoot root_;
};

TEST_F(DirectoryTest, ReadsRecordsAndSkipsLinesOfOtherFormats) {
  const auto users = records(kRecordTypeUsers);
  ASSERT_TRUE(users);
  // root, alice and nobody; the other lines are passed over without an error.
  ASSERT_EQ(users->size(), 3u);
  const Record& alice = (*users)[1];
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.values(kAttributeRecordName), std::vector<std::string>{"alice"});
  EXPECT_EQ(alice.values(kAttributeUniqueID), std::vector<std::string>{"1000"});
  EXPECT_EQ(alice.values(kAttributeRealName), std::vector<std::string>{"Alice A,,,"});
  EXPECT_EQ(alice.values(kAttributeHomeDirectory), std::vector<std::string>{"/home/alice"});
  // The "x" in the password field must not surface under any attribute, and asking for an unknown
  // one gives an empty list.
  EXPECT_TRUE(alice.values("dsAttrTypeStandard:Password").empty());

  const auto staff = recordsMatching(kRecordTypeGroups, kAttributePrimaryGroupID, "50");
  ASSERT_TRUE(staff);
  ASSERT_EQ(staff->size(), 1u);
  EXPECT_EQ((*staff)[0].values(kAttributeGroupMembership),
            (std::vector<std::string>{"alice", "bob"}));

  foundation::Error error("", 0);
  EXPECT_FALSE(records("dsRecTypeStandard:Printers", &error));
  EXPECT_EQ(error.code(), kDirectoryUnknownRecordType);
  // Unlike the plist, a missing group file is an error and not an empty result.
  std::filesystem::remove(root_.path("/etc/group"));
  EXPECT_FALSE(records(kRecordTypeGroups, &error));
  EXPECT_EQ(error.code(), kDirectoryReadFailed);
}

TEST_F(DirectoryTest, CreatesChangesAndDeletesRecordsKeepingOtherLines) {
  foundation::Error error("", 0);
  ASSERT_TRUE(createRecord(kRecordTypeUsers, "svc",
                           {{kAttributeUniqueID, {"1001"}},
                            {kAttributePrimaryGroupID, {"50"}},
                            {kAttributeRealName, {"Service"}},
                            {kAttributeUserShell, {"/usr/bin/false"}},
                            {kAttributeHomeDirectory, {"/dev/null"}},
                            {kAttributeAuthenticationAuthority, {";DisabledTags;SecureToken"}},
                            {"dsAttrTypeNative:IsHidden", {"1"}}},
                           &error))
      << error.description();
  // The new line goes at the end and the lines that are not records survive in place. The two
  // attributes without a passwd field do not show here, as they go to the plist.
  EXPECT_EQ(*root_.readFile("/etc/passwd"),
            "# kept as it stands\n"
            "root:x:0:0:root:/root:/bin/bash\n"
            "alice:x:1000:1000:Alice A,,,:/home/alice:/bin/bash\n"
            "+nis\n"
            "broken:x:12\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
            "svc:x:1001:50:Service:/dev/null:/usr/bin/false\n");
  // The leading line break ties the match to the start of a line, and "*" is the entry that no
  // password matches.
  EXPECT_NE(root_.readFile("/etc/shadow")->find("\nsvc:*:"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(::stat(root_.path("/etc/shadow").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);

  auto svc = recordsMatching(kRecordTypeUsers, kAttributeUniqueID, "1001");
  ASSERT_TRUE(svc && svc->size() == 1);
  EXPECT_EQ((*svc)[0].values("dsAttrTypeNative:IsHidden"), std::vector<std::string>{"1"});

  // The uid differs, so it is the name alone that makes this a duplicate.
  EXPECT_FALSE(createRecord(kRecordTypeUsers, "svc",
                            {{kAttributeUniqueID, {"1002"}}, {kAttributePrimaryGroupID, {"50"}}},
                            &error));
  EXPECT_EQ(error.code(), kDirectoryRecordExists);

  ASSERT_TRUE(setValues(kRecordTypeUsers, "svc", kAttributePrimaryGroupID, {"0"}, &error));
  // The first call creates the attribute and the second has to read it back to append, which shows
  // that the plist survives a round trip.
  ASSERT_TRUE(addValue(kRecordTypeUsers, "svc", "dsAttrTypeNative:Tag", "a", &error));
  ASSERT_TRUE(addValue(kRecordTypeUsers, "svc", "dsAttrTypeNative:Tag", "b", &error));
  ASSERT_TRUE(addValue(kRecordTypeGroups, "staff", kAttributeGroupMembership, "svc", &error));
  svc = recordsMatching(kRecordTypeUsers, kAttributeRecordName, "svc");
  EXPECT_EQ((*svc)[0].values(kAttributePrimaryGroupID), std::vector<std::string>{"0"});
  EXPECT_EQ((*svc)[0].values("dsAttrTypeNative:Tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(root_.readFile("/etc/group")->find("staff:x:50:alice,bob,svc\n"), std::string::npos);

  ASSERT_TRUE(deleteRecord(kRecordTypeUsers, "svc", &error));
  // Deletion has to clear all three places, or a later user of the same name would find old data.
  // The group file is not checked: svc is still listed as a member of staff.
  EXPECT_EQ(root_.readFile("/etc/passwd")->find("svc"), std::string::npos);
  EXPECT_EQ(root_.readFile("/etc/shadow")->find("svc"), std::string::npos);
  EXPECT_EQ(root_.readFile("/etc/directory-attributes.plist")->find("svc"), std::string::npos);
  EXPECT_FALSE(deleteRecord(kRecordTypeUsers, "svc", &error));
  EXPECT_EQ(error.code(), kDirectoryRecordNotFound);
}

// Values that would change the structure of the files are refused, and nothing is written.
TEST_F(DirectoryTest, RefusesValuesTheFilesCannotHold) {
  const std::string before = *root_.readFile("/etc/passwd");
  // Each case fails for one reason: the first two and the last by their name, the others by a line
  // break in the shell, a colon in the id, a negative id, two values for one field and a missing
  // UniqueID.
  struct Case {
    const char* name;
    Attributes attributes;
  } cases[] = {
      {"evil:x:0:0::/:/bin/sh", {{kAttributeUniqueID, {"1"}}, {kAttributePrimaryGroupID, {"1"}}}},
      {"evil\nroot2", {{kAttributeUniqueID, {"1"}}, {kAttributePrimaryGroupID, {"1"}}}},
      {"evil",
       {{kAttributeUniqueID, {"1"}},
        {kAttributePrimaryGroupID, {"1"}},
        {kAttributeUserShell, {"/bin/sh\nroot2:x:0:0::/:/bin/sh"}}}},
      {"evil", {{kAttributeUniqueID, {"0:0"}}, {kAttributePrimaryGroupID, {"1"}}}},
      {"evil", {{kAttributeUniqueID, {"-2"}}, {kAttributePrimaryGroupID, {"1"}}}},
      {"evil", {{kAttributeUniqueID, {"1", "2"}}, {kAttributePrimaryGroupID, {"1"}}}},
      {"evil", {{kAttributePrimaryGroupID, {"1"}}}},
      {"", {{kAttributeUniqueID, {"1"}}, {kAttributePrimaryGroupID, {"1"}}}},
  };
  for (const Case& c : cases) {
    foundation::Error error("", 0);
    EXPECT_FALSE(createRecord(kRecordTypeUsers, c.name, c.attributes, &error)) << c.name;
    EXPECT_EQ(error.code(), kDirectoryInvalidValue) << c.name;
  }
  foundation::Error error("", 0);
  // Joined into the line, this single value would read back as two members, x and root.
  EXPECT_FALSE(addValue(kRecordTypeGroups, "staff", kAttributeGroupMembership, "x,root", &error));
  // Compares the whole file, so even a partial or reordered write would show.
  EXPECT_EQ(*root_.readFile("/etc/passwd"), before);
}

TEST_F(DirectoryTest, PasswordsAreStoredAsHashesThatVerify) {
  foundation::Error error("", 0);
  ASSERT_TRUE(setPassword("alice", "s3cret pass", &error)) << error.description();
  const std::string shadow = *root_.readFile("/etc/shadow");
  EXPECT_EQ(shadow.find("s3cret"), std::string::npos);
  // The '$' shows that the "!" of the fixture was replaced by a hash, the only form verifyPassword
  // accepts.
  EXPECT_NE(shadow.find("alice:$"), std::string::npos);
  EXPECT_TRUE(verifyPassword("alice", "s3cret pass"));
  EXPECT_FALSE(verifyPassword("alice", "s3cret pas"));
  // root's entry is "*", which holds no hash, so even an empty password is refused.
  EXPECT_FALSE(verifyPassword("root", ""));
  // A user missing from passwd gets no shadow entry.
  EXPECT_FALSE(setPassword("nobody-here", "x", &error));
  EXPECT_EQ(error.code(), kDirectoryRecordNotFound);
}

// Writers from several threads each keep their change: the lock serialises read and write.
TEST_F(DirectoryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i] {
      // Each thread uses its own name and id, so no call may fail as a duplicate; a lost update
      // would show only in the final count.
      EXPECT_TRUE(createRecord(kRecordTypeGroups, std::string("g").append(std::to_string(i)),
                               {{kAttributePrimaryGroupID, {std::to_string(2000 + i)}}}));
    });
  }
  for (auto& thread : threads) thread.join();
  // Three groups from the fixture plus the six created. Had two writers read the same old file,
  // the later write would have dropped the other's group.
  EXPECT_EQ(records(kRecordTypeGroups)->size(), 9u);
}

}  // namespace
}  // namespace platform::directory
