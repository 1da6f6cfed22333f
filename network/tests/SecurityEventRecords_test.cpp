/*
 * Checks how audit, threat and network event records survive keyed archiving, compare with each
 * other, and present themselves as report dictionaries and descriptions. Two helpers carry the
 * archive cases: one encodes a real object and decodes it again, the other writes chosen keys
 * under a record's class name to try input that the record's own encoder need not produce. Both
 * return null when nothing decodes, so a test asserts the pointer before it reads fields. The
 * timestamp and the sample user are fixed, which keeps expected values comparable between
 * separately built objects.
 */
#include <gtest/gtest.h>

#include "network/OVNAuditRecord.h"
#include "network/OVNNetworkExtensionEvent.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/UUID.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::archivedDataWithRootObject;
using platform::foundation::Coder;
using platform::foundation::Data;
using platform::foundation::Date;
using platform::foundation::unarchivedObjectOfClass;
using platform::foundation::UUID;
using platform::foundation::Value;

// A fixed instant instead of the clock, so records built apart have equal timestamps and any
// inequality must come from another field.
const Date kWhen = Date::dateWithTimeIntervalSince1970(1700000000);

// A failed encoding is noted with EXPECT_TRUE because the fatal ASSERT form cannot be used in a
// function that returns a value. The null result then stops the caller at its own ASSERT_TRUE.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
  std::optional<Data> data = archivedDataWithRootObject(Value(object));
  EXPECT_TRUE(data);
  return data ? unarchivedObjectOfClass<T>(*data) : nullptr;
}

// Each call builds a new object, so comparing a decoded user with user() tests field values and
// not object identity.
std::shared_ptr<OVNAuditMacUser> user() {
  auto u = OVNAuditMacUser::initWithUserID(501, std::string("alice"));
  u->setDomain(std::string("CORP"));
  u->setUuid(UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  return u;
}

class SecurityEventRecords : public platform::testing::TempRootTest {};

TEST_F(SecurityEventRecords, AuditRecordsRoundTripWithTheirUser) {
  auto remote = std::make_shared<OVNAuditRecordRemoteLogin>(kWhen);
  remote->setMacUser(user());
  remote->setRemoteAddress(std::string("192.0.2.7"));
  remote->setRemotePort(22);
  remote->setAddressType(4);
  remote->setLoginType(2);
  remote->setStatus(200);
  auto back = roundTrip(remote);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->eventTimestamp(), kWhen);
  EXPECT_EQ(back->status(), 200);
  EXPECT_EQ(back->remoteAddress(), "192.0.2.7");
  EXPECT_EQ(back->remotePort(), 22);
  EXPECT_EQ(back->loginType(), 2);
  ASSERT_TRUE(back->macUser());
  EXPECT_TRUE(back->macUser()->isEqual(*user()));
  EXPECT_EQ(back->macUser()->uuid(), user()->uuid());

  auto fork = std::make_shared<OVNAuditRecordFork>(kWhen);
  fork->setParentPID(1);
  fork->setChildPID(4242);
  auto forkBack = roundTrip(fork);
  ASSERT_TRUE(forkBack);
  EXPECT_EQ(forkBack->childPID(), 4242);

  // The local login's return value is not archived; the others keep theirs.
  auto local = std::make_shared<OVNAuditRecordLocalLogin>(kWhen);
  // The value must not be 0 here, or the check for 0 after decoding could not show that it was
  // left out of the archive.
  local->setReturnValue(7);
  local->setMacUser(user());
  auto localBack = roundTrip(local);
  ASSERT_TRUE(localBack);
  EXPECT_EQ(localBack->returnValue(), 0u);
  auto failure = std::make_shared<OVNAuditRecordAuthenticationError>(kWhen);
  failure->setUsername(std::string("bob"));
  // The same 7 as for the local login, but in this class it has to come back.
  failure->setReturnValue(7);
  auto failureBack = roundTrip(failure);
  ASSERT_TRUE(failureBack);
  EXPECT_EQ(failureBack->returnValue(), 7u);
  EXPECT_TRUE(failureBack->isEqual(*failure));
}

