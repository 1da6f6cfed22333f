// The session handler's route settings from the configuration daemon's stand-in, every party a
// real process (broker daemon, OrvaneConfigD, the map updater, a subscriber): relays and the
// custom proxy become routes in order, a dead relay is announced through the notification map,
// and a change notification fetches only what it names.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNDistributedNotification.h"
#include "ipc/OVNDistributedNotificationMap.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"
#include "network/OVNURLSessionHandler.h"
#include "platform/foundation/PropertyList.h"
#include "platform/xpc/XPCInterface.h"
#include "standins/OrvaneConfigD/OrvaneConfigDaemon.h"
#include "standins/http/ConnectProxy.h"
#include "standins/http/Server.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;

// Both hosts used by the test mean the local machine, but the different spellings let it tell from
// a notification which relay failed.
Dictionary relay(const std::string& host, std::uint64_t port) {
  Dictionary d;
  d.set("MessageRelayAddress", host);
  d.set("MessageRelayPort", port);
  d.set("MessageRelayID", "relay-" + host);  // extra keys are ignored
  return d;
}

// The host is fixed, so the port is what distinguishes one proxy setting from another.
Dictionary customProxy(std::uint64_t port) {
  Dictionary d;
  d.set("ProxyURL", "127.0.0.1");
  d.set("ProxyPort", port);
  return d;
}

// Waits (bounded) until the condition holds; it is checked after each short pause.
bool eventually(const std::function<bool()>& condition) {
  // The condition is tried before the clock is read, so it runs at least once, and one that turns
  // true during the last pause still counts. A condition that blocks is not cut short. The steady
  // clock keeps the bound independent of changes to the system time.
  auto bound = std::chrono::steady_clock::now() + kSafetyNet;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > bound) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class URLBrokerRouteSettingsTest : public BrokeredTest {
 protected:
  void SetUp() override {
    BrokeredTest::SetUp();
    ipc::Timing timing;
    // Far longer than the test should take, so no step can pass merely because a retry came round.
    timing.clientRetryDelay = std::chrono::minutes(10);
    timing.mapFirstUpdate = timing.mapFirstConnection = timing.mapSubscriberConnection =
        std::chrono::seconds(20);
    ipc::setTiming(timing);
  }
  // Puts the default timing back for tests that run later in the same process.
  void TearDown() override { ipc::setTiming({}); }

  // Writes a value to the daemon, announcing the change or not.
  static void write(std::uint64_t type, const std::string& key, const Value& value, bool notify) {
    // Uses a connection of its own and the protocol method with the notify flag, so a value can
    // change without an announcement. A failed ASSERT leaves only this function; the calling test
    // goes on but is marked as failed.
    OVNXPCClientHelper helper;
    auto interface = platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>();
    ASSERT_EQ(
        helper.connectAndWaitForFirstConnectionForService(kOVNConfigXPCServiceName, interface, 30),
        0);
    auto proxy = std::dynamic_pointer_cast<OVNConfigXPCProtocol>(
        helper.remoteObjectProxyForService(kOVNConfigXPCServiceName));
    ASSERT_TRUE(proxy);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The reply means that the daemon has answered; its error argument is not looked at. Waiting
    // for it puts consecutive writes in the order of their calls.
    proxy->setObjectForServiceTypeNotify(type, key, OVNConfigData::initWithPayload(value), notify,
                                         [&](OVNConfigXPCProtocol::ErrorPtr) {
                                           std::lock_guard<std::mutex> lock(m);
                                           done = true;
                                           cv.notify_all();
                                         });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return done; }));
    helper.disconnectService(kOVNConfigXPCServiceName);
  }
};

