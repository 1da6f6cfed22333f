#include "broker/OVNOrvaneXPCHandler.h"
#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/OVNServiceStatusProtocol.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/codesign/CheckLimits.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/RawSocket.h"
#include "platform/xpc/XPCMessage.h"

namespace {

using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;
using Endpoint = OVNOrvaneXPCBroker::Endpoint;
using Endpoints = std::tuple<Endpoint, Endpoint, std::optional<std::string>>;

class StatusObject : public OVNServiceStatusProtocol {
 public:
  void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) override {
    reply(std::string("2.0"));  // any text will do
  }
};

// A control listener as a service would run it: it accepts (or refuses) the daemon and keeps the
// connections it accepted, so that a test can end them.
class ControlListener : public platform::xpc::XPCListenerDelegate,
                        public std::enable_shared_from_this<ControlListener> {
 public:
  static std::shared_ptr<ControlListener> make(bool accept) {
    auto c = std::make_shared<ControlListener>();
    c->accept_ = accept;
    c->listener_->setDelegate(c);
    c->listener_->resume();
    return c;
  }
  ~ControlListener() override { listener_->invalidate(); }
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>&,
                                 const std::shared_ptr<XPCConnection>& c) override {
    if (!accept_) return false;
    c->setExportedInterface(XPCInterface::interfaceWithProtocol<OVNServiceStatusProtocol>());
    c->setExportedObject<OVNServiceStatusProtocol>(std::make_shared<StatusObject>());
    c->setInvalidationHandler([ended = ended_, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { ended->set_value(); });
    });
    c->resume();
    std::lock_guard lock(m_);
    accepted_.push_back(c);
    return true;
  }
  Endpoint endpoint() const { return listener_->endpoint(); }
  void endConnections() {
    std::lock_guard lock(m_);
    for (auto& c : accepted_) c->invalidate();
  }
  // Ready once the daemon's connection to this listener ended.
  std::future<void> ended() { return ended_->get_future(); }

 private:
  bool accept_ = true;
  std::shared_ptr<XPCListener> listener_ = XPCListener::anonymousListener();
  std::mutex m_;
  std::vector<std::shared_ptr<XPCConnection>> accepted_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
};

class OVNOrvaneXPCHandlerTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    NotificationWaiter started(kOVNXPCBrokerServerDidStartNotification);
    handler_ = OVNOrvaneXPCHandler::initSingleton();
    ASSERT_TRUE(handler_->isListening());
    ASSERT_TRUE(started.waitFor(1));
  }
  void TearDown() override {
    handler_->invalidate();
    handler_.reset();
  }

  std::optional<std::string> post(Endpoint listener, Endpoint control,
                                  std::optional<std::string> name) {
    std::promise<std::optional<std::string>> result;
    OVNOrvaneXPCBroker().postListenerEndpoint(
        listener, control, name, [&](std::optional<std::string> e) { result.set_value(e); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return future.get();
  }
  std::shared_future<Endpoints> request(std::optional<std::string> name) {
    auto result = std::make_shared<std::promise<Endpoints>>();
    OVNOrvaneXPCBroker().requestListenerEndpointForService(
        name, [result](Endpoint l, Endpoint c, std::optional<std::string> e) {
          result->set_value({l, c, e});
        });
    return result->get_future().share();
  }
  // A registered service: its listener and its control channel.
  struct Service {
    std::shared_ptr<XPCListener> listener = XPCListener::anonymousListener();
    std::shared_ptr<ControlListener> control;
  };
  Service registered(const std::string& name) {
    Service s{XPCListener::anonymousListener(), ControlListener::make(true)};
    EXPECT_EQ(post(s.listener->endpoint(), s.control->endpoint(), name), std::nullopt);
    return s;
  }

  platform::log::CaptureSink capture_;
  std::shared_ptr<OVNOrvaneXPCHandler> handler_;
};

TEST_F(OVNOrvaneXPCHandlerTest, ParkedRequestsAreAnsweredOnlyForTheirExactName) {
  NotificationWaiter asked(kOVNXPCRegistrationRequestNotification);
  NotificationWaiter registeredNote(kOVNXPCRegisteredNotification);
  auto first = request(std::string("svc"));
  auto second = request(std::string("svc"));
  std::vector<std::shared_future<Endpoints>> others{
      request(std::string("svc.extra")), request(std::string("svcX")), request(std::string("sv"))};
  ASSERT_TRUE(asked.waitFor(5));
  EXPECT_EQ(handler_->waitingRequestCount(), 5u);
  // Each request comes on a connection of its own, checked in parallel: in any order.
  std::vector<std::string> askedNames;
  for (const auto& n : asked.received())
    askedNames.push_back(n.userInfo->find(kOVNXPCRequestNameKey)->stringValue());
  std::sort(askedNames.begin(), askedNames.end());
  EXPECT_EQ(askedNames, (std::vector<std::string>{"sv", "svc", "svc", "svc.extra", "svcX"}));

  auto service = registered("svc");
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(kSafetyNet), std::future_status::ready);
    auto [listener, control, error] = f->get();
    EXPECT_FALSE(error);
    ASSERT_TRUE(listener && control);
    EXPECT_TRUE(listener->isEqual(*service.listener->endpoint()));
    EXPECT_TRUE(control->isEqual(*service.control->endpoint()));
  }
  for (auto& f : others)
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(handler_->waitingRequestCount(), 3u);
  EXPECT_EQ(handler_->registeredServiceNames(), std::vector<std::string>{"svc"});
  ASSERT_TRUE(registeredNote.waitFor(1));
  EXPECT_EQ(registeredNote.received()[0].userInfo->find(kOVNXPCRegisteredNameKey)->stringValue(),
            "svc");

  // A registered name is answered at once.
  auto now = request(std::string("svc"));
  ASSERT_EQ(now.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_TRUE(std::get<0>(now.get()));
}

