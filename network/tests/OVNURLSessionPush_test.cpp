// The push channel over a broker's route chain, against a streaming loopback server: the
// established call before the pieces, pieces before a success dropped, fall-through when a route's
// stream ends, the exhausted call with the last route's record, relay failures announced, and the
// configuration-change error when the chain is rebuilt.

#include "network/OVNURLSessionHandler.h"

#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "standins/http/ConnectProxy.h"
#include "standins/http/Server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::net::URLRequest;

// A response body the test feeds piece by piece; empty optional ends it.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::string>> pieces;
  int opened = 0;
  bool finished = false;

  // Ends every stream still open (before the server stops).
  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  }

  void push(std::optional<std::string> piece) {
    std::lock_guard<std::mutex> lock(mutex);
    pieces.push_back(std::move(piece));
    changed.notify_all();
  }
  bool waitOpened(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return opened >= count; });
  }
  standins::http::Handler handler() {
    return [this](const standins::http::Request&, standins::http::Response& r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++opened;
        changed.notify_all();
      }
      r.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lock(mutex);
        // A safety bound only: the test always ends the stream.
        if (!changed.wait_for(lock, std::chrono::seconds(30),
                              [&] { return finished || !pieces.empty(); }) ||
            pieces.empty()) {
          return false;
        }
        auto piece = std::move(pieces.front());
        pieces.pop_front();
        lock.unlock();
        if (!piece) {
          sink.done();
          return true;
        }
        return sink.write(piece->data(), piece->size());
      });
    };
  }
};

// Every call of a push handler.
struct Calls : std::enable_shared_from_this<Calls> {
  struct Call {
    OVNURLBrokerPushEvent event;
    std::shared_ptr<OVNURLResponse> record;
    std::optional<Data> data;
    std::optional<Error> error;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;

  OVNURLBrokerPushHandler handler() {
    // Held by the handler: a late call must not outlive the test's object.
    return
        [self = shared_from_this()](OVNURLBrokerPushEvent event, std::shared_ptr<OVNURLResponse> r,
                                    std::optional<Data> d, std::optional<Error> e) {
          std::lock_guard<std::mutex> lock(self->mutex);
          self->calls.push_back({event, std::move(r), std::move(d), std::move(e)});
          self->changed.notify_all();
        };
  }
  // The events so far, with the route type of each record ("E0" established via system
  // settings, "D" data, "X3" exhausted on the direct route, "C" configuration change).
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& call : calls) {
      const std::string route =
          call.record ? std::to_string(
                            call.record->finalResponse()->find("brokerConfigType")->integerValue())
                      : std::string();
      switch (call.event) {
        case OVNURLBrokerPushEvent::Established:
          out.push_back("E" + route);
          break;
        case OVNURLBrokerPushEvent::Data:
          if (out.empty() || out.back() != "D") out.push_back("D");  // pieces may be cut anywhere
          break;
        case OVNURLBrokerPushEvent::Exhausted:
          out.push_back("X" + route);
          break;
        case OVNURLBrokerPushEvent::ConfigurationChanged:
          out.push_back("C");
          break;
      }
    }
    return out;
  }
  bool waitFor(const std::function<bool(const std::vector<Call>&)>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return condition(calls); });
  }
};

std::int64_t field(const std::shared_ptr<OVNURLResponse>& record, const char* key) {
  return record->finalResponse()->find(key)->integerValue();
}

class OVNURLSessionPushTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::codesign::testing::TestTLS::shared().installSystemAnchors(
        tempRoot().path("/etc/ssl").string());
    server.route("GET", "/push", stream.handler());
    server.start();
  }
  void TearDown() override { stream.finish(); }

  std::shared_ptr<OVNURLSessionHandler> handler() {
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    options.notify = [notes = notes](const std::string& name, const Value& payload) {
      std::lock_guard<std::mutex> lock(notes->mutex);
      notes->seen.emplace_back(name, payload.asString() ? *payload.asString() : "?");
    };
    return OVNURLSessionHandler::create(options);
  }

  URLRequest request() const { return URLRequest(server.baseURL() + "/push"); }

  Stream stream;
  standins::http::Server server;
  struct Notes {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
  };
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
};

