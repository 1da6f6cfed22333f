// The URL broker facade over a session handler of its own per test.

#include "network/OVNURLBroker.h"

#include "platform/testing/TempRootTest.h"
#include "standins/http/Server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using platform::net::URLRequest;

// Gives each test a loopback server with two routes and a handler to reach it through. `/hello`
// proves that a body comes back, and `/up` answers with the number of bytes it got, so an upload
// can be checked by its length.
class OVNURLBrokerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    server.route("GET", "/hello", [](const auto&, auto& r) { r.set_content("hi", "text/plain"); });
    server.route("POST", "/up", [](const auto& q, auto& r) {
      r.set_content(std::to_string(q.body.size()), "text/plain");
    });
    server.start();
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    options.followSystemProxySettings = false;
    handler = OVNURLSessionHandler::create(options);
  }

  // Runs `send` and waits for its one reply.
  template <typename Send>
  std::shared_ptr<OVNURLResponse> await(Send send) {
    // The callback fills these locals under the mutex, and the wait tests the record itself. A
    // null record therefore counts as no reply: the wait goes on to its 60 second limit and the
    // expectation fails.
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<OVNURLResponse> record;
    send([&](std::shared_ptr<OVNURLResponse> r) {
      std::lock_guard<std::mutex> lock(m);
      record = std::move(r);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return record != nullptr; }));
    return record;
  }

  static OVNURLBrokerAuthenticationHandler accept() {
    return [](const auto&, const auto&) { return OVNAuthenticationAnswer::nullObject(); };
  }

  standins::http::Server server;
  std::shared_ptr<OVNURLSessionHandler> handler;
};

TEST_F(OVNURLBrokerTest, SendsDataUploadsAndDownloadsThroughItsChain) {
  OVNURLBroker broker(handler);
  broker.startWithAuthHandler(accept());
  auto container = handler->containerForBroker(broker.brokerID());
  ASSERT_TRUE(container);
  // Type 1 can also hold relay and custom proxy routes, as the handler's tests show with 4, 4, 2,
  // 0, 3. With none of those configured only the last two are left, hence two sessions.
  EXPECT_EQ(container->initialConfiguration()->proxyConfigType(), 1u);
  EXPECT_EQ(container->sessions().size(), 2u) << "no relays or proxy set: system, direct";

  std::string body;
  auto data = await([&](auto done) {
    broker.dataWithRequest(URLRequest(server.baseURL() + "/hello"), [&, done](auto record, auto d) {
      // Written before `done`, because `done` takes the mutex that `await` waits on. That order
      // makes the new body visible to the test thread once `await` returns.
      body = d ? std::string(d->begin(), d->end()) : "";
      done(record);
    });
  });
  EXPECT_EQ(body, "hi");
  EXPECT_EQ(data->finalResponse()->find("httpStatusSuccess")->integerValue(), 1);

  URLRequest post(server.baseURL() + "/up");
  post.httpMethod = "POST";
  auto upload = await([&](auto done) {
    broker.uploadWithRequest(post, platform::foundation::Data(1000, 'x'),
                             [&, done](auto record, auto d) {
                               body = d ? std::string(d->begin(), d->end()) : "";
                               done(record);
                             });
  });
  EXPECT_EQ(body, "1000");

  std::string contents;
  auto download = await([&](auto done) {
    broker.downloadWithRequest(URLRequest(server.baseURL() + "/hello"), [&, done](auto record) {
      auto final = record->finalResponse();
      const auto* path = final->find("downloadedFileLocation")->asString();
      if (path) {
        // The file is opened inside the reply, before `done`, since the test counts on it only
        // until the reply returns.
        std::ifstream in(*path);
        std::getline(in, contents);
      }
      done(record);
    });
  });
  EXPECT_EQ(contents, "hi") << "the file is there while the reply runs";
}

TEST_F(OVNURLBrokerTest, AnEmptyBootstrapDictionaryChangesNothingAndDestroyingStops) {
  std::string id;
  {
    OVNURLBroker broker(handler);
    id = broker.brokerID();
    broker.startWithConfiguration(OVNURLBrokerConfiguration::noProxyConfiguration(), accept());
    // Holding the old container keeps its address in use, so the pointer comparisons below really
    // tell a kept chain from a rebuilt one.
    auto before = handler->containerForBroker(id);
    broker.updateConfigurationForBootstrapper({});
    EXPECT_EQ(handler->containerForBroker(id), before);
    broker.updateConfiguration(OVNURLBrokerConfiguration::systemConfiguration());
    auto after = handler->containerForBroker(id);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->authHandler()) << "the handler is kept";
  }
  // The closing brace above destroyed the broker, and that alone has to take its chain out of the
  // handler. `id` was copied beforehand so that the test can still ask for it.
  EXPECT_EQ(handler->containerForBroker(id), nullptr);
  OVNURLBroker other(handler);
  EXPECT_NE(other.brokerID(), id);
}

}  // namespace
