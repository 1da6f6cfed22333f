/*
 * Tests the settings protocol over an XPC connection inside one process, with an in-memory daemon
 * as the exported object. The fixture opens an anonymous listener, Exporter accepts the connection
 * and exports the daemon on it, and the client's proxy sends calls whose replies call() waits for.
 * Because daemon and test share a process, a test can read daemon->seen() after a reply to check
 * what arrived. A separate test covers the table that links service types to domains and start-up
 * notifications.
 */
#include "ipc/OVNConfigXPCProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "ipc/testing/MemorySettingsDaemon.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/XPC.h"

namespace {

using ipc_testing::MemoryDaemon;
using namespace std::chrono_literals;
using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::xpc::Reply;
using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;

TEST(OVNConfigServiceDomainsTest, TypesNameTheirDomainsAndStartUpNotifications) {
  struct Row {
    std::uint64_t type;
    const char* domain;
    const char* notification;
  };
  // The notification cannot be derived from the domain: type 1 just adds .didStart, but 13 pairs
  // com.orvane.Quillmere with com.orvane.qv.didStart. That is why both strings are spelled out.
  const Row rows[] = {
      {1, "com.orvane.YotPreferences", "com.orvane.YotPreferences.didStart"},
      {6, "com.orvane.ThrumlinePreferences", "com.orvane.ThrumlinePreferences.didStart"},
      {13, "com.orvane.Quillmere", "com.orvane.qv.didStart"},
      {14, "com.orvane.kdr.ztna.Preferences", "com.orvane.kdr.ztna.didStart"},
      {16, "com.orvane.AppControl", "com.orvane.AppPreferences.didStart"},
      {18, "com.orvane.DeviceControl", "com.orvane.DeviceControlPreferences.didStart"},
      {23, "com.orvane.QYL4Preferences", "com.orvane.QYL4Preferences.didStart"},
  };
  for (const auto& r : rows) {
    const auto* row = OVNConfigServiceDomainForType(r.type);
    ASSERT_NE(row, nullptr) << r.type;
    EXPECT_STREQ(row->domain, r.domain);
    EXPECT_STREQ(row->startUpNotificationName, r.notification);
    // Pointer equality: look-up by name and by type must end at the same table entry, not at equal
    // copies.
    EXPECT_EQ(OVNConfigServiceDomainForName(r.domain), row);
  }
  // 0 and 24 lie just outside the lowest and highest types tested above, and ~0 is the largest
  // 64-bit value, which must not be cut down to a valid type.
  for (std::uint64_t type : {0ull, 24ull, ~0ull})
    EXPECT_EQ(OVNConfigServiceDomainForType(type), nullptr);
  EXPECT_EQ(OVNConfigServiceDomainForName("com.orvane.Unknown"), nullptr);
  // Binding by reference matters, as addresses are compared. The check also fails if two rows
  // share a type, since a look-up can return only one of them.
  for (const auto& row : OVNConfigServiceDomains())
    EXPECT_EQ(OVNConfigServiceDomainForType(row.serviceType), &row);
}

// Accepts every connection and exports the one daemon on it. It keeps the accepted connections so
// that teardown can invalidate the serving ends as well.
class Exporter : public platform::xpc::XPCListenerDelegate {
 public:
  explicit Exporter(std::shared_ptr<MemoryDaemon> d) : daemon_(std::move(d)) {}
  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>&,
                                 const std::shared_ptr<XPCConnection>& c) override {
    // Interface and object are set before resume(), so that no message can arrive while there is
    // nothing to serve it.
    c->setExportedInterface(XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
    c->setExportedObject<OVNConfigXPCProtocol>(daemon_);
    std::lock_guard lock(m_);
    accepted_.push_back(c);
    c->resume();
    return true;
  }
  void invalidateAll() {
    std::lock_guard lock(m_);
    for (auto& c : accepted_) c->invalidate();
  }

 private:
  std::shared_ptr<MemoryDaemon> daemon_;
  std::mutex m_;
  std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

class OVNConfigXPCProtocolTest : public platform::testing::TempRootTest {
 protected:
  // Builds the serving side first, then the client end that connects to its endpoint, and takes
  // the proxy last, once the connection has its interface and runs.
  void SetUp() override {
    exporter = std::make_shared<Exporter>(daemon);
    listener = XPCListener::anonymousListener();
    listener->setDelegate(exporter);
    ASSERT_TRUE(listener->resume());
    connection = XPCConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(
        XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
    connection->resume();
    // A connection error fails the test with its description, rather than showing up only as a
    // reply that does not come.
    proxy = connection->remoteObjectProxyWithErrorHandler<OVNConfigXPCProtocol>(
        [](const Error& e) { ADD_FAILURE() << e.description(); });
    ASSERT_TRUE(proxy);
  }
  void TearDown() override {
    connection->invalidate();
    exporter->invalidateAll();
    listener->invalidate();
  }

  // Sends one call and waits for its single reply (20 s is only a safety net).
  template <class... R, class Send>
  std::tuple<R...> call(Send send) {
    // The promise is shared with the reply handler, which may still be held after this function
    // returns. A second reply would make set_value throw, so the handler accepts one reply per
    // call.
    auto p = std::make_shared<std::promise<std::tuple<R...>>>();
    auto f = p->get_future();
    send([p](R... r) { p->set_value(std::tuple<R...>(std::move(r)...)); });
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      // There is no value to return here, and get() would block without limit, so the whole test
      // program stops.
      std::abort();
    }
    return f.get();
  }
  OVNConfigXPCProtocol::Envelope read(const std::string& key) {
    return std::get<0>(call<OVNConfigXPCProtocol::Envelope>([&](auto r) {
      proxy->valueForServiceType(OVNConfigServiceTypeYot, key, OVNConfigValueTypeString, r);
    }));
  }

  std::shared_ptr<MemoryDaemon> daemon = std::make_shared<MemoryDaemon>();
  std::shared_ptr<Exporter> exporter;
  std::shared_ptr<XPCListener> listener;
  std::shared_ptr<XPCConnection> connection;
  std::shared_ptr<OVNConfigXPCProtocol> proxy;
};

TEST_F(OVNConfigXPCProtocolTest, ValuesCrossInEnvelopesAndAnEmptyEnvelopeRemoves) {
  using Envelope = OVNConfigXPCProtocol::Envelope;
  using ErrorPtr = OVNConfigXPCProtocol::ErrorPtr;

  EXPECT_EQ(read("OVNYotRegistrationStatus"), nullptr);  // no value: a nil reply

  auto [error] = call<ErrorPtr>([&](auto r) {
    proxy->setValueForServiceType(OVNConfigServiceTypeYot, "OVNYotRegistrationStatus",
                                  OVNConfigData::initWithPayload(Value("registered")),
                                  OVNConfigValueTypeString, "installer", r);
  });
  EXPECT_EQ(error, nullptr);
  // The reply has come, so the daemon has handled the call and seen() describes it.
  EXPECT_EQ(daemon->seen().sender, std::optional<std::string>("installer"));
  Envelope got = read("OVNYotRegistrationStatus");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->payload(), Value("registered"));
  EXPECT_EQ(daemon->seen().code, OVNConfigValueTypeString);

  // The envelope pointer is set and only its payload is nil: this is how a removal is sent. The
  // nil sender must replace the installer recorded before.
  std::tie(error) = call<ErrorPtr>([&](auto r) {
    proxy->setValueForServiceType(OVNConfigServiceTypeYot, "OVNYotRegistrationStatus",
                                  OVNConfigData::initWithPayload(std::nullopt),
                                  OVNConfigValueTypeObject, std::nullopt, r);
  });
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(daemon->seen().sender, std::nullopt);
  EXPECT_EQ(read("OVNYotRegistrationStatus"), nullptr);

  std::tie(error) = call<ErrorPtr>([&](auto r) {
    proxy->setObjectForServiceTypeNotify(OVNConfigServiceTypeYot, "OVNYotJWTokenLifetime",
                                         OVNConfigData::initWithPayload(Value(3600)), true, r);
  });
  EXPECT_TRUE(daemon->seen().notify);
  auto [object] = call<Envelope>([&](auto r) {
    proxy->objectForServiceType(OVNConfigServiceTypeYot, "OVNYotJWTokenLifetime", r);
  });
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->payload(), Value(3600));

