/*
 * Checks the broker client in three situations: no daemon started, daemons signed in different
 * ways, and a service that starts only after it was asked for. Answers come through callbacks, so
 * the tests carry them out through a semaphore or a promise and wait for them no longer than
 * kSafetyNet. The last test goes on to call the service over the listener endpoint it received,
 * since a non-null endpoint alone would not show that it works.
 */
#include "ipc/OVNOrvaneXPCBroker.h"

#include <gtest/gtest.h>

#include <future>

#include "ipc/testing/BrokeredTest.h"
#include "ipc/testing/EchoTestProtocol.h"
#include "platform/dispatch/Semaphore.h"

namespace {

using platform::dispatch::Semaphore;
using OrvaneXPCBrokerTest = BrokeredTest;

// Worked out afresh at each call, so several waits in a row each get the full kSafetyNet instead
// of sharing one deadline.
platform::dispatch::Time safetyNet() {
  return platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, kSafetyNet);
}

TEST_F(OrvaneXPCBrokerTest, EveryOperationFailsOnceNamingTheStatusCallWithoutDaemon) {
  OVNOrvaneXPCBroker broker;
  std::mutex m;
  std::vector<std::string> errors;
  Semaphore answered;
  // A missing error is stored as "(nil)", so an operation that succeeds still counts as an answer
  // and then fails the prefix check. The push comes before the signal, so three passed waits mean
  // at least three entries.
  auto note = [&](std::optional<std::string> error) {
    std::lock_guard lock(m);
    errors.push_back(error.value_or("(nil)"));
    answered.signal();
  };
  broker.versionWithReply([&](auto, std::optional<std::string> e) { note(e); });
  broker.postListenerEndpoint(nullptr, nullptr, std::string("com.orvane.test.svc"), note);
  broker.requestListenerEndpointForService(
      std::string("com.orvane.test.svc"),
      [&](auto, auto, std::optional<std::string> e) { note(e); });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(answered.wait(safetyNet()), 0);
  std::lock_guard lock(m);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors)
    EXPECT_EQ(e.rfind("Remote proxy error for selector 'statusWithReply:': ", 0), 0u) << e;
}

TEST_F(OrvaneXPCBrokerTest, VersionComesOnlyFromABrokerSignedByTheMaker) {
  struct Case {
    std::optional<Signature> signature;
    bool accepted;
  };
  // No signature means the broker program is run as it is; the other two cases run a copy signed
  // as the case says.
  for (const Case& c : {Case{std::nullopt, true}, Case{Signature::ForeignTeam, false},
                        Case{Signature::Unsigned, false}}) {
    auto broker =
        startBroker(c.signature ? copyOf(brokerProgram(), *c.signature) : brokerProgram());
    std::promise<std::pair<std::optional<std::string>, std::optional<std::string>>> result;
    OVNOrvaneXPCBroker().versionWithReply(
        [&](std::optional<std::string> version, std::optional<std::string> error) {
          result.set_value({version, error});
        });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    auto [version, error] = future.get();
    if (c.accepted) {
      EXPECT_EQ(version, std::optional<std::string>("1.4"));
      EXPECT_FALSE(error);
    } else {
      EXPECT_FALSE(version);
      // The pid ties the refusal to the very broker started in this round.
      EXPECT_EQ(error, "Invalid codesign detected. (pid: " + std::to_string(broker->pid()) + ").");
    }
  }
}

TEST_F(OrvaneXPCBrokerTest, RequestWaitsForTheServiceAndYieldsWorkingEndpoints) {
  auto broker = startBroker();
  using Endpoint = OVNOrvaneXPCBroker::Endpoint;
  std::promise<std::tuple<Endpoint, Endpoint, std::optional<std::string>>> result;
  // Must exist before the request is made, or the notification could pass unseen.
  NotificationWaiter asked(kOVNXPCRegistrationRequestNotification);
  OVNOrvaneXPCBroker().requestListenerEndpointForService(
      std::string("com.orvane.test.later"),
      [&](Endpoint listener, Endpoint control, std::optional<std::string> error) {
        result.set_value({listener, control, error});
      });
  ASSERT_TRUE(asked.waitFor(1));
  auto future = result.get_future();
  // A wait of zero only polls: the request has been announced, yet its reply is still pending.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  auto service = startPeer({"service", "com.orvane.test.later"});
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  auto [listener, control, error] = future.get();
  EXPECT_FALSE(error);
  ASSERT_TRUE(listener && control);

  auto connection = platform::xpc::XPCConnection::initWithListenerEndpoint(listener);
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<EchoTestProtocol>());
  connection->resume();
  std::promise<std::string> echoed;
  connection
      ->remoteObjectProxyWithErrorHandler<EchoTestProtocol>(
          [&](const auto& e) { echoed.set_value("error " + e.localizedDescription()); })
      ->echo("hi", [&](std::optional<std::string> r) { echoed.set_value(r.value_or("(nil)")); });
  auto echo = echoed.get_future();
  ASSERT_EQ(echo.wait_for(kSafetyNet), std::future_status::ready);
  // The pid shows that the call was answered in the started process: pid 4321 would give
  // "4321:hi".
  EXPECT_EQ(echo.get(), std::to_string(service->pid()) + ":hi");
  connection->invalidate();
}

}  // namespace
