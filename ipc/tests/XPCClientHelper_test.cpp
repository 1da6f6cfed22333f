/*
 * Exercises the client side of brokered connections against peer processes: when status handlers
 * are called, how helpers share one entry of the connection table, and which errors explain an
 * absent proxy. A test passes a StatusRecorder's handler to connectService and blocks in waitFor
 * until enough calls have arrived. Connects and disconnects take effect on the shared task queue,
 * so settle() must come between such a call and a look at the table. The fixture also stretches
 * the retry delay, which leaves registration announcements as the way a late service gets joined.
 */
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/Timing.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ipc/testing/BrokeredTest.h"
#include "ipc/testing/EchoTestProtocol.h"
#include "platform/log/CaptureSink.h"

namespace {

using Proxy = OVNXPCClientHelper::Proxy;

// Status calls of one handler, in order: the peer's pid for a proxy, 0 for nil.
class StatusRecorder {
 public:
  // The returned handler holds a bare pointer to this recorder, so the recorder must outlive the
  // helper it is given to. The tests declare recorders before helpers for that reason.
  OVNXPCClientHelper::StatusHandler handler() {
    return [this](Proxy proxy) {
      std::lock_guard lock(m_);
      calls_.push_back(proxy ? proxy->connection()->processIdentifier() : 0);
      // Keeps the newest proxy alive after the callback returns; a nil call lets it go.
      last_ = proxy;
      cv_.notify_all();
    };
  }
  // The count n runs from construction and is never reset: after a connect and a loss, the next
  // connect is waitFor(3), not waitFor(1).
  bool waitFor(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return calls_.size() >= n; });
  }
  std::vector<pid_t> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<pid_t> calls_;
  Proxy last_;
};

class XPCClientHelperTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    ipc::Timing timing;
    // Timing is process-wide, so TearDown puts the defaults back for the tests that follow.
    timing.clientRetryDelay = std::chrono::minutes(10);
    ipc::setTiming(timing);
  }
  void TearDown() override { ipc::setTiming({}); }
  static OVNXPCClientHelper::Protocol echoProtocol() {
    return platform::xpc::XPCInterface::interfaceWithProtocol<EchoTestProtocol>();
  }
  // "reply ..." or "error ..." of an echo through the helper's proxy.
  static std::string echo(OVNXPCClientHelper& helper, const std::string& service,
                          const std::string& text) {
    // Shared because both the error handler and the reply block keep it, and either may be the one
    // that fulfils it.
    auto result = std::make_shared<std::promise<std::string>>();
    auto proxy = std::dynamic_pointer_cast<EchoTestProtocol>(helper.remoteObjectProxyForService(
        service, [result](const std::string& e) { result->set_value("error " + e); }));
    // No else branch is needed: when the helper has no proxy it has already given the reason to
    // the error handler, which set the value.
    if (proxy)
      proxy->echo(text, [result](std::optional<std::string> r) {
        result->set_value("reply " + r.value_or(""));
      });
    auto future = result->get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return future.get();
  }
  // An empty barrier returns once the tasks queued before it have run, so their effects are
  // visible to the caller.
  static void settle() {
    OVNXPCClientHelper::sharedTaskQueue()->barrierSync([] {});
  }
};

TEST_F(XPCClientHelperTest, HelpersShareOneConnectionThatComesWhenTheServiceRegisters) {
  const std::string name = "com.orvane.test.shared";
  auto broker = startBroker();
  StatusRecorder first, second;
  {
    OVNXPCClientHelper a, b;
    a.connectService(name, echoProtocol(), first.handler());
    b.connectService(name, echoProtocol(), second.handler());
    settle();
    // The entry exists as soon as a helper asks for the service, before any process has registered
    // it.
    EXPECT_EQ(OVNXPCClientHelper::clientConnections().count(name), 1u);

    auto service = startPeer({"service", name});
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(first.calls(), std::vector<pid_t>{service->pid()});
    EXPECT_EQ(second.calls(), std::vector<pid_t>{service->pid()});
    // The peer puts its own pid before the text, e.g. "reply 4321:hi", which proves that the call
    // crossed into the service process.
    EXPECT_EQ(echo(a, name, "hi"), "reply " + std::to_string(service->pid()) + ":hi");

    // One helper leaving must not close the connection under the other; the entry goes when the
    // last helper, b, disconnects.
    a.disconnectService(name);
    settle();
    ASSERT_EQ(OVNXPCClientHelper::clientConnections().count(name), 1u);
    EXPECT_EQ(echo(b, name, "still"), "reply " + std::to_string(service->pid()) + ":still");
    b.disconnectService(name);
    settle();
    EXPECT_EQ(OVNXPCClientHelper::clientConnections().count(name), 0u);
  }
}