TEST_F(OVNURLSessionPushTest, PiecesFollowTheEstablishedCallAndACleanEndExhaustsTheChain) {
  auto h = handler();
  EXPECT_EQ(h->sseState(), 0u);
  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "b", calls->handler());
  ASSERT_TRUE(calls->waitFor([](const auto& c) { return !c.empty(); }));
  EXPECT_EQ(h->sseState(), 2u);
  stream.push("id: 1\n");
  stream.push("data: hello\n\n");
  ASSERT_TRUE(calls->waitFor([](const auto& c) {
    std::string all;
    for (const auto& call : c) {
      if (call.data) {
        all.append(call.data->begin(), call.data->end());
      }
    }
    return all == "id: 1\ndata: hello\n\n";
  }));
  stream.push(std::nullopt);
  // The exhausted call: no data, the last route's record (status 200), no error.
  ASSERT_TRUE(calls->waitFor([](const auto& c) { return c.size() >= 2 && !c.back().data; }));
  // The first and the last call carry the same kind of record; the event tells them apart.
  EXPECT_EQ(calls->events(), (std::vector<std::string>{"E3", "D", "X3"}));
  std::lock_guard<std::mutex> lock(calls->mutex);
  const auto& first = calls->calls.front();
  ASSERT_TRUE(first.record);
  EXPECT_FALSE(first.data);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(field(first.record, "httpStatusSuccess"), 1);
  EXPECT_EQ(first.record->resultOfSessions().size(), 1u);
  for (size_t i = 1; i + 1 < calls->calls.size(); ++i) {
    EXPECT_TRUE(calls->calls[i].data);
    EXPECT_EQ(calls->calls[i].record->resultOfSessions().size(), 1u);
  }
  const auto& last = calls->calls.back();
  ASSERT_TRUE(last.record);
  EXPECT_FALSE(last.error);
  EXPECT_EQ(last.record->resultOfSessions().size(), 1u);
  EXPECT_EQ(field(last.record, "statusCode"), 200);
  EXPECT_EQ(h->sseState(), 3u);
}

TEST_F(OVNURLSessionPushTest, AnUnsuccessfulAnswerOnEveryRouteEndsWithTheExhaustedCallOnly) {
  server.addFault("/push", {.kind = standins::http::Fault::Kind::Status,
                            .times = -1,
                            .status = 401,
                            .body = "data: not for you\n\n"});
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::systemConfiguration());  // two routes
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "b", calls->handler());
  ASSERT_TRUE(calls->waitFor([](const auto& c) { return !c.empty(); }));
  EXPECT_EQ(server.journal().size(), 2u) << "both routes tried";
  EXPECT_EQ(calls->events(), (std::vector<std::string>{"X3"}))
      << "no established call, the 401 body dropped";
  std::lock_guard<std::mutex> lock(calls->mutex);
  ASSERT_EQ(calls->calls.size(), 1u);
  const auto& last = calls->calls.front();
  ASSERT_TRUE(last.record);
  EXPECT_FALSE(last.data);
  EXPECT_FALSE(last.error);
  EXPECT_EQ(last.record->resultOfSessions().size(), 1u);
  EXPECT_EQ(field(last.record, "statusCode"), 401);
  EXPECT_EQ(field(last.record, "httpStatusSuccess"), 0);
  EXPECT_EQ(h->sseState(), 3u);
}

// Three routes (relay, system settings, direct): a stream that ends on a route continues on the
// next one, announced as established there; only the end of the last route's stream is the
// exhausted call.
TEST_F(OVNURLSessionPushTest, AStreamThatEndsOnARouteContinuesOnTheNextUntilTheChainIsExhausted) {
  standins::http::ConnectProxy relay({});
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::messageRelayConfigurationWithHostname(
                             "127.0.0.1", relay.port(), std::nullopt, std::nullopt));
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "b", calls->handler());
  ASSERT_TRUE(stream.waitOpened(1));
  stream.push("data: via relay\n\n");
  stream.push(std::nullopt);
  // The relay's stream ended: the next route (system settings, direct here) opens it again.
  ASSERT_TRUE(stream.waitOpened(2));
  EXPECT_EQ(relay.requests().size(), 1u);
  {
    // Announced as a relay failure, though it ended without an error.
    std::lock_guard<std::mutex> lock(notes->mutex);
    EXPECT_EQ(notes->seen, (std::vector<std::pair<std::string, std::string>>{
                               {kOVNMessageRelayFailureNotification, "127.0.0.1"}}));
  }
  stream.push("data: via the system settings\n\n");
  ASSERT_TRUE(calls->waitFor([](const auto& c) {
    return c.size() >= 2 && c.back().event == OVNURLBrokerPushEvent::Data &&
           field(c.back().record, "brokerConfigType") == 0;
  }));
  EXPECT_EQ(h->sseState(), 2u);
  stream.push(std::nullopt);
  ASSERT_TRUE(stream.waitOpened(3));
  stream.push(std::nullopt);
  ASSERT_TRUE(calls->waitFor([](const auto& c) {
    return !c.empty() && c.back().event == OVNURLBrokerPushEvent::Exhausted;
  }));
  EXPECT_EQ(calls->events(), (std::vector<std::string>{"E4", "D", "E0", "D", "E3", "X3"}));
  EXPECT_EQ(h->sseState(), 3u);
}