// The class name given here has to be the one under which T is archived, since the archive records
// the writer's name and the decoder is then asked for a T.
template <class T>
std::shared_ptr<T> decodeHandWritten(const char* className, std::function<void(Coder&)> write) {
  // Encode under the record's class name through a stand-in object of that name.
  struct Writer : platform::foundation::Object {
    std::string name;
    std::function<void(Coder&)> write;
    std::string className() const override { return name; }
    void encodeWithCoder(Coder& coder) const override { write(coder); }
  };
  auto w = std::make_shared<Writer>();
  w->name = className;
  w->write = std::move(write);
  // The pointer is converted to the base object type first; the archiver then reaches the local
  // Writer through its virtual className and encodeWithCoder.
  auto data = archivedDataWithRootObject(Value(platform::foundation::ObjectPtr(w)));
  EXPECT_TRUE(data);
  return data ? unarchivedObjectOfClass<T>(*data) : nullptr;
}

TEST_F(SecurityEventRecords, ArchivesFromOutsideAreCheckedFieldByField) {
  // Without a timestamp nothing decodes.
  EXPECT_FALSE(decodeHandWritten<OVNAuditRecordLocalLogin>(
      "OVNAuditRecordLocalLogin", [](Coder& c) { c.encodeInt32(1, "Status"); }));
  // A status above 255 keeps its low 8 bits.
  auto r = decodeHandWritten<OVNAuditRecordLocalLogin>("OVNAuditRecordLocalLogin", [](Coder& c) {
    // The timestamp is supplied because a record without one does not decode at all, which would
    // hide what happens to the status.
    c.encodeObject(Value(kWhen), "Timestamp");
    c.encodeInt32(300, "Status");
  });
  ASSERT_TRUE(r);
  // 300 is 256 + 44, so the decoded status is 44.
  EXPECT_EQ(r->status(), 300 & 0xff);
  // A user of another class is refused.
  EXPECT_FALSE(
      decodeHandWritten<OVNAuditRecordLocalLogin>("OVNAuditRecordLocalLogin", [](Coder& c) {
        // With a valid timestamp in place, the refusal can only come from the object under
        // MacUser.
        c.encodeObject(Value(kWhen), "Timestamp");
        c.encodeObject(Value(std::make_shared<OVNAuditRecordFork>(kWhen)), "MacUser");
      }));
  // A threat category list with a number is refused; texts are kept.
  EXPECT_FALSE(decodeHandWritten<ThreatInfoForIP>("ThreatInfoForIP", [](Coder& c) {
    // One wrong element refuses the whole object: the valid text beside the number does not rescue
    // it.
    c.encodeObject(Value(Value::Array{Value("malware"), Value(7)}), "threatCategory");
  }));
  auto ip = decodeHandWritten<ThreatInfoForIP>("ThreatInfoForIP", [](Coder& c) {
    c.encodeObject(Value("198.51.100.1"), "ip");
    c.encodeObject(Value(Value::Array{Value("malware"), Value("botnet")}), "threatCategory");
  });
  ASSERT_TRUE(ip);
  // Comparing with a vector also checks that the order of the texts is kept.
  EXPECT_EQ(ip->threatCategory, (std::vector<std::string>{"malware", "botnet"}));
}

