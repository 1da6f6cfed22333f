// The layer between real processes: an endpoint handed through a third process still connects,
// and a peer that dies answers every pending call once, through the error handler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/XPC.h"
#include "platform/xpc/tests/TestProtocol.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using platform::codesign::testing::ChildProcess;
using platform::foundation::Error;
using testing::ExportingDelegate;
using testing::TestService;
using testing::XPCTestProtocol;

class XPCProcessTest : public platform::testing::TempRootTest {};

pid_t readyPid(ChildProcess& child) {
  std::istringstream in(child.readLine());
  std::string word;
  pid_t pid = 0;
  in >> word >> pid;
  EXPECT_EQ(word, "ready");
  return pid;
}

std::shared_ptr<XPCConnection> connectByName(const std::string& name) {
  auto c = XPCConnection::initWithMachServiceName(name);
  c->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
  c->resume();
  return c;
}

TEST_F(XPCProcessTest, EndpointHandedThroughAThirdProcessStillConnects) {
  // This process listens anonymously; a keeper process holds the endpoint; a third process
  // fetches it from the keeper and connects to us through it.
  auto delegate = std::make_shared<ExportingDelegate>(std::make_shared<TestService>());
  auto listener = XPCListener::anonymousListener();
  listener->setDelegate(delegate);
  ASSERT_TRUE(listener->resume());

  ChildProcess keeper(XPC_TEST_PEER, {"serve", "com.orvane.test.keeper"});
  pid_t keeperPid = readyPid(keeper);
  auto toKeeper = connectByName("com.orvane.test.keeper");
  std::promise<void> kept;
  toKeeper->remoteObjectProxy<XPCTestProtocol>()->keepEndpoint(listener->endpoint(),
                                                              [&] { kept.set_value(); });
  ASSERT_EQ(kept.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(toKeeper->processIdentifier(), keeperPid);

  ChildProcess third(XPC_TEST_PEER, {"fetch", "com.orvane.test.keeper"});
  // The third process got our echo and saw this process as the endpoint's server.
  EXPECT_EQ(third.readLine(), "echo: through " + std::to_string(::getpid()));
  // And we saw the third process as the client.
  auto accepted = delegate->accepted();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]->processIdentifier(), third.pid());

  toKeeper->invalidate();
  delegate->invalidateAll();
  listener->invalidate();
}

TEST_F(XPCProcessTest, PeerThatDiesFailsPendingCallsOnceAndInterrupts) {
  ChildProcess server(XPC_TEST_PEER, {"serve", "com.orvane.test.dying"});
  readyPid(server);
  auto c = connectByName("com.orvane.test.dying");
  auto interrupted = std::make_shared<std::promise<void>>();
  auto interruptions = std::make_shared<std::atomic<int>>(0);
  c->setInterruptionHandler([interrupted, interruptions] {
    if ((*interruptions)++ == 0) interrupted->set_value();
  });
  auto errors = std::make_shared<std::atomic<int>>(0);
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::promise<std::int64_t>>();
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([errors, failed](const Error& e) {
     if ((*errors)++ == 0) failed->set_value(e.code());
   })->hold([replies] { (*replies)++; });
  // The hold has arrived once a later call is answered.
  std::promise<void> synced;
  c->remoteObjectProxy<XPCTestProtocol>()->echo("sync", [&](std::optional<std::string>) {
    synced.set_value();
  });
  ASSERT_EQ(synced.get_future().wait_for(20s), std::future_status::ready);

  server.reap();
  auto f = failed->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), NSXPCConnectionInterrupted);
  ASSERT_EQ(interrupted->get_future().wait_for(20s), std::future_status::ready);

  // Nothing serves the name now: the next call invalidates the connection.
  std::promise<std::int64_t> after;
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&](const Error& e) {
     after.set_value(e.code());
   })->echo("x", [&](std::optional<std::string>) { after.set_value(0); });
  auto af = after.get_future();
  ASSERT_EQ(af.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(af.get(), NSXPCConnectionInvalid);
  EXPECT_EQ(errors->load(), 1);
  EXPECT_EQ(replies->load(), 0);
  EXPECT_EQ(interruptions->load(), 1);
  c->invalidate();
}

}  // namespace
}  // namespace platform::xpc