TEST_F(URLBrokerRouteSettingsTest,
       RelaysAndProxyFromTheDaemonBecomeRoutesAndADeadRelayIsAnnounced) {
  standins::http::Server server;
  server.route("GET", "/hello", [](const auto&, auto& r) { r.set_content("hi", "text/plain"); });
  server.start();
  // Starting and stopping a server yields a port on which nothing listens any more. It must be
  // read before the stop.
  standins::http::Server gone;
  gone.start();
  std::uint16_t deadPort = gone.port();
  gone.stop();
  standins::http::ConnectProxy relay2({}), custom({});

  // The daemon's stored settings, in place before it starts.
  tempRoot().makeDirectory("/Library/Preferences");
  Dictionary update;
  update.set("ProxyConfiguration", customProxy(custom.port()));
  ASSERT_TRUE(platform::foundation::writePropertyListFile(
      Value(update), OrvaneConfigDaemon::settingsPath("com.orvane.UpdatePreferences"),
      platform::foundation::PropertyListFormat::XML));
  Dictionary yot;
  // The dead relay comes first, so a request has to fail there before it reaches the working one.
  yot.set("OVNYotMessageRelaysToUse",
          Value::Array{relay("localhost", deadPort), relay("127.0.0.1", relay2.port())});
  ASSERT_TRUE(platform::foundation::writePropertyListFile(
      Value(yot), OrvaneConfigDaemon::settingsPath("com.orvane.YotPreferences"),
      platform::foundation::PropertyListFormat::XML));

  auto broker = startBroker();
  // Created before the process it listens for, because an announcement made earlier would be
  // missed. The same holds for daemonStarted.
  NotificationWaiter updaterRegistered(kOVNXPCRegisteredNotification);
  auto updater = startPeer({}, MAP_UPDATER);
  ASSERT_TRUE(updaterRegistered.waitFor(1));
  auto subscriber = startPeer({"subscribe", "relays", kOVNMessageRelayFailureNotification},
                              longMapWaits(), STANDINS_TEST_PEER);
  ASSERT_TRUE(subscriber->waitForLine("subscribing"));
  NotificationWaiter daemonStarted(
      OVNConfigServiceDomainForType(OVNConfigServiceTypeQYL4)->startUpNotificationName);
  auto daemon = startPeer({}, longMapWaits(), ORVANE_CONFIGD);
  ASSERT_TRUE(daemonStarted.waitFor(1));

  OVNURLSessionHandler::Options options;
  options.creationWait = 30;  // a safety net: the daemon is up
  options.monitorQueue = false;
  options.followSystemProxySettings = false;
  auto handler = OVNURLSessionHandler::create(options);
  // Waits for both settings, which come from two domains, before the broker is registered and its
  // sessions are checked.
  ASSERT_TRUE(eventually([&] {
    auto relays = handler->messageRelayConfigs();
    return relays && relays->size() == 2 && handler->customProxyConfig();
  }));
  handler->registerBroker("b", OVNURLBrokerConfiguration::defaultConfiguration());
  auto container = handler->containerForBroker("b");
  ASSERT_TRUE(container);
  std::vector<std::int64_t> types;
  for (const auto& s : container->sessions()) {
    types.push_back(container->proxyDetailsForSession(s).find("brokerConfigType")->integerValue());
  }
  // Compares count and order together, so an extra, missing or swapped session fails.
  EXPECT_EQ(types, (std::vector<std::int64_t>{4, 4, 2, 0, 3}));

  // The subscriber must be in this process's map before the relay fails.
  {
    // Shared with the block, so the promise still exists if the block runs after this scope has
    // been left.
    auto listed = std::make_shared<std::promise<void>>();
    OVNDistributedNotification::onSubscribedName(kOVNMessageRelayFailureNotification,
                                                 [listed] { listed->set_value(); });
    ASSERT_EQ(listed->get_future().wait_for(kSafetyNet), std::future_status::ready);
  }

  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<OVNURLResponse> record;
  handler->dataWithRequest(platform::net::URLRequest(server.baseURL() + "/hello"), "b",
                           [&](auto r, auto) {
                             std::lock_guard<std::mutex> lock(m);
                             record = r;
                             cv.notify_all();
                           });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return record != nullptr; }));
  }
  auto results = record->resultOfSessions();
  // Five sessions are available but only two have results: the dead relay's and then the one that
  // succeeded, at index 1.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].asDictionary()->find("httpStatusSuccess")->integerValue(), 1);
  auto notified = subscriber->waitForLine("notified ");
  ASSERT_TRUE(notified);
  // Only the dead relay was configured as "localhost", so this match identifies it.
  EXPECT_NE(notified->find("localhost"), std::string::npos) << *notified;

  // A change naming the relays fetches the relays only: a changed proxy stays unread.
  write(OVNConfigServiceTypeUpdate, "ProxyConfiguration", Value(customProxy(1)), false);
  // The proxy's port is already 1 in the daemon at this point, unannounced. This announced write
  // shrinks the relay list from two entries to one, which makes the handler's fetch visible.
  write(OVNConfigServiceTypeYot, "OVNYotMessageRelaysToUse",
        Value(Value::Array{relay("127.0.0.1", relay2.port())}), true);
  ASSERT_TRUE(eventually([&] {
    auto relays = handler->messageRelayConfigs();
    return relays && relays->size() == 1;
  }));
  // Read after the new relay list has shown up. Had that fetch taken the proxy too, the port would
  // now be 1 instead of custom.port().
  auto proxy = handler->customProxyConfig();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->find("ProxyPort")->integerValue(), custom.port());
}

}  // namespace