TEST_F(SecurityEventRecords, EqualityOfAuthenticationRecordsIgnoresTheSigner) {
  auto a = std::make_shared<OVNAuditRecordUserAuthentication>(kWhen);
  a->setMacUser(user());
  a->setStatus(1);
  a->setReturnValue(5);
  a->setTeamID(std::string("TEAM1"));
  // Starting from a decoded copy makes the two records agree in everything, so each later setter
  // introduces one known difference.
  auto b = roundTrip(a);
  ASSERT_TRUE(b);
  b->setTeamID(std::string("TEAM2"));
  b->setSigningID(std::string("other"));
  b->setSignerType(3);
  EXPECT_TRUE(a->isEqual(*b));
  // 5 against 6: the return value does count, which shows that the equality above was not
  // trivially true.
  b->setReturnValue(6);
  EXPECT_FALSE(a->isEqual(*b));
  // Two records without a user are unequal even with the same timestamp, so a missing user does
  // not match another missing user.
  auto noUser = std::make_shared<OVNAuditRecordUserAuthentication>(kWhen);
  EXPECT_FALSE(noUser->isEqual(*std::make_shared<OVNAuditRecordUserAuthentication>(kWhen)));

  // Users: two without a name are not equal; domains and UUIDs both absent or equal.
  EXPECT_FALSE(OVNAuditMacUser(1, std::nullopt).isEqual(OVNAuditMacUser(1, std::nullopt)));
  EXPECT_TRUE(OVNAuditMacUser(1, "x").isEqual(OVNAuditMacUser(1, "x")));
  OVNAuditMacUser withDomain(1, "x");
  withDomain.setDomain(std::string("D"));
  // A domain on one side only is a difference.
  EXPECT_FALSE(withDomain.isEqual(OVNAuditMacUser(1, "x")));
  EXPECT_TRUE(user()->copy()->isEqual(*user()));
}

TEST_F(SecurityEventRecords, ReportsAndDescriptions) {
  auto r = std::make_shared<OVNAuditRecordAuthenticationError>(kWhen);
  r->setStatus(3);
  const Value::Dictionary report = r->dictionaryForReport();
  // The order of the keys is part of the expectation. The return value is listed although it was
  // never set, while the unset username gets no key.
  EXPECT_EQ(report.keys(), (std::vector<std::string>{"Timestamp", "Status", "ReturnValue"}));
  const std::string d = r->description();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test; the address after 0x changes from run to run and is left out.
  EXPECT_EQ(d.rfind("<OVNAuditRecordAuthenticationError: 0x", 0), 0u) << d;
  EXPECT_NE(d.find("Status : 3"), std::string::npos) << d;

  const Value::Dictionary userReport = user()->dictionaryForReport();
  EXPECT_EQ(userReport.keys(), (std::vector<std::string>{"UserId", "Username", "Domain", "UUID"}));
  // A user ID of 0 is still reported; only the absent texts drop their keys.
  EXPECT_EQ(OVNAuditMacUser(0, std::nullopt).dictionaryForReport().keys(),
            std::vector<std::string>{"UserId"});
  EXPECT_NE(user()->description().find("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), std::string::npos);
}

TEST_F(SecurityEventRecords, UserLookupByID) {
  // The form without a name takes it from the host's accounts, so this test needs ID 0 to be root
  // and no account with ID 3999999.
  auto root = OVNAuditMacUser::initWithUserID(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->username(), "root");
  EXPECT_FALSE(OVNAuditMacUser::initWithUserID(3999999));
  EXPECT_FALSE(OVNAuditMacUser::initWithUserID(-1));
}

TEST_F(SecurityEventRecords, NetworkEventAndThreatRecordsRoundTrip) {
  auto e = std::make_shared<OVNNetworkExtensionEvent>();
  e->isBrowser = true;
  e->isURLValid = true;
  e->destIP = "203.0.113.5";
  e->destPort = 443;
  e->ipVersion = 4;
  e->URL = "https://example.test/";
  e->pid = 99;
  auto eb = roundTrip(e);
  ASSERT_TRUE(eb);
  EXPECT_TRUE(eb->isBrowser);
  // Fields that were never set must come back as false or absent, not as some other default;
  // sourceIP below is the optional case.
  EXPECT_FALSE(eb->isDelayed);
  EXPECT_EQ(eb->destPort, 443);
  EXPECT_EQ(eb->URL, "https://example.test/");
  EXPECT_EQ(eb->pid, 99u);
  EXPECT_FALSE(eb->sourceIP);

  auto t = std::make_shared<ThreatInfoForURL>();
  t->url = "http://bad.test/";
  t->labsUriID = 12;
  t->riskLevel = "high";
  auto tb = roundTrip(t);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->labsUriID, 12u);
  EXPECT_EQ(tb->riskLevel, "high");
  EXPECT_FALSE(tb->threatName);
}

}  // namespace
