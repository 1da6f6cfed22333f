/*
 * Tests messages to a vended object: the tokens attached to them, the signature check on the
 * calling process, and the client wrapper OrvaneDistantObject with its retries, kept connections
 * and recorded exceptions. The fixture vends an EchoTarget under a service name chosen by the
 * test, and calls come from plain NSConnections, peer programs or the wrapper. EchoTarget counts
 * what it performs, and several tests end on that count, because it shows that a refused message
 * was not run. The timing settings are shared by the process and are reset after each test of the
 * fixture.
 */
#include "ipc/OrvaneDistantObject.h"
#include "ipc/Timing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/ZelConnectionAuthenticator.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/foundation/PropertyList.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/XPCListener.h"

using platform::foundation::NSException;
using platform::foundation::NSFailedAuthenticationException;
using platform::foundation::NSInvalidArgumentException;
using platform::foundation::NSPortTimeoutException;
using platform::xpc::DistantInvocation;
using platform::xpc::DistantProtocol;
using platform::xpc::DistantTarget;
using platform::xpc::NSConnection;
using platform::xpc::NSConnectionDelegate;

namespace {

using namespace std::chrono_literals;
using platform::foundation::Data;
using platform::foundation::Value;

constexpr const char* kProtocol = "DistantObjectTestProtocol";
constexpr const char* kStartUp = "com.orvane.DistantObjectTest.didStart";

// Declares each selector with its argument count and whether it is one-way. OrvaneDistantObject is
// given the protocol by name, so it has to be registered before an object is made.
std::shared_ptr<const DistantProtocol> testProtocol() {
  return DistantProtocol::registerProtocol(
      kProtocol, {{"echo:", 1, false}, {"wait", 0, false}, {"note:", 1, true}});
}

// The vended object: echoes, records one-way notes, and can hold an answer back.
class EchoTarget : public DistantTarget {
 public:
  std::optional<Value> performInvocation(const DistantInvocation& inv) override {
    // Counted before the selector is looked at, so a held or unknown message counts as performed
    // too. The tests compare this number to show what got through.
    ++calls;
    if (inv.selector == "echo:") return Value("echo " + inv.arguments.at(0).stringValue());
    if (inv.selector == "note:") {
      // m guards notes, and the wake-up serves a test waiting on cv for a one-way message.
      std::lock_guard lock(m);
      notes.push_back(inv.arguments.at(0).stringValue());
      cv.notify_all();
      return std::nullopt;
    }
    if (inv.selector == "wait") {
      std::unique_lock lock(m);
      // Holds the answer until release(); the 20 s limit keeps a test that does not release from
      // hanging. released stays set, so later calls return at once.
      cv.wait_for(lock, 20s, [&] { return released; });
      return Value(true);
    }
    throw NSException(NSInvalidArgumentException, "unknown " + inv.selector);
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  std::atomic<int> calls{0};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> notes;
  bool released = false;
};

// A sender that attaches whatever token the test chooses.
class TokenDelegate : public NSConnectionDelegate {
 public:
  explicit TokenDelegate(std::optional<Data> token) : token_(std::move(token)) {}
  std::optional<Data> authenticationDataForComponents(const Value::Array&) override {
    return token_;
  }