TEST_F(OVNOrvaneXPCHandlerTest, NilArgumentsGetOneErrorReplyAndChangeNothing) {
  NotificationWaiter asked(kOVNXPCRegistrationRequestNotification);
  auto control = ControlListener::make(true);
  EXPECT_EQ(post(nullptr, control->endpoint(), std::string("svc")), "Arguments cannot be nil.");
  EXPECT_EQ(post(control->endpoint(), nullptr, std::string("svc")), "Arguments cannot be nil.");
  EXPECT_EQ(post(control->endpoint(), control->endpoint(), std::nullopt),
            "Arguments cannot be nil.");

  auto nilName = request(std::nullopt);
  ASSERT_EQ(nilName.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(nilName.get(),
            (Endpoints{nullptr, nullptr, std::string("Service Name cannot be nil.")}));
  EXPECT_EQ(handler_->waitingRequestCount(), 0u);
  EXPECT_TRUE(handler_->registeredServiceNames().empty());
  EXPECT_TRUE(asked.received().empty());
}

TEST_F(OVNOrvaneXPCHandlerTest, RegistrationWhoseControlChannelRefusesLeavesNoEntry) {
  auto good = registered("svc");
  ASSERT_EQ(handler_->registeredServiceNames(), std::vector<std::string>{"svc"});

  auto refusing = ControlListener::make(false);
  auto listener = XPCListener::anonymousListener();
  auto error = post(listener->endpoint(), refusing->endpoint(), std::string("svc"));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Error Domain="), std::string::npos) << *error;
  EXPECT_TRUE(capture_.waitForMessage("Service 'svc' is interrupted or invalidated.", kSafetyNet));
  EXPECT_TRUE(handler_->registeredServiceNames().empty());
}

TEST_F(OVNOrvaneXPCHandlerTest, EndOfAReplacedRegistrationKeepsTheNewerOne) {
  auto older = registered("svc");
  auto olderEnded = older.control->ended();
  auto newer = registered("svc");
  EXPECT_TRUE(capture_.contains("Found existing service name 'svc'."));
  // The daemon lets go of the replaced control connection; that forgets nothing.
  ASSERT_EQ(olderEnded.wait_for(kSafetyNet), std::future_status::ready);
  handler_->taskQueue()->sync([] {});
  ASSERT_EQ(handler_->registeredServiceNames(), std::vector<std::string>{"svc"});
  auto answer = request(std::string("svc"));
  ASSERT_EQ(answer.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_TRUE(std::get<0>(answer.get())->isEqual(*newer.listener->endpoint()));

  // The newer service going away forgets it.
  newer.control->endConnections();
  EXPECT_TRUE(capture_.waitForMessage("Service 'svc' is interrupted or invalidated.", kSafetyNet));
  EXPECT_TRUE(handler_->registeredServiceNames().empty());
}

// A name that a live service holds is not taken over by another signed program (here the peer
// program, signed by the maker under another identifier); clients still reach the holder.
TEST_F(OVNOrvaneXPCHandlerTest, NameOfALiveServiceGoesOnlyToTheSameProgram) {
  auto holder = registered("com.orvane.test.held");
  auto peer = startPeer({"service", "com.orvane.test.held"});
  ASSERT_EQ(peer->readLine(), std::optional<std::string>("started"));
  const std::string refusal = "Refused to register 'com.orvane.test.held' for pid " +
                              std::to_string(peer->pid()) +
                              ": the name is held by the live service of pid " +
                              std::to_string(::getpid()) + ", another program.";
  EXPECT_TRUE(capture_.waitForMessage(refusal, kSafetyNet));
  auto answer = request(std::string("com.orvane.test.held"));
  ASSERT_EQ(answer.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_TRUE(std::get<0>(answer.get())->isEqual(*holder.listener->endpoint()));
}

// A client that asks and asks but never reads its replies, and a registration whose control
// endpoint takes no connection requests: neither holds up the daemon's lookups; the silent client
// is disconnected once it has taken nothing for the slow-peer bound.
TEST_F(OVNOrvaneXPCHandlerTest, PeersThatTakeNothingStallNoLookup) {
  XPCConnection::setSlowPeerTimeout(std::chrono::milliseconds(300));
  auto service = registered("svc");

  int silent = platform::testing::connectSeqPacket(
      XPCListener::socketPathForService(kOVNXPCBrokerServiceName));
  ASSERT_GE(silent, 0);
  for (std::uint64_t id = 1; id <= 2000; ++id) {
    platform::foundation::Coder arguments;
    arguments.encodeObject(platform::foundation::Value("svc"), "0");
    platform::xpc::Message m;
    m.kind = platform::xpc::Message::Kind::Call;
    m.id = id;
    m.selector = "xpcListenerEndpointForService:withReply:";
    m.arguments = *arguments.encodedData();
    m.wantsReply = true;
    auto packets = platform::xpc::packetsOfMessage(*platform::xpc::encodeMessage(m));
    if (::send(silent, packets[0].data(), packets[0].size(), MSG_NOSIGNAL) < 0) break;
  }

  // A control endpoint whose listener never takes connection requests: its queue is full.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  while (::send(sv[1], "x", 1, MSG_NOSIGNAL) == 1) {
  }
  auto stuffed = std::make_shared<platform::xpc::XPCListenerEndpoint>(
      platform::foundation::FileDescriptor(sv[1]));
  auto other = XPCListener::anonymousListener();
  EXPECT_TRUE(post(other->endpoint(), stuffed, std::string("stuffed")));

  auto answer = request(std::string("svc"));
  ASSERT_EQ(answer.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_TRUE(std::get<0>(answer.get())->isEqual(*service.listener->endpoint()));
  EXPECT_TRUE(capture_.waitFor(
      [](const std::vector<platform::log::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const auto& r) {
          return r.message.find("the peer does not take its data") != std::string::npos;
        });
      },
      kSafetyNet));
  ::close(silent);
  ::close(sv[0]);
  XPCConnection::setSlowPeerTimeout(std::chrono::seconds(5));
}

TEST_F(OVNOrvaneXPCHandlerTest, ParkedRequestOfAClientThatWentAwayIsDropped) {
  NotificationWaiter asked(kOVNXPCRegistrationRequestNotification);
  auto connection = XPCConnection::initWithMachServiceName(
      kOVNXPCBrokerServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
  connection->resume();
  connection->remoteObjectProxy<OVNOrvaneXPCInterfaceProtocol>()->xpcListenerEndpointForService(
      std::string("ghost"), [](Endpoint, Endpoint, std::optional<std::string>) {});
  ASSERT_TRUE(asked.waitFor(1));
  EXPECT_EQ(handler_->waitingRequestCount(), 1u);

  connection->invalidate();
  EXPECT_TRUE(capture_.waitForMessage(
      "Client of the waiting request for the service 'ghost' is gone. Drop the request.",
      kSafetyNet));
  EXPECT_EQ(handler_->waitingRequestCount(), 0u);
}

// A client connection of this process to the daemon, and look-ups made on it.
std::shared_ptr<XPCConnection> daemonConnection() {
  auto connection = XPCConnection::initWithMachServiceName(
      kOVNXPCBrokerServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
  connection->resume();
  return connection;
}

std::shared_future<Endpoints> lookUp(const std::shared_ptr<XPCConnection>& connection,
                                     const std::string& name) {
  auto result = std::make_shared<std::promise<Endpoints>>();
  connection->remoteObjectProxy<OVNOrvaneXPCInterfaceProtocol>()->xpcListenerEndpointForService(
      name, [result](Endpoint l, Endpoint c, std::optional<std::string> e) {
        result->set_value({l, c, e});
      });
  return result->get_future().share();
}

// The error text of a look-up answered within the safety net (nullopt: an answer without one).
std::optional<std::string> errorOf(const std::shared_future<Endpoints>& answer) {
  EXPECT_EQ(answer.wait_for(kSafetyNet), std::future_status::ready);
  return std::get<2>(answer.get());
}

// Names are bounded (a 4 MiB name is neither parked nor registered), and so are the look-ups that
// one connection and one user may park; a connection that goes frees its share.
TEST_F(OVNOrvaneXPCHandlerTest, ServiceNamesAndParkedLookUpsAreBounded) {
  const std::string tooLong(OVNOrvaneXPCHandler::kMaximumServiceNameLength + 1, 'n');
  const std::string huge(4 << 20, 'n');
  const std::string longest(OVNOrvaneXPCHandler::kMaximumServiceNameLength, 'n');
  auto first = daemonConnection();
  for (const auto* name : {&tooLong, &huge})
    EXPECT_EQ(errorOf(lookUp(first, *name)), "The service name is too long.");
  auto control = ControlListener::make(true);
  EXPECT_EQ(post(XPCListener::anonymousListener()->endpoint(), control->endpoint(), huge),
            "The service name is too long.");
  EXPECT_EQ(handler_->waitingRequestCount(), 0u);
  EXPECT_TRUE(handler_->registeredServiceNames().empty());

  // Per connection: the one past the bound is refused at once (and, coming after the others on
  // the same connection, shows that they were parked).
  const std::size_t perConnection = OVNOrvaneXPCHandler::kMaximumParkedPerConnection;
  const std::size_t perUser = OVNOrvaneXPCHandler::kMaximumParkedPerUser;
  std::vector<std::shared_ptr<XPCConnection>> connections{first};
  std::vector<std::shared_future<Endpoints>> parked;
  for (std::size_t i = 0; i < perConnection; ++i)
    parked.push_back(lookUp(first, i == 0 ? longest : "ghost." + std::to_string(i)));
  EXPECT_EQ(errorOf(lookUp(first, "ghost.more")), "Too many requests wait for services.");
  EXPECT_EQ(handler_->waitingRequestCount(), perConnection);

  // Per user: further connections of the same user fill its share (each one's refused look-up
  // past its own bound shows the others handled); then even a new connection's first look-up is
  // refused.
  while (connections.size() * perConnection < perUser) {
    auto more = daemonConnection();
    for (std::size_t i = 0; i < perConnection; ++i)
      parked.push_back(
          lookUp(more, "ghost." + std::to_string(connections.size()) + "." + std::to_string(i)));
    EXPECT_EQ(errorOf(lookUp(more, "ghost.more")), "Too many requests wait for services.");
    connections.push_back(more);
  }
  auto last = daemonConnection();
  EXPECT_EQ(errorOf(lookUp(last, "ghost.last")), "Too many requests wait for services.");
  EXPECT_EQ(handler_->waitingRequestCount(), perUser);
  for (const auto& p : parked)
    EXPECT_NE(p.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The first connection goes with its look-ups; the user may park again.
  first->invalidate();
  EXPECT_TRUE(capture_.waitFor(
      [&](const std::vector<platform::log::Record>& records) {
        return static_cast<std::size_t>(
                   std::count_if(records.begin(), records.end(), [](const auto& r) {
                     return r.message.find("is gone. Drop the request.") != std::string::npos;
                   })) == perConnection;
      },
      kSafetyNet));
  auto again = lookUp(last, "ghost.again");
  EXPECT_EQ(errorOf(lookUp(last, tooLong)), "The service name is too long.");
  EXPECT_NE(again.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(handler_->waitingRequestCount(), perUser - perConnection + 1);
}

// Names of the product's root services: a maker-signed program run by another user cannot register
// them (not even while they are free), root can; the same user may register other names.
TEST_F(OVNOrvaneXPCHandlerTest, RootServiceNamesAreRegisteredByRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peers as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  const std::vector<std::string> rootNames = {"com.orvane.bootstrap.installer",
                                              "com.orvane.installer.downloaderControllerService",
                                              "com.orvane.configxpc", "com.orvane.YotJWToken"};
  for (const auto& name : rootNames) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(OVNOrvaneXPCHandler::isRootServiceName(name));
    auto squatter = startPeer({"--as-nobody", "direct-register", name});
    EXPECT_EQ(squatter->readLine(),
              std::optional<std::string>("refused Only root may register this service name."));
    EXPECT_EQ(squatter->wait(), 0);
    EXPECT_TRUE(capture_.contains("Refused to register '" + name +
                                  "' for uid 65534: the name belongs to a service that runs as "
                                  "root."));
  }
  EXPECT_TRUE(handler_->registeredServiceNames().empty());

  auto other = startPeer({"--as-nobody", "direct-register", "com.orvane.test.unprivileged"});
  EXPECT_EQ(other->readLine(), std::optional<std::string>("registered"));
  auto root = startPeer({"direct-register", rootNames[0]});
  EXPECT_EQ(root->readLine(), std::optional<std::string>("registered"));
  EXPECT_EQ(other->wait(), 0);
  EXPECT_EQ(root->wait(), 0);
}

TEST_F(OVNOrvaneXPCHandlerTest, AcceptsOnlyClientsSignedByTheMaker) {
  struct Case {
    std::optional<Signature> signature;
    bool accepted;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{Signature::Unsigned, false},
                        Case{Signature::ForeignTeam, false}}) {
    auto peer =
        startPeer({"version"}, c.signature ? copyOf(peerProgram(), *c.signature) : peerProgram());
    auto line = peer->readLine();
    ASSERT_TRUE(line);
    const std::string refusal = "Invalid codesign detected for PID: '" +
                                std::to_string(peer->pid()) + "', drop the xpc connection.";
    if (c.accepted) {
      EXPECT_EQ(*line, "version 1.4");
      EXPECT_FALSE(capture_.contains(refusal));
    } else {
      EXPECT_EQ(line->rfind("error Remote proxy error for selector 'statusWithReply:'", 0), 0u)
          << *line;
      EXPECT_TRUE(capture_.contains(refusal));
    }
  }
}

// The attack of an unprivileged local user: the peers run as nobody. The maker's program is served
// (so nobody does reach the daemon's socket); unsigned and foreign-signed ones are refused.
TEST_F(OVNOrvaneXPCHandlerTest, PeersOfAnUnprivilegedUserGetTheSameSignatureCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peers as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  struct Case {
    std::optional<Signature> signature;
    bool accepted;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{Signature::Unsigned, false},
                        Case{Signature::ForeignTeam, false}}) {
    SCOPED_TRACE(c.accepted ? "signed" : "not the maker's");
    auto peer = startPeer({"--as-nobody", "direct-status"},
                          c.signature ? copyOf(peerProgram(), *c.signature) : peerProgram());
    auto line = peer->readLine();
    ASSERT_TRUE(line);
    const std::string refusal = "Invalid codesign detected for PID: '" +
                                std::to_string(peer->pid()) + "', drop the xpc connection.";
    if (c.accepted) {
      EXPECT_EQ(*line, "status 1.4");
      EXPECT_FALSE(capture_.contains(refusal));
    } else {
      EXPECT_EQ(line->rfind("error ", 0), 0u) << *line;
      EXPECT_TRUE(capture_.contains(refusal));
    }
    EXPECT_EQ(peer->wait(), 0);
  }
}

// A child connects, then runs a signed program while its parent keeps a duplicate of the socket:
// the checked program is served, and the first message of the parent ends the connection.
TEST_F(OVNOrvaneXPCHandlerTest, ParentOfAPeerThatConnectedAndRanASignedProgramCannotSpeak) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // inherited by the child: no close-on-exec
  ASSERT_GE(fd, 0);
  platform::foundation::FileDescriptor kept(fd);
  auto child = startPeer({"connect-exec"}, peerProgram(), kept.get());
  ASSERT_EQ(child->readLine(), std::optional<std::string>("replied"));

  platform::xpc::Message m;
  m.kind = platform::xpc::Message::Kind::Call;
  m.id = 2;
  m.selector = "xpcListenerEndpointForService:withReply:";
  platform::foundation::Coder arguments;
  arguments.encodeObject(platform::foundation::Value("com.orvane.test.hijack"), "0");
  m.arguments = *arguments.encodedData();
  m.wantsReply = true;
  auto packets = platform::xpc::packetsOfMessage(*platform::xpc::encodeMessage(m));
  ASSERT_GT(::send(kept.get(), packets[0].data(), packets[0].size(), MSG_NOSIGNAL), 0);

  EXPECT_TRUE(capture_.waitFor(
      [](const std::vector<platform::log::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const auto& r) {
          return r.message.rfind("Sender check failed on ", 0) == 0;
        });
      },
      kSafetyNet));
  ASSERT_TRUE(child->writeLine("check"));
  EXPECT_EQ(child->readLine(), std::optional<std::string>("ended"));
  // The forged request reached nothing: it was never parked (a parked request of a client gone
  // is dropped with a line naming its service).
  handler_->taskQueue()->sync([] {});
  for (const auto& r : capture_.records())
    EXPECT_EQ(r.message.find("com.orvane.test.hijack"), std::string::npos) << r.message;
}