  auto [dict] = call<std::optional<Value>>(
      [&](auto r) { proxy->dictionaryRepresentationForServiceType(OVNConfigServiceTypeYot, r); });
  // The registration status was removed above, so the lifetime is the only entry left.
  EXPECT_EQ(dict, Value(Value::Dictionary{{"OVNYotJWTokenLifetime", 3600}}));
  std::tie(error) = call<ErrorPtr>([&](auto r) {
    proxy->restoreDefaultsForServiceType(OVNConfigServiceTypeYot,
                                         Value(Value::Array{"OVNYotJWTokenLifetime"}), "test", r);
  });
  std::tie(dict) = call<std::optional<Value>>(
      [&](auto r) { proxy->dictionaryRepresentationForServiceType(OVNConfigServiceTypeYot, r); });
  EXPECT_EQ(dict, Value(Value::Dictionary{}));
}

TEST_F(OVNConfigXPCProtocolTest, BlobsTravelAsPlainDataAndErrorsComeBackAsErrors) {
  const Data blob{1, 2, 3};
  auto [stored] = call<bool>([&](auto r) {
    proxy->persistBlobForServiceType(OVNConfigServiceTypeCommon, blob, "b", std::nullopt, r);
  });
  EXPECT_TRUE(stored);
  // Empty data is refused with false, and the key list below shows that nothing was stored under
  // its key.
  std::tie(stored) = call<bool>([&](auto r) {
    proxy->persistBlobForServiceType(OVNConfigServiceTypeCommon, Data{}, "empty", "s", r);
  });
  EXPECT_FALSE(stored);
  auto [keys] = call<std::optional<Value>>(
      [&](auto r) { proxy->persistedBlobKeysForServiceType(OVNConfigServiceTypeCommon, r); });
  EXPECT_EQ(keys, Value(Value::Array{"b"}));
  auto [back] = call<std::optional<Data>>(
      [&](auto r) { proxy->persistedBlobForServiceType(OVNConfigServiceTypeCommon, "b", r); });
  EXPECT_EQ(back, blob);
  auto [error] = call<OVNConfigXPCProtocol::ErrorPtr>([&](auto r) {
    proxy->deletePersistedBlobForServiceType(OVNConfigServiceTypeCommon, "missing", r);
  });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "MemoryDaemon");
  std::tie(back) = call<std::optional<Data>>([&](auto r) {
    proxy->persistedBlobForServiceType(OVNConfigServiceTypeCommon, "missing", r);
  });
  EXPECT_EQ(back, std::nullopt);
}