 private:
  std::optional<Data> token_;
};

// Attaches the system token and accepts any answer, counting its calls in a counter that
// outlives it.
class CountingDelegate : public NSConnectionDelegate {
 public:
  explicit CountingDelegate(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  std::optional<Data> authenticationDataForComponents(const Value::Array&) override {
    ++*calls_;
    return systemProfileData();
  }
  // Both callbacks share the one counter, so an answered message adds 2.
  bool authenticateComponents(const Value::Array&, const std::optional<Data>&) override {
    ++*calls_;
    return true;
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

// Signed by the build like the peers, so that the vending side's signature check accepts it.
class DistantObjectTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    testProtocol();
  }
  void TearDown() override {
    if (server) server->invalidate();
    // Puts the default timing back, so that a shortened retry delay does not carry into the next
    // test.
    ipc::setTiming({});
  }
  void vend(const std::string& name) {
    server = NSConnection::serviceConnectionWithName(name, target, authenticator);
    ASSERT_TRUE(server);
  }

  std::shared_ptr<EchoTarget> target = std::make_shared<EchoTarget>();
  // Owned by the fixture because the connections only hold it weakly; one test drops it on
  // purpose.
  std::shared_ptr<ZelConnectionAuthenticator> authenticator =
      std::make_shared<ZelConnectionAuthenticator>();
  std::shared_ptr<NSConnection> server;
};

class DistantObjectTokensTest : public platform::testing::TempRootTest {};

TEST_F(DistantObjectTokensTest, SixteenBytesThatFollowTheBootTimesLowByte) {
  const Data system = systemProfileDataForBootTime(1700000000.0);
  const Data client = clientProfileDataForBootTime(1700000000.0);
  ASSERT_EQ(system.size(), 16u);
  ASSERT_EQ(client.size(), 16u);
  EXPECT_NE(system, client);
  // 1700000000 is 6640625 times 256, so its low byte is 0; these have the low bytes 1, 255 and
  // 128. Each must change all 16 bytes of both tokens, not just some.
  for (double other : {1700000001.0, 1700000255.0, 1700000000.0 + 128}) {
    const Data s = systemProfileDataForBootTime(other);
    const Data c = clientProfileDataForBootTime(other);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NE(s[i], system[i]) << other << " byte " << i;
      EXPECT_NE(c[i], client[i]) << other << " byte " << i;
    }
  }
  // Only the low byte counts.
  EXPECT_EQ(systemProfileDataForBootTime(1700000000.0 + 256), system);
  EXPECT_GT(systemBootTime(), 0.0);
  EXPECT_EQ(systemProfileData(), systemProfileData());
  EXPECT_EQ(clientProfileData(), clientProfileDataForBootTime(systemBootTime()));
}

TEST_F(DistantObjectTokensTest, TablesComeFromTheInstallationSettings) {
  // Taken before the settings file exists, so these are the tokens from the default tables.
  const Data systemBefore = systemProfileDataForBootTime(1700000000.0);
  const Data clientBefore = clientProfileDataForBootTime(1700000000.0);
  const char* settings = "/Library/Preferences/com.orvane.distantobjects.plist";
  tempRoot().makeDirectory("/Library/Preferences");

  // A table of the wrong size is ignored; the other keeps its default.
  Value::Dictionary bad;
  // One byte short of the 16 a table needs.
  bad.set("SystemTokenTable", Value(Data(15, 0x11)));
  ASSERT_TRUE(
      platform::foundation::writePropertyListFile(Value(bad), tempRoot().path(settings).string(),
                                                  platform::foundation::PropertyListFormat::XML));
  EXPECT_EQ(systemProfileDataForBootTime(1700000000.0), systemBefore);

  Value::Dictionary good;
  good.set("SystemTokenTable", Value(Data(16, 0x11)));
  ASSERT_TRUE(
      platform::foundation::writePropertyListFile(Value(good), tempRoot().path(settings).string(),
                                                  platform::foundation::PropertyListFormat::XML));
  // B = 0x00 for this boot time: bytes 0-7 are S[i]^S[15-i] = 0, bytes 8-15 are S[i] = 0x11.
  Data expected(16, 0x11);
  std::fill(expected.begin(), expected.begin() + 8, 0x00);
  // The remainder is 0 for this value, so the subtraction only spells out that the low byte is 0.
  // Tokens were already computed earlier in this process, so a table kept from the first call
  // would fail here.
  EXPECT_EQ(systemProfileDataForBootTime(1700000000.0 - (1700000000 % 256)), expected);
  EXPECT_NE(systemProfileDataForBootTime(1700000000.0), systemBefore);
  // The file has no client table, so that token must not move.
  EXPECT_EQ(clientProfileDataForBootTime(1700000000.0), clientBefore);
}

TEST_F(DistantObjectTest, VendingSideAcceptsOnlyTheSystemToken) {
  vend("com.orvane.TokenTest");
  struct Case {
    std::optional<Data> token;
    bool accepted;
  };
  // Of the three messages only the first may be performed, which the count of 1 at the end
  // confirms.
  const Case cases[] = {
      {systemProfileData(), true}, {clientProfileData(), false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Held by a local until the connection is invalidated; a delegate passed as a temporary would
    // be gone before the message is sent.
    auto delegate = std::make_shared<TokenDelegate>(c.token);
    auto connection =
        NSConnection::connectionWithRegisteredName("com.orvane.TokenTest", std::nullopt);
    ASSERT_TRUE(connection);
    connection->setDelegate(delegate);
    connection->setReplyTimeout(20);
    // Made anew for each case, so that returnValue cannot hold an earlier answer.
    DistantInvocation inv{"echo:", {Value("x")}, std::nullopt};
    if (c.accepted) {
      connection->rootProxy()->forwardInvocation(inv);
      EXPECT_EQ(inv.returnValue, Value("echo x"));
    } else {
      try {
        connection->rootProxy()->forwardInvocation(inv);
        ADD_FAILURE() << "accepted a wrong token";
      } catch (const NSException& e) {
        EXPECT_EQ(e.name(), NSFailedAuthenticationException);
      }
    }
    connection->invalidate();
  }
  EXPECT_EQ(target->calls, 1);
}

// Delegates are held weakly: a connection that outlives its delegate never calls it, and fails
// closed (it neither sends nor performs messages any more) rather than running unchecked.
TEST_F(DistantObjectTest, AConnectionThatOutlivesItsDelegateNeverCallsIt) {
  vend("com.orvane.OutlivedTest");
  // True only when the call throws the authentication exception; an answer, or an exception of
  // another name, gives false.
  auto refused = [](const std::shared_ptr<NSConnection>& connection) {
    DistantInvocation inv{"echo:", {Value("late")}, std::nullopt};
    try {
      connection->rootProxy()->forwardInvocation(inv);
    } catch (const NSException& e) {
      return e.name() == NSFailedAuthenticationException;
    }
    return false;
  };
  DistantInvocation inv{"echo:", {Value("x")}, std::nullopt};

  // The sending side.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto delegate = std::make_shared<CountingDelegate>(calls);
  auto sender = NSConnection::connectionWithRegisteredName("com.orvane.OutlivedTest", std::nullopt);
  ASSERT_TRUE(sender);
  sender->setDelegate(delegate);
  sender->setReplyTimeout(20);
  sender->rootProxy()->forwardInvocation(inv);
  EXPECT_EQ(inv.returnValue, Value("echo x"));
  EXPECT_EQ(*calls, 2);  // the token attached, the answer checked
  // Drops the last owner, since the connection holds only a weak reference.
  delegate.reset();
  EXPECT_EQ(sender->delegate(), nullptr);
  EXPECT_TRUE(refused(sender));
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(target->calls, 1);

  // The vending side: its child connections hold the authenticator weakly too.
  auto client = NSConnection::connectionWithRegisteredName("com.orvane.OutlivedTest", std::nullopt);
  ASSERT_TRUE(client);
  auto token = std::make_shared<TokenDelegate>(systemProfileData());
  client->setDelegate(token);
  client->setReplyTimeout(20);
  // inv still holds echo x from the first call, so the target's count, not the return value, shows
  // that this one ran.
  client->rootProxy()->forwardInvocation(inv);
  EXPECT_EQ(target->calls, 2);
  authenticator.reset();
  // The token is still right and its delegate alive, so the refusal comes from the vending side
  // having lost its authenticator.
  EXPECT_TRUE(refused(client));
  EXPECT_EQ(target->calls, 2);
  sender->invalidate();
  client->invalidate();
}

// The token is computable by anyone: the vending side also wants the maker's signature.
TEST_F(DistantObjectTest, VendingSideAcceptsOnlyPeersSignedByTheMaker) {
  platform::log::CaptureSink capture;
  vend("com.orvane.SignedTest");
  struct Case {
    std::optional<Signature> signature;
    bool accepted;
  };
  // A case without a signature runs the peer program as it was built; the other two run copies
  // with the named signature.
  for (const Case& c : {Case{std::nullopt, true}, Case{Signature::Unsigned, false},
                        Case{Signature::ForeignTeam, false}}) {
    auto program = c.signature ? copyOf(peerProgram(), *c.signature) : peerProgram();
    auto peer = startPeer({"do-echo", "com.orvane.SignedTest"}, program);
    auto line = peer->readLine();
    ASSERT_TRUE(line);
    if (c.accepted) {
      EXPECT_EQ(*line, "reply echo x");
    } else {
      EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;
      // The capture spans the three cases, so the pid in the text ties the log line to this peer.
      EXPECT_TRUE(capture.contains("Invalid codesign detected for pid '" +
                                   std::to_string(peer->pid()) +
                                   "', drop the distributed object connection."));
    }
    EXPECT_EQ(peer->wait(), 0) << "the peer ends well (no sanitizer report)";
  }
  EXPECT_EQ(target->calls, 1);
}

// The same as an unprivileged local user (the token is no secret): as nobody, the maker's program
// is answered (so nobody reaches the socket) and an unsigned one is refused.
TEST_F(DistantObjectTest, PeersOfAnUnprivilegedUserGetTheSameSignatureCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peers as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  platform::log::CaptureSink capture;
  vend("com.orvane.NobodyTest");
  for (bool signedByMaker : {true, false}) {
    SCOPED_TRACE(signedByMaker ? "signed" : "unsigned");
    auto peer =
        startPeer({"--as-nobody", "do-echo", "com.orvane.NobodyTest"},
                  signedByMaker ? peerProgram() : copyOf(peerProgram(), Signature::Unsigned));
    auto line = peer->readLine();
    ASSERT_TRUE(line);
    // The same text must be absent for the signed peer and present for the unsigned one.
    const std::string refusal = "Invalid codesign detected for pid '" +
                                std::to_string(peer->pid()) +
                                "', drop the distributed object connection.";
    if (signedByMaker) {
      EXPECT_EQ(*line, "reply echo x");
      EXPECT_FALSE(capture.contains(refusal));
    } else {
      EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;
      EXPECT_TRUE(capture.contains(refusal));
    }
  }
  EXPECT_EQ(target->calls, 1);
}

// The vessel (BrokeredTest::driveVessel): a maker-signed program driven by another user from
// its exec stop is refused, whatever state it is left in for the check, and the message it is
// made to send afterwards (with the right token) is never performed.
TEST_F(DistantObjectTest, AProgramDrivenByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  platform::log::CaptureSink capture;
  vend("com.orvane.VesselTest");
  // A complete message with the right token, so it is the check on the sending program that has to
  // refuse it. note: would raise calls if performed.
  const std::string packet = callPacket(
      "invokeWithToken:selector:arguments:withReply:",
      {Value(systemProfileData()), Value("note:"), Value(Value::Array{Value("vessel")})}, true);
  const std::string socket =
      platform::xpc::XPCListener::socketPathForService("do.com.orvane.VesselTest");
  for (const char* mode : {"stopped", "traced", "asleep"}) {
    SCOPED_TRACE(mode);
    // The expected log line is passed as a function of the pid, which is known only once the
    // vessel runs.
    const std::string answer = driveVessel(
        mode, "path:" + socket,
        [](const std::string& pid) {
          return "Invalid codesign detected for pid '" + pid +
                 "', drop the distributed object connection.";
        },
        packet, capture);
    // The prefix is six characters long, so substr(6) leaves the reason. The skip ends the test
    // without trying the remaining modes.
    if (answer.rfind("skip: ", 0) == 0) GTEST_SKIP() << answer.substr(6);
    EXPECT_EQ(answer, "refused");
  }
  // Counted after the three modes, so a single message performed in one of them fails the test.
  EXPECT_EQ(target->calls, 0);
}

TEST_F(DistantObjectTest, ForwardsProtocolMessagesToTheVendedObject) {
  vend("com.orvane.EchoTest");
  auto object = OrvaneDistantObject::initWithName("com.orvane.EchoTest", kProtocol, std::nullopt);
  EXPECT_TRUE(object->shouldPersistConnection());
  EXPECT_TRUE(object->conformsToProtocol(kProtocol));
  EXPECT_FALSE(object->conformsToProtocol("OtherProtocol"));
  EXPECT_TRUE(object->respondsToSelector("echo:"));
  EXPECT_FALSE(object->respondsToSelector("launch:"));

  EXPECT_EQ(object->sendMessage("echo:", {Value("hi")}), Value("echo hi"));
  EXPECT_EQ(object->recentException(), std::nullopt);
  auto first = object->connection();
  EXPECT_EQ(object->sendMessage("echo:", {Value("again")}), Value("echo again"));
  EXPECT_EQ(object->connection(), first);  // kept between messages

  // A one-way message does not wait for its answer but arrives.
  EXPECT_EQ(object->sendMessage("note:", {Value("n1")}), std::nullopt);
  {
    // The note arrives on another thread. The predicate is tested before the first sleep, so a
    // note that came already is not missed.
    std::unique_lock lock(target->m);
    ASSERT_TRUE(target->cv.wait_for(lock, 20s, [&] { return !target->notes.empty(); }));
  }
  // Through the protocol checker, and undeclared messages are refused without being sent.
  DistantInvocation inv{"echo:", {Value("p")}, std::nullopt};
  object->poser()->forwardInvocation(inv);
  EXPECT_EQ(inv.returnValue, Value("echo p"));
  // Remembered so that the last check can prove that neither undeclared call reached the target.
  const int calls = target->calls;
  DistantInvocation undeclared{"launch:", {}, std::nullopt};
  EXPECT_THROW(object->poser()->forwardInvocation(undeclared), NSException);
  EXPECT_THROW(object->forwardInvocation(undeclared), NSException);
  EXPECT_EQ(target->calls, calls);
}

TEST_F(DistantObjectTest, MissingServerAnswersNilAfterFiveTriesAndIsRecorded) {
  platform::log::CaptureSink sink;
  auto object =
      OrvaneDistantObject::initWithName("com.orvane.NobodyHome", kProtocol, std::nullopt, true);
  // Must come before setTiming below, as it checks the default timeouts.
  EXPECT_EQ(ipc::timing().distantRequestTimeout, 300s);
  EXPECT_EQ(ipc::timing().distantReplyTimeout, 300s);
  auto timing = ipc::timing();
  // Shortens the pause between tries; the number of tries stays the same.
  timing.distantRetryDelay = 1ms;
  ipc::setTiming(timing);
  EXPECT_FALSE(object->isProxyValid());
  // Clears what was logged up to here, including by isProxyValid, which could spoil the exact
  // counts below.
  sink.clear();

  // The caller gets nil, not an exception; recentException() is where the failure is found.
  EXPECT_EQ(object->sendMessage("echo:", {Value("x")}), std::nullopt);
  ASSERT_TRUE(object->recentException());
  EXPECT_EQ(object->recentException()->name(), OrvaneNilProxyException);
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& m : sink.messages("gantu")) n += m == text;
    return n;
  };
  // The first try and four retries make five failures, while the retry message is logged with the
  // numbers 1 to 4.
  EXPECT_EQ(
      count("An exception was encountered while messaging the server: OrvaneNilProxyException."),
      5);
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(count("Attempting a retry of the DO call. Retry #" + std::to_string(i) + "."), 1);

