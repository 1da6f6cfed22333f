/*
 * Checks the records that describe running processes: archiving a process record with its nested
 * file record, the report made from it, the table of processes and the test for admin membership.
 * The table and membership tests use the live system and compare it with what the test process
 * knows about itself.
 */
#include "trust/GetBSDProcessList.h"
#include "trust/OVNProcessInfo.h"
#include "trust/OVNUserInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace pf = platform::foundation;

namespace {

TEST(ProcessRecords, SecureCodingKeepsTheFileRecord) {
  auto file = std::make_shared<OVNFileSigningInfo>();
  file->setPath("/Applications/Orvane.app");
  file->setAuthorities(std::vector<std::string>{"Leaf"});
  file->setInode(7);
  auto record = std::make_shared<OVNProcessInfo>();
  record->setPid(10);
  record->setPpid(1);
  record->setUid(501);
  record->setPath("/Applications/Orvane.app/Contents/MacOS/Orvane");
  record->setPosixUserName("user");
  record->setFileSignInfo(file);
  record->setAppKey("a");
  record->setCatKey("c");
  auto archive = pf::archivedDataWithRootObject(pf::Value(record));
  ASSERT_TRUE(archive);
  auto decoded = pf::unarchivedObjectOfClass<OVNProcessInfo>(*archive);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->fileSignInfo());
  EXPECT_EQ(decoded->fileSignInfo()->authorities(), file->authorities());
  EXPECT_EQ(decoded->dictionaryForReport(), record->dictionaryForReport());
  // The nested record appears in the report as a dictionary of its own, not as an object.
  EXPECT_EQ((*decoded->dictionaryForReport().find("fileSignInfo"))["inode"], pf::Value(7));
}

TEST(ProcessRecords, ReportOfAPidOnly) {
  OVNProcessInfo record;
  record.setPid(42);
  auto d = record.dictionaryForReport();
  // Pid, ppid and uid are plain numbers and are reported even when unset, as 0; other unset fields
  // are left out.
  EXPECT_EQ(d, (pf::Value::Dictionary{{"pid", 42}, {"ppid", 0}, {"uid", 0}}));
}

TEST(ProcessRecords, ProcessTableHoldsThisProcess) {
  kinfo_proc* list = nullptr;
  std::size_t count = 0;
  ASSERT_EQ(GetBSDProcessList(&list, &count), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_GT(count, 0u);
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (list[i].p_pid == ::getpid()) {
      found = true;
      EXPECT_EQ(list[i].p_ppid, ::getppid());
      EXPECT_EQ(list[i].p_uid, ::geteuid());
    }
  }
  EXPECT_TRUE(found);
  // The list is allocated by GetBSDProcessList with malloc and belongs to the caller.
  std::free(list);
}

TEST(ProcessRecords, AdminMembership) {
  EXPECT_FALSE(OVNUserInfo::isMemberOfAdminForUid(4000000000u));
  EXPECT_EQ(OVNUserInfo::isMemberOfAdmin(), OVNUserInfo::isMemberOfAdminForUid(::getuid()));
}

}  // namespace
