// The web-socket channel over a broker's route chain, against an independent RFC 6455 server
// (python3-websockets): the open event with its record, messages in order, the server's close,
// fall-through when a peer dies and the failed event at the end of the chain, sends without a
// socket, the keep-alive timer running only while a socket is open, and a stopped broker's
// socket closed with 1001 and reported closed on the next tick.

#include "network/OVNURLSessionHandler.h"

#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "standins/http/TinyProxy.h"
#include "standins/http/WebSocketPeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::net::URLRequest;

// Every event a web-socket handler hears, as text, with the last record and error.
struct Events : std::enable_shared_from_this<Events> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<std::shared_ptr<OVNURLResponse>> records;
  std::optional<Error> error;

  OVNURLBrokerWebSocketHandler handler() {
    return [self = shared_from_this()](std::uint64_t event, std::shared_ptr<OVNURLResponse> record,
                                       std::optional<std::string> text, std::optional<Data> data,
                                       std::optional<Error> error) {
      std::string line = std::to_string(event);
      if (text) {
        line += " text " + *text;
      }
      if (data) {
        line += " data " + std::to_string(data->size());
      }
      if (record) {
        line += " record";
      }
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.push_back(line);
      if (record) {
        self->records.push_back(record);
      }
      if (error) {
        self->error = error;
      }
      self->changed.notify_all();
    };
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= count; });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::string joined() {
    std::string out;
    for (const auto& s : all()) {
      out += "[" + s + "] ";
    }
    return out;
  }
};

struct Sent {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::optional<Error>> result;
};

std::optional<Error> send(const std::shared_ptr<OVNURLSessionHandler>& h, const std::string& text,
                          const std::string& broker) {
  auto sent = std::make_shared<Sent>();
  h->send(text, broker, [sent](std::optional<Error> e) {
    std::lock_guard<std::mutex> lock(sent->mutex);
    sent->result = e;
    sent->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(sent->mutex);
  if (!sent->changed.wait_for(lock, std::chrono::seconds(60),
                              [&] { return sent->result.has_value(); })) {
    ADD_FAILURE() << "no send completion";
    return std::nullopt;
  }
  return *sent->result;
}

std::int64_t field(const std::shared_ptr<OVNURLResponse>& record, const char* key) {
  return record->finalResponse()->find(key)->integerValue();
}

class OVNURLSessionWebSocketTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    if (auto reason = standins::http::WebSocketPeer::unavailableReason()) {
      GTEST_SKIP() << *reason;
    }
    platform::codesign::testing::TestTLS::shared().installSystemAnchors(
        tempRoot().path("/etc/ssl").string());
    peer =
        std::make_unique<standins::http::WebSocketPeer>(standins::http::WebSocketPeer::Options{});
  }

  std::shared_ptr<OVNURLSessionHandler> handler(
      std::chrono::milliseconds pingInterval = std::chrono::milliseconds(20)) {
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    options.notify = [](const std::string&, const platform::foundation::Value&) {};
    options.pingInterval = pingInterval;
    options.pingTimerQueue = platform::dispatch::Queue::serial("test.pingtimer");
    return OVNURLSessionHandler::create(options);
  }

  URLRequest request() const { return URLRequest(peer->baseURL() + "/socket"); }

  std::unique_ptr<standins::http::WebSocketPeer> peer;
};

TEST_F(OVNURLSessionWebSocketTest, OpensTalksAndHearsTheServerCloseThroughTheFirstRoute) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  }
  standins::http::TinyProxy proxy({tempRoot().path("/proxy").string(), {}});
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::customConfigurationWithProxy(
                             "127.0.0.1", proxy.port(), std::nullopt, std::nullopt));
  auto events = std::make_shared<Events>();
  EXPECT_FALSE(h->pingTimerRunning());
  h->connectToWebSocketServer(request(), "b", events->handler());
  ASSERT_TRUE(events->waitForCount(1));
  ASSERT_TRUE(peer->waitForLine("OPEN /socket"));
  EXPECT_TRUE(h->pingTimerRunning());
  {
    std::lock_guard<std::mutex> lock(events->mutex);
    ASSERT_EQ(events->records.size(), 1u);
    const auto& record = events->records.front();
    EXPECT_EQ(record->resultOfSessions().size(), 1u);
    EXPECT_EQ(field(record, "statusCode"), 101);
    EXPECT_EQ(field(record, "brokerConfigType"), 2) << "opened through the proxy route";
  }
  EXPECT_FALSE(send(h, "texts one two", "b"));
  EXPECT_FALSE(send(h, "binary 0aff", "b"));
  // The server sends the close right after the messages: the closed event still comes last.
  EXPECT_FALSE(send(h, "close 1000 bye", "b"));
  ASSERT_TRUE(events->waitForCount(5)) << events->joined();
  EXPECT_EQ(events->all(),
            (std::vector<std::string>{"1 record", "2 text one", "2 text two", "2 data 2", "3"}));
  EXPECT_FALSE(h->pingTimerRunning()) << "no socket is open";
}

// The keep-alive ticks every millisecond here, so a tick is often on its way to the handler's
// queue when the socket ends: it must not report the socket closed while the next route connects.
TEST_F(OVNURLSessionWebSocketTest, AKilledPeerMovesToTheNextRouteThenFailsWithTheRecord) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      peer =
          std::make_unique<standins::http::WebSocketPeer>(standins::http::WebSocketPeer::Options{});
    }
    auto h = handler(std::chrono::milliseconds(1));
    h->registerBroker("b", OVNURLBrokerConfiguration::systemConfiguration());  // two routes
    auto events = std::make_shared<Events>();
    h->connectToWebSocketServer(request(), "b", events->handler());
    ASSERT_TRUE(events->waitForCount(1));
    peer->kill();
    ASSERT_TRUE(events->waitForCount(2));
    ASSERT_EQ(events->all(), (std::vector<std::string>{"1 record", "4 record"}));
    std::lock_guard<std::mutex> lock(events->mutex);
    const auto& failed = events->records.back();
    EXPECT_EQ(failed->resultOfSessions().size(), 1u);
    EXPECT_EQ(field(failed, "brokerConfigType"), 3) << "the last route";
    ASSERT_TRUE(events->error);
    // Nothing listens on the dead peer's port any more, unless a program of another test took
    // the freed port meanwhile (or the connect met itself on it): then the handshake is lost.
    EXPECT_THAT(events->error->code(),
                ::testing::AnyOf(platform::net::NSURLErrorCannotConnectToHost,
                                 platform::net::NSURLErrorNetworkConnectionLost));
    EXPECT_FALSE(h->pingTimerRunning());
  }
}

TEST_F(OVNURLSessionWebSocketTest, ASendWithoutAnOpenSocketIsAnsweredWithAnError) {
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  auto error = send(h, "hello", "b");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kOVNURLSessionHandlerErrorDomain);
  EXPECT_EQ(error->code(), kOVNURLSessionHandlerErrorNoWebSocket);
}

TEST_F(OVNURLSessionWebSocketTest, AStoppedBrokerClosesItsSocketGoingAwayAndTheNextTickSaysClosed) {
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  auto events = std::make_shared<Events>();
  h->connectToWebSocketServer(request(), "b", events->handler());
  ASSERT_TRUE(events->waitForCount(1));
  h->unregisterBroker("b");
  EXPECT_TRUE(peer->waitForLine("CLOSED 1001"));
  ASSERT_TRUE(events->waitForCount(2));
  EXPECT_EQ(events->all(), (std::vector<std::string>{"1 record", "3"}));
  EXPECT_FALSE(h->pingTimerRunning());
}

}  // namespace
