#include "ipc/OVNXPCClientConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/OVNServiceStatusProtocol.h"
#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"
#include "ipc/testing/EchoTestProtocol.h"

namespace {

using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;

// A brokered service, in this process, whose control channel answers the broker daemon's status
// check (the daemon registers no service that does not answer) but takes a client's and never
// answers it: the client's open stays pending for as long as the test wants. It counts the
// checks it holds and the client's connections it accepted and that ended (the daemon's check
// connection is not counted).
class SilentService : public platform::xpc::XPCListenerDelegate,
                      public std::enable_shared_from_this<SilentService> {
 public:
  static std::shared_ptr<SilentService> start(const std::string& name, pid_t broker) {
    auto service = std::make_shared<SilentService>();
    service->broker_ = broker;
    service->listener_ = XPCListener::anonymousListener();
    service->control_ = XPCListener::anonymousListener();
    for (const auto& l : {service->listener_, service->control_}) {
      l->setDelegate(service);
      l->resume();
    }
    auto posted = std::make_shared<std::promise<std::optional<std::string>>>();
    OVNOrvaneXPCBroker().postListenerEndpoint(
        service->listener_->endpoint(), service->control_->endpoint(), name,
        [posted](std::optional<std::string> error) { posted->set_value(std::move(error)); });
    auto future = posted->get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    EXPECT_EQ(future.get(), std::nullopt);
    return service;
  }
  ~SilentService() override {
    for (const auto& l : {listener_, control_}) {
      if (l) l->invalidate();
    }
  }

  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>& listener,
                                 const std::shared_ptr<XPCConnection>& connection) override {
    std::weak_ptr<SilentService> weak = shared_from_this();
    const bool fromBroker = connection->processIdentifier() == broker_;
    if (listener == control_) {
      connection->setExportedInterface(
          XPCInterface::interfaceWithProtocol<OVNServiceStatusProtocol>());
      connection->setExportedObject<OVNServiceStatusProtocol>(
          std::make_shared<Control>(weak, fromBroker));
    }
    if (!fromBroker) {
      connection->setInvalidationHandler([weak] {
        if (auto self = weak.lock()) self->note([&] { ++self->ended_; });
      });
    }
    note([&] {
      accepted_.push_back(connection);
      if (!fromBroker) ++acceptedFromClient_;
    });
    connection->resume();
    return true;
  }

  // The exported object of one control connection.
  class Control final : public OVNServiceStatusProtocol {
   public:
    Control(std::weak_ptr<SilentService> service, bool answers)
        : service_(std::move(service)), answers_(answers) {}
    void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) override {
      if (answers_) return reply(std::string("1.0"));
      if (auto service = service_.lock())
        service->note([&] { service->held_.push_back(std::move(reply)); });
    }

   private:
    std::weak_ptr<SilentService> service_;
    bool answers_;
  };

  // True once `checks` status checks are held / `accepted` connections of the client were
  // accepted / `ended` of them ended.
  bool waitForChecks(std::size_t checks) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return held_.size() >= checks; });
  }
  bool waitForAccepted(std::size_t accepted) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return acceptedFromClient_ >= accepted; });
  }
  bool waitForEnds(std::size_t ended) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return ended_ >= ended; });
  }

 private:
  template <class F>
  void note(F change) {
    std::lock_guard lock(m_);
    change();
    cv_.notify_all();
  }

  pid_t broker_ = -1;
  std::shared_ptr<XPCListener> listener_, control_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<platform::xpc::Reply<std::optional<std::string>>> held_;
  std::vector<std::shared_ptr<XPCConnection>> accepted_;
  std::size_t acceptedFromClient_ = 0;
  std::size_t ended_ = 0;
};

class XPCClientConnectionTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    ipc::Timing timing;
    timing.clientRetryDelay = std::chrono::minutes(10);
    ipc::setTiming(timing);
  }
  void TearDown() override { ipc::setTiming({}); }
};

// An open whose status check has not been answered yet belongs to the client connection: the
// last handler leaving, or the object going, ends both of its connections. They used to hold
// each other through the pending check: open for good, and, when the process ended before the
// answer, reported by LeakSanitizer (docs/demo.md).
TEST_F(XPCClientConnectionTest, AnOpenStillWaitingForItsCheckEndsWithTheAttemptOrTheObject) {
  auto broker = startBroker();
  for (const bool dropObject : {false, true}) {
    SCOPED_TRACE(dropObject ? "object dropped" : "last handler left");
    const std::string name = dropObject ? "com.orvane.test.silent.drop" : "com.orvane.test.silent";
    auto service = SilentService::start(name, broker->pid());
    auto client = OVNXPCClientConnection::initWithServiceName(
        name, XPCInterface::interfaceWithProtocol<EchoTestProtocol>());
    client->registerWithUUID("a", [](OVNXPCClientConnection::Proxy) {});
    ASSERT_TRUE(service->waitForChecks(1));
    // The check comes on the control connection; the main connection's request waits on
    // another listener and may not be taken yet (a request whose client has gone is dropped
    // unasked, and would never end here).
    ASSERT_TRUE(service->waitForAccepted(2));
    EXPECT_EQ(client->connStatus(), OVNXPCClientConnection::kConnecting);

    if (dropObject) {
      std::weak_ptr<OVNXPCClientConnection> weak = client;
      client.reset();
      EXPECT_TRUE(weak.expired()) << "something still holds the client connection";
    } else {
      client->unregisterWithUUID("a");
    }
    EXPECT_TRUE(service->waitForEnds(2)) << "the pending open's connections stayed open";
    if (client) {
      EXPECT_EQ(client->connStatus(), OVNXPCClientConnection::kDisconnected);
    }
  }
}

}  // namespace