  // The server comes up: the next message succeeds and clears the record.
  vend("com.orvane.NobodyHome");
  // The same object is used on purpose: it has to find the server without being made again.
  EXPECT_EQ(object->sendMessage("echo:", {Value("y")}), Value("echo y"));
  EXPECT_EQ(object->recentException(), std::nullopt);
}

TEST_F(DistantObjectTest, UnsetObjectsFindNoServer) {
  // The server exists, so what fails for the first object is its protocol name, not the server
  // name.
  vend("com.orvane.Unset");
  for (const auto& o :
       {OrvaneDistantObject::initWithName("com.orvane.Unset", "NoSuchProtocol", std::nullopt),
        OrvaneDistantObject::initWithName(std::nullopt, kProtocol, std::nullopt),
        OrvaneDistantObject::init()}) {
    EXPECT_FALSE(o->shouldPersistConnection());
    EXPECT_EQ(o->remoteServerName(), "");
    EXPECT_EQ(o->rootProxy(), nullptr);
    // These throw at the caller, unlike a server that is merely not running, for which sendMessage
    // returns nil and keeps a record.
    EXPECT_THROW(o->sendMessage("echo:", {Value("x")}), NSException);
  }
}

TEST_F(DistantObjectTest, StartUpNotificationAndUnpersistedConnectionsConnectAnew) {
  vend("com.orvane.RestartTest");
  auto object =
      OrvaneDistantObject::initWithName("com.orvane.RestartTest", kProtocol, std::string(kStartUp));
  ASSERT_EQ(object->sendMessage("echo:", {Value("1")}), Value("echo 1"));
  auto first = object->connection();
  ASSERT_TRUE(first);

  // Delivery runs in registration order, so this observer runs after the object's.
  auto delivered = std::make_shared<std::promise<void>>();
  int token = 0;
  // The address of the local token serves only as the observer's identity, so the observer is
  // removed before token goes out of scope.
  OVNDistributedNotificationCenter::addObserver(
      &token, [delivered](const platform::notify::Notification&) { delivered->set_value(); },
      std::string(kStartUp));
  OVNDistributedNotificationCenter::postNotificationName(kStartUp);
  ASSERT_EQ(delivered->get_future().wait_for(20s), std::future_status::ready);
  OVNDistributedNotificationCenter::removeObserver(&token);
  // The start-up notification alone drops the old connection; no further message is needed to
  // notice that it is stale.
  EXPECT_EQ(object->connection(), nullptr);
  EXPECT_FALSE(first->isValid());
  ASSERT_EQ(object->sendMessage("echo:", {Value("2")}), Value("echo 2"));
  // first is still held, so its address cannot be reused and the comparison is reliable.
  EXPECT_NE(object->connection(), first);

  // From here a connection lasts for one message, and the fourth echo shows that the next one is
  // opened on demand.
  object->setPersistConnection(false);
  EXPECT_EQ(object->sendMessage("echo:", {Value("3")}), Value("echo 3"));
  EXPECT_EQ(object->connection(), nullptr);
  EXPECT_EQ(object->sendMessage("echo:", {Value("4")}), Value("echo 4"));
}

TEST_F(DistantObjectTest, SlowAnswersAndDeadServersFailIntoTheRecord) {
  vend("com.orvane.SlowTest");
  auto object =
      OrvaneDistantObject::initWithName("com.orvane.SlowTest", kProtocol, std::nullopt, false, 0.2);
  // The reply timeout is 0.2 s and the target holds its answer for up to 20 s, so the timeout
  // comes first.
  EXPECT_EQ(object->sendMessage("wait", {}), std::nullopt);
  ASSERT_TRUE(object->recentException());
  EXPECT_EQ(object->recentException()->name(), NSPortTimeoutException);
  // Lets the target's held call finish now, not at its own 20 s limit.
  target->release();

  // The server goes away: the held connection dies and the next message finds no server. An
  // object of its own, whose answers may take their time on a loaded machine.
  auto held =
      OrvaneDistantObject::initWithName("com.orvane.SlowTest", kProtocol, std::nullopt, false, 30);
  ASSERT_EQ(held->sendMessage("echo:", {Value("a")}), Value("echo a"));
  server->invalidate();
  // Left empty so that TearDown does not invalidate it again.
  server.reset();
  EXPECT_EQ(held->sendMessage("echo:", {Value("b")}), std::nullopt);
  ASSERT_TRUE(held->recentException());
}

}  // namespace