TEST_F(OVNConfigXPCProtocolTest, WholeDomainRepliesAndCommands) {
  auto [version] = call<std::optional<Value>>(
      [&](auto r) { proxy->versionDictionaryForServiceType(OVNConfigServiceTypeCommon, r); });
  EXPECT_EQ(version, std::nullopt);
  auto [subscription] = call<std::optional<std::string>>(
      [&](auto r) { proxy->defaultSubscriptionForServiceType(OVNConfigServiceTypeCommon, r); });
  EXPECT_EQ(subscription, std::optional<std::string>("standard"));
  auto [valid] = call<std::optional<Value>>(
      [&](auto r) { proxy->validateSettingsForServiceType(OVNConfigServiceTypeCommon, r); });
  EXPECT_EQ(valid, Value(true));
  // A known command answers true and an unknown one nil, so the caller can tell them apart without
  // an error.
  auto [done] = call<std::optional<Value>>([&](auto r) {
    proxy->executeCommandForServiceType(OVNConfigServiceTypeThrumline, "PrepareForReRegistering",
                                        r);
  });
  EXPECT_EQ(done, Value(true));
  std::tie(done) = call<std::optional<Value>>([&](auto r) {
    proxy->executeCommandForServiceType(OVNConfigServiceTypeThrumline, "Unknown", r);
  });
  EXPECT_EQ(done, std::nullopt);
  // Removing an absent setting is no error, unlike deleting an absent blob.
  auto [error] = call<OVNConfigXPCProtocol::ErrorPtr>(
      [&](auto r) { proxy->removeObjectForServiceType(OVNConfigServiceTypeCommon, "nothing", r); });
  EXPECT_EQ(error, nullptr);
  std::tie(error) = call<OVNConfigXPCProtocol::ErrorPtr>([&](auto r) {
    // A null envelope pointer must be able to cross too. Only the sender is checked, as it shows
    // that the call arrived.
    proxy->setObjectForServiceTypeSender(OVNConfigServiceTypeCommon, "k", nullptr, "who", r);
  });
  EXPECT_EQ(daemon->seen().sender, std::optional<std::string>("who"));
}

}  // namespace