TEST_F(XPCClientHelperTest, LossIsReportedOnceAndARegisteringServiceIsJoinedAtOnce) {
  const std::string name = "com.orvane.test.loss";
  auto broker = startBroker();
  auto service = startPeer({"service", name});
  StatusRecorder replaced, current, late;
  OVNXPCClientHelper helper, other;
  helper.connectService(name, echoProtocol(), replaced.handler());
  ASSERT_TRUE(replaced.waitFor(1));
  // A second handler of the same helper replaces the first and gets the proxy at once.
  helper.connectService(name, echoProtocol(), current.handler());
  ASSERT_TRUE(current.waitFor(1));
  other.connectService(name, echoProtocol(), late.handler());
  ASSERT_TRUE(late.waitFor(1));

  // Saved now because service is reassigned below and would then give the new pid.
  const pid_t firstPid = service->pid();
  service->kill();
  // The loss has to be seen before the replacement starts, otherwise the order of the recorded
  // calls would be left to chance.
  ASSERT_TRUE(current.waitFor(2));
  // The retry timer is far off: only the broker's announcement brings the new service in.
  service = startPeer({"service", name});
  ASSERT_TRUE(current.waitFor(3));
  ASSERT_TRUE(late.waitFor(3));
  // With pids 4321 and 4400 this is {4321, 0, 4400}. Comparing the whole list also catches a
  // second nil for the same loss.
  EXPECT_EQ(current.calls(), (std::vector<pid_t>{firstPid, 0, service->pid()}));
  EXPECT_EQ(late.calls(), (std::vector<pid_t>{firstPid, 0, service->pid()}));
  // The replaced handler hears of neither the loss nor the return.
  EXPECT_EQ(replaced.calls(), std::vector<pid_t>{firstPid});
  helper.disconnectService(name);
  other.disconnectService(name);
  settle();
}

TEST_F(XPCClientHelperTest, WaitingForTheFirstConnection) {
  const std::string name = "com.orvane.test.wait";
  auto broker = startBroker();
  OVNXPCClientHelper helper;
  // Zero means connected, anything else that no connection came in time. No service is running
  // yet, so both the negative and the 50 ms timeout must fail.
  EXPECT_NE(helper.connectAndWaitForFirstConnectionForService(name, echoProtocol(), -1), 0);
  EXPECT_NE(helper.connectAndWaitForFirstConnectionForService(name, echoProtocol(), 0.05), 0);

  // With timeout 0 the call has to last until the service registers, so it runs on its own thread
  // while this one starts the service.
  auto waited = std::async(std::launch::async, [&] {
    return helper.connectAndWaitForFirstConnectionForService(name, echoProtocol(), 0);
  });
  auto service = startPeer({"service", name});
  ASSERT_EQ(waited.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0);
  helper.disconnectService(name);
  settle();
}

TEST_F(XPCClientHelperTest, ProxyQueriesTellWhyThereIsNoProxy) {
  const std::string name = "com.orvane.test.noproxy";
  OVNXPCClientHelper helper;
  std::vector<std::string> errors;
  auto collect = [&errors](const std::string& e) { errors.push_back(e); };
  EXPECT_FALSE(helper.remoteObjectProxyForService(name, collect));
  // Creates the connection object, but no broker runs in this test, so the object stays without a
  // connection and the second message differs from the first.
  helper.connectService(name, echoProtocol());
  settle();
  EXPECT_FALSE(helper.remoteObjectProxyForService(name, collect));
  // The error handler is optional; this call adds nothing to errors, which is why two texts are
  // expected for three queries.
  EXPECT_FALSE(helper.remoteObjectProxyForService(name));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Cannot find a connection object for the service '" + name + "'.",
                        "Cannot find a connection for the service '" + name + "'."}));
  helper.disconnectService(name);
  settle();
}

TEST_F(XPCClientHelperTest, EndpointsArrivingAfterTheLastHandlerWentAreDropped) {
  const std::string name = "com.orvane.test.late";
  platform::log::CaptureSink capture;
  auto broker = startBroker();
  StatusRecorder recorder;
  // Must exist before connectService, or the request could be posted before anyone listens.
  NotificationWaiter asked(kOVNXPCRegistrationRequestNotification);
  {
    OVNXPCClientHelper helper;
    helper.connectService(name, echoProtocol(), recorder.handler());
    // The request shows that an attempt is under way, so the helper is destroyed in the middle of
    // it.
    ASSERT_TRUE(asked.waitFor(1));
  }  // the helper's UUID leaves every connection; the object stays in the table
  settle();
  auto service = startPeer({"service", name});
  EXPECT_TRUE(capture.waitForMessage(
      "Endpoints of the service '" + name + "' came after the attempt was closed. Drop them.",
      kSafetyNet));
  // Neither a proxy nor a nil may reach the handler of a helper that is gone.
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
