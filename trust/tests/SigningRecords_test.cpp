/*
 * Covers the signing records themselves, without touching real signatures: names and predicates
 * for the sign types, the report dictionary, the system path rule and the two ways to store a
 * record, as a blob and as a secure archive. Fields are set by hand, and stored copies are
 * compared with the originals mainly through dictionaryForReport, so what the report contains
 * decides what a round trip proves.
 */
#include "trust/OVNFileSigningInfo.h"
#include "trust/OVNProcessSigningInfo.h"

#include <gtest/gtest.h>

namespace pf = platform::foundation;

namespace {

TEST(SigningRecords, SignTypeNamesAndPredicates) {
  const std::pair<std::int64_t, const char*> names[] = {
      {0, "Not Signed"},      {1, "Not Available"}, {2, "Orvane"}, {3, "Orvane"},  {4, "Apple"},
      {5, "Apple Developer"}, {6, "Adhoc"},         {7, "Other"},  {8, "Unknown"}, {-1, "Unknown"}};
  OVNSigningInfo info;
  for (const auto& [type, name] : names) {
    info.setSignType(type);
    EXPECT_EQ(info.signTypeName(), name) << type;
  }
  info.setSignType(2);
  // The type alone is not enough: until the record is marked valid, signedByOrvane stays false
  // even for type 2. Once it is valid, type 3 counts as well.
  EXPECT_FALSE(info.signedByOrvane());
  info.setIsValid(true);
  info.setSignType(3);
  EXPECT_TRUE(info.signedByOrvane());
  info.setSignType(4);
  EXPECT_TRUE(info.signedByApple());
  EXPECT_FALSE(info.signedByOrvane());
  info.setSignType(5);
  EXPECT_TRUE(info.signedByAppleDeveloper());
}

TEST(SigningRecords, FreshFileRecordReport) {
  OVNFileSigningInfo info;
  auto d = info.dictionaryForReport();
  // Numbers and booleans are reported with their zero values, while optional fields that were
  // never set are missing from the report altogether, as the last loop checks.
  for (const char* zero : {"lastStatusCode", "signType", "fsid", "inode", "codeSignOptions",
                           "fileSize", "fileModTimeSec", "fileModTimeNsec"}) {
    ASSERT_TRUE(d.find(zero)) << zero;
    EXPECT_EQ(*d.find(zero), pf::Value(0)) << zero;
  }
  for (const char* no : {"valid", "signedByOrvane", "signedByApple"}) {
    EXPECT_EQ(*d.find(no), pf::Value(false)) << no;
  }
  EXPECT_EQ(*d.find("calculationTime"), pf::Value(0.0));
  EXPECT_EQ(OVNSigningInfo().description(),
            "{lastStatusCode : 0, signType : 0, valid : 0, signedByOrvane : 0, signedByApple : 0, "
            "calculationTime : 0}");
  for (const char* absent : {"lastError", "teamIdentifier", "identifier", "authorities", "path",
                             "designatedRequirement", "sha1"}) {
    EXPECT_FALSE(d.contains(absent)) << absent;
  }
}

TEST(SigningRecords, SystemPaths) {
  // The library folder matches as a prefix and without regard to case, so
  // "/system/library/Frameworks/x" counts. The mDNSResponder entry is a whole path: with "Helper"
  // added it no longer matches.
  const std::pair<const char*, bool> cases[] = {
      {"/system/library/Frameworks/x", true}, {"/System/Library/CoreServices/launchd", true},
      {"/usr/sbin/mDNSResponder", true},      {"/usr/sbin/mDNSResponderHelper", false},
      {"/Library/System/x", false},           {"/usr/bin/true", false},
  };
  OVNFileSigningInfo info;
  for (const auto& [path, expected] : cases) {
    info.setPath(path);
    EXPECT_EQ(info.isSystemPath(), expected) << path;
  }
  info.setPath("/System/Library/x");
  // A system path is not sufficient, since a file can be put there by others; the record must also
  // be valid and signed by Apple, which the next lines add.
  EXPECT_FALSE(info.isSystemProcess());
  info.setIsValid(true);
  info.setSignType(4);
  EXPECT_TRUE(info.isSystemProcess());
}

// Each field gets a value other than its default, so one that is lost in storage shows up as a
// difference.
std::shared_ptr<OVNFileSigningInfo> filledFileRecord() {
  auto info = std::make_shared<OVNFileSigningInfo>();
  info->setIsValid(true);
  info->setLastStatusCode(-67050);
  info->setLastError("first|second");
  info->setSignType(2);
  info->setCalculationTime(0.25);
  info->setPath("/Applications/Orvane.app");
  info->setTeamIdentifier("9XK2PL4RW6");
  info->setIdentifier("com.orvane.installer");
  info->setAuthorities(std::vector<std::string>{"Leaf", "Intermediate", "Root"});
  info->setDesignatedRequirement("anchor apple generic");
  info->setFileSize(12345);
  info->setFsid(2051);
  info->setInode(99);
  info->setCodeSignOptions(1);
  info->setSha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  info->setFileModTime({1700000000, 123456789});
  return info;
}

TEST(SigningRecords, BlobsRestoreEveryStoredField) {
  auto file = filledFileRecord();
  auto blob = file->serialize();
  ASSERT_TRUE(blob);
  auto restored = OVNFileSigningInfo::initWithSerializedData(*blob);
  EXPECT_EQ(restored->dictionaryForReport(), file->dictionaryForReport());

  // Only a few fields are set here, which shows that missing optional values survive the round
  // trip as missing.
  OVNProcessSigningInfo process;
  process.setPid(4242);
  process.setSignType(1);
  process.setLastError("gone");
  auto processBlob = process.serialize();
  ASSERT_TRUE(processBlob);
  EXPECT_EQ(OVNProcessSigningInfo::initWithSerializedData(*processBlob)->dictionaryForReport(),
            process.dictionaryForReport());

  OVNSigningInfo base;
  base.setSignType(6);
  base.setIsValid(true);
  EXPECT_EQ(OVNSigningInfo::initWithSerializedData(*base.serialize())->dictionaryForReport(),
            base.dictionaryForReport());

  pf::Data garbage{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
  // Data that cannot be parsed gives a fresh record with default values, not a null pointer, so a
  // caller cannot detect damage by testing the result.
  EXPECT_EQ(OVNFileSigningInfo::initWithSerializedData(garbage)->dictionaryForReport(),
            OVNFileSigningInfo().dictionaryForReport());
}

TEST(SigningRecords, SecureCodingKeepsAuthorities) {
  auto file = filledFileRecord();
  auto archive = pf::archivedDataWithRootObject(pf::Value(file));
  ASSERT_TRUE(archive);
  auto decoded = pf::unarchivedObjectOfClass<OVNFileSigningInfo>(*archive);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->authorities(), file->authorities());
  EXPECT_EQ(decoded->dictionaryForReport(), file->dictionaryForReport());
  // A file record is not accepted where only the base class is allowed.
  EXPECT_EQ(pf::unarchivedObjectOfClass<OVNSigningInfo>(*archive), nullptr);
  // With the last argument true, subclasses of the requested class are accepted, so the same
  // archive that was refused above now decodes.
  EXPECT_TRUE(pf::unarchivedObjectOfClass<OVNSigningInfo>(*archive, nullptr, {}, true));
}

}  // namespace