// After the stream moved on, the next route's unsuccessful answer is that route's failure, not
// data of the channel: its body is dropped and the route after it takes the stream over.
TEST_F(OVNURLSessionPushTest, ALaterRoutesUnsuccessfulAnswerIsNotPassedOn) {
  standins::http::ConnectProxy relay({});
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::messageRelayConfigurationWithHostname(
                             "127.0.0.1", relay.port(), std::nullopt, std::nullopt));
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "b", calls->handler());
  ASSERT_TRUE(stream.waitOpened(1));
  ASSERT_TRUE(calls->waitFor([](const auto& c) { return !c.empty(); }));
  server.addFault("/push", {.kind = standins::http::Fault::Kind::Status,
                            .times = 1,
                            .status = 401,
                            .body = "data: not for you\n\n"});
  stream.push(std::nullopt);
  ASSERT_TRUE(stream.waitOpened(2)) << "the direct route, after the system settings' 401";
  stream.push(std::nullopt);
  ASSERT_TRUE(calls->waitFor([](const auto& c) {
    return !c.empty() && c.back().event == OVNURLBrokerPushEvent::Exhausted;
  }));
  EXPECT_EQ(calls->events(), (std::vector<std::string>{"E4", "E3", "X3"}));
}

// A broker that opens its channel again while its first stream still runs has two; stopping the
// broker cancels both, not only the newer.
TEST_F(OVNURLSessionPushTest, StoppingABrokerCancelsEveryStreamItOpened) {
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "b", calls->handler());
  h->connectToPushServer(request(), "b", calls->handler());
  ASSERT_TRUE(stream.waitOpened(2));
  auto tasks = h->containerForBroker("b")->pushTasks();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& task : tasks)
    EXPECT_EQ(task->state(), platform::net::URLSessionTask::State::Running);
  h->unregisterBroker("b");
  EXPECT_FALSE(h->containerForBroker("b")) << "after the stop on the handler's queue";
  for (const auto& task : tasks) {
    EXPECT_NE(task->state(), platform::net::URLSessionTask::State::Running)
        << "task " << task->taskIdentifier();
  }
}

TEST_F(OVNURLSessionPushTest, ARebuiltChainGivesOneConfigurationChangeError) {
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "b", calls->handler());
  ASSERT_TRUE(calls->waitFor([](const auto& c) { return !c.empty(); }));
  h->refreshContainers();
  ASSERT_TRUE(calls->waitFor([](const auto& c) { return c.size() >= 2; }));
  // The old chain's stream is cancelled; its end reaches nobody. A request on the new chain
  // runs through the same queue after it.
  EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  h->containerForBroker("b");
  std::lock_guard<std::mutex> lock(calls->mutex);
  ASSERT_EQ(calls->calls.size(), 2u);
  EXPECT_EQ(calls->calls[1].event, OVNURLBrokerPushEvent::ConfigurationChanged);
  const auto& change = calls->calls[1];
  EXPECT_FALSE(change.record);
  EXPECT_FALSE(change.data);
  ASSERT_TRUE(change.error);
  EXPECT_EQ(change.error->domain(), kOVNURLSessionHandlerErrorDomain);
  EXPECT_EQ(change.error->code(), kOVNURLSessionHandlerErrorConfigurationChange);
  EXPECT_EQ(change.error->localizedDescription(),
            "Communication with push server has failed due to configuration change");
  EXPECT_EQ(h->sseState(), 3u);
}

TEST_F(OVNURLSessionPushTest, ABrokerWithoutAChainOpensNothing) {
  auto h = handler();
  auto calls = std::make_shared<Calls>();
  h->connectToPushServer(request(), "never-started", calls->handler());
  h->containerForBroker("never-started");  // after the open on the handler's queue
  EXPECT_EQ(h->sseState(), 0u);
  EXPECT_TRUE(server.journal().empty());
}

}  // namespace