// A maker-signed program that runs nothing of its own, driven by another user from its exec
// stop: let go stopped, kept traced, or left asleep in a system call (not stopped, not traced,
// but its start hook never ran) while the daemon checks it. Each is refused, and what it is made
// to send afterwards reaches nothing.
TEST_F(OVNOrvaneXPCHandlerTest, AProgramDrivenByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  const std::string packet =
      callPacket("xpcListenerEndpointForService:withReply:",
                 {platform::foundation::Value("com.orvane.test.vessel")}, true);
  const std::string socket = XPCListener::socketPathForService(kOVNXPCBrokerServiceName);
  for (const char* mode : {"stopped", "traced", "asleep"}) {
    SCOPED_TRACE(mode);
    const std::string answer = driveVessel(
        mode, "path:" + socket,
        [](const std::string& pid) {
          return "Invalid codesign detected for PID: '" + pid + "', drop the xpc connection.";
        },
        packet, capture_);
    if (answer.rfind("skip: ", 0) == 0) GTEST_SKIP() << answer.substr(6);
    EXPECT_EQ(answer, "refused");
  }
  handler_->taskQueue()->sync([] {});
  EXPECT_FALSE(capture_.contains("Codesign is valid for the connection"));
  for (const auto& r : capture_.records())
    EXPECT_EQ(r.message.find("com.orvane.test.vessel"), std::string::npos) << r.message;
}

// Another user floods the daemon's check pool with a large program signed by an identity of its
// own (240 MiB hashed by every check, touched between connections so that no cached hash could
// hold, 60 connections waiting at all times) while root calls the daemon. One user's checks take
// at most two of the pool's threads and the users are served in turn, so root's connection is
// checked at once: each call answers within a second, and fewer of the flood's checks end
// meanwhile than wait ahead of it (served in order of arrival, root would wait for them all).
TEST_F(OVNOrvaneXPCHandlerTest, RootIsAnsweredWhileAnotherUserFloodsTheCheckPool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as the user nobody";
  namespace cs = platform::codesign;
  struct stat self {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  if (!cs::codeHashCache::keeps(cs::FileIdentity::of(self)))
    GTEST_SKIP() << "this test program belongs to another user: every check hashes it";
  auto version = [] {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    const auto started = std::chrono::steady_clock::now();
    OVNOrvaneXPCBroker().versionWithReply(
        [answer](std::optional<std::string> v, std::optional<std::string>) {
          answer->set_value(v);
        });
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return std::make_pair(future.get(), std::chrono::steady_clock::now() - started);
  };
  // The first check of this program hashes it; later ones find its hash kept.
  ASSERT_EQ(version().first, std::optional<std::string>("1.4"));

  // The attacker's program: the peer program without its signature, grown to a size within the
  // bound (the signed copy is written in full, so it occupies what it claims), signed with the
  // hardened runtime by a root of the attacker's own, and the attacker's file.
  constexpr std::uint64_t kCodeSize = 240ull << 20;
  static_assert(kCodeSize <= cs::kMaximumCodeSize);
  std::string why;
  auto program = platform::testing::copyProgramForOtherUsers(tempRoot(), peerProgram(),
                                                             "/usr/libexec/ipc-test-flood", &why);
  if (!program) GTEST_SKIP() << why;
  {
    platform::foundation::FileDescriptor fd(::open(program->c_str(), O_RDWR | O_CLOEXEC));
    cs::EmbeddedSignature embedded;
    ASSERT_EQ(cs::readEmbeddedSignature(fd.get(), &embedded), cs::ReadResult::Signed);
    ASSERT_LT(embedded.contentSize, kCodeSize);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kCodeSize)), 0);
  }
  auto attackerRoot = cs::testing::makeRoot({"Attacker Root", "Attacker", "", true, {}, ""});
  auto attacker = cs::testing::issue(attackerRoot, {"Attacker", "Attacker", "ATTACKER01"});
  cs::SigningOptions options;
  options.identifier = "com.orvane.ipc-test-peer";
  options.identity = cs::testing::identityOf(attacker, {attackerRoot});
  options.flags = cs::kCodeFlagRuntime;
  ASSERT_EQ(cs::sign(program->string(), options), cs::kStatusSuccess);
  ASSERT_EQ(::chown(program->c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(program->c_str(), 0755), 0);

  constexpr std::size_t kFlood = 60;  // below the waiting connections one user may have (64)
  auto flooder = startPeer({"--as-nobody", "flood", std::to_string(kFlood)}, program->string());
  ASSERT_EQ(flooder->readLine(), std::optional<std::string>("flooding"));
  const std::string pid = std::to_string(flooder->pid());
  const std::string checking = "Received new connection from PID: '" + pid + "'";
  const std::string refused =
      "Invalid codesign detected for PID: '" + pid + "', drop the xpc connection.";
  auto count = [&](const std::string& message) {
    const auto records = capture_.records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const auto& r) { return r.message == message; }));
  };
  // The pool is busy with the flood: checks of it have begun.
  ASSERT_TRUE(capture_.waitFor(
      [&](const std::vector<platform::log::Record>& records) {
        return std::count_if(records.begin(), records.end(),
                             [&](const auto& r) { return r.message == checking; }) >= 2;
      },
      kSafetyNet));

  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    const std::size_t refusedBefore = count(refused);
    const auto [answer, took] = version();
    EXPECT_EQ(answer, std::optional<std::string>("1.4"));
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Fewer of the flood's checks ended meanwhile than wait ahead of root's connection.
    EXPECT_LT(count(refused) - refusedBefore, kFlood / 2);
  }
  ASSERT_TRUE(flooder->writeLine("stop"));
  ASSERT_TRUE(flooder->waitForLine("stopped "));
  EXPECT_EQ(flooder->wait(), 0);

  // In the order of the daemon's log: the flood never held every thread of the pool (one user's
  // checks at once are bounded), and root's checks began while the flood's were running (not in
  // a lull of the flood).
  const std::string rootChecking =
      "Received new connection from PID: '" + std::to_string(::getpid()) + "'";
  std::size_t floodInCheck = 0, mostInCheck = 0, rootBesideFlood = 0;
  for (const auto& r : capture_.records()) {
    if (r.message == checking) {
      mostInCheck = std::max(mostInCheck, ++floodInCheck);
    } else if (r.message == refused && floodInCheck > 0) {
      --floodInCheck;
    } else if (r.message == rootChecking && floodInCheck > 0) {
      ++rootBesideFlood;
    }
  }
  EXPECT_GE(mostInCheck, 1u);
  EXPECT_LT(mostInCheck, platform::xpc::XPCListener::kMaximumConcurrentOffers);
  EXPECT_GE(rootBesideFlood, 1u);
}

TEST_F(OVNOrvaneXPCHandlerTest, GarbageOnTheDaemonSocketEndsThatConnectionOnly) {
  int fd = platform::testing::connectSeqPacket(
      XPCListener::socketPathForService(kOVNXPCBrokerServiceName), false);
  ASSERT_GE(fd, 0);
  const char garbage[] = "\0bplist00 but not really";
  char buffer[1024];
  pollfd p{fd, POLLIN, 0};
  // The daemon's hello comes first.
  ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())), 0);
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  ASSERT_GT(::send(fd, garbage, sizeof garbage, 0), 0);
  ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())), 0);
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0);
  ::close(fd);

  std::promise<std::optional<std::string>> version;
  OVNOrvaneXPCBroker().versionWithReply([&](auto v, auto) { version.set_value(v); });
  auto future = version.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(future.get(), std::optional<std::string>("1.4"));
}

}  // namespace
