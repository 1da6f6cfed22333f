// The route container on real URL sessions against a loopback server: which session comes
// next, discard, smart reset (seen as new connections at the server), route descriptions, tasks.

#include "network/OVNURLSessionContainer.h"

#include "platform/testing/TempRootTest.h"
#include "standins/http/Server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using platform::net::URLRequest;
using platform::net::URLSession;
using platform::net::URLSessionConfiguration;
using Session = OVNURLSessionContainer::Session;

class OVNURLSessionContainerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    server.route("GET", "/hello", [](const auto&, auto& r) { r.set_content("hi", "text/plain"); });
    server.start();
  }

  static std::shared_ptr<OVNURLBrokerConfiguration> config(std::uint64_t type, bool discard,
                                                           bool smartReset) {
    auto c = OVNURLBrokerConfiguration::initWithType(type);
    c->setDiscardIfInvalid(discard);
    c->setEnableSmartReset(smartReset);
    return c;
  }
  static Session directSession() {
    auto c = URLSessionConfiguration::ephemeralSessionConfiguration();
    // An empty dictionary names no proxy, so requests go straight to the loopback server.
    c.connectionProxyDictionary = platform::foundation::Value::Dictionary{};
    return URLSession::sessionWithConfiguration(c);
  }
  // Three direct sessions A, B, C in one container.
  std::unique_ptr<OVNURLSessionContainer> chain(bool discard, bool smartReset) {
    auto c = config(3, discard, smartReset);
    auto container = std::make_unique<OVNURLSessionContainer>(c);
    for (int i = 0; i < 3; ++i) {
      sessions.push_back(directSession());
      container->addSession(sessions.back(), config(3, discard, smartReset));
    }
    return container;
  }
  // One request on the session; answers whether it opened a new connection at the server.
  bool fetchOpensConnection(const Session& session) {
    // Compares the server's connection count before and after one request. A session that still
    // holds its kept-alive connection leaves the count as it was and gives false; a fresh session,
    // or one that has been reset, has to connect again and gives true. The content and error of
    // the reply are not looked at.
    std::size_t before = server.connectionCount();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    session
        ->dataTaskWithRequest(URLRequest(server.baseURL() + "/hello"),
                              [&](auto, auto, auto) {
                                std::lock_guard<std::mutex> lock(m);
                                done = true;
                                cv.notify_all();
                              })
        ->resume();
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    return server.connectionCount() > before;
  }

  // Members are destroyed in reverse order, so with the server declared first the sessions are
  // released while it still exists.
  standins::http::Server server;
  std::vector<Session> sessions;
};

TEST_F(OVNURLSessionContainerTest, DiscardDropsAFailedRouteButNeverTheLast) {
  auto container = chain(true, false);
  // References into the fixture's vector: a second call of `chain` in the same test could move its
  // elements and leave these dangling.
  const auto &a = sessions[0], &b = sessions[1], &c = sessions[2];
  EXPECT_TRUE(container->discardInvalidSession());
  EXPECT_EQ(container->firstSession(), a);
  // Asking for the session after A is also the report that A failed. With discard on, it moves A
  // from the list to the invalid ones, so {A, B, C} becomes {B, C}, and the same call for B leaves
  // {C}.
  EXPECT_EQ(container->nextSession(a), b);
  EXPECT_EQ(container->sessions(), (std::vector<Session>{b, c}));
  EXPECT_EQ(container->findConfigurationForSession(a), nullptr);
  EXPECT_EQ(container->nextSession(a), b) << "a request still running on A takes the first";
  EXPECT_EQ(container->nextSession(b), c);
  // C is the only one left, so it is kept although it failed, and null tells the caller that the
  // chain has no further route.
  EXPECT_EQ(container->nextSession(c), nullptr);
  EXPECT_EQ(container->sessions(), (std::vector<Session>{c}));
  EXPECT_EQ(container->invalidSessions(), (std::vector<Session>{a, b}));
  EXPECT_EQ(container->nextSession(directSession()), nullptr) << "a session not in the chain";
}

TEST_F(OVNURLSessionContainerTest, SmartResetResetsTheRoutesBehindASuccessAndAFailedLastSuccess) {
  auto container = chain(false, true);
  const auto &a = sessions[0], &b = sessions[1], &c = sessions[2];
  // Gives each session an open connection first; otherwise a new connection later on would not
  // prove a reset.
  for (const auto& s : sessions) {
    EXPECT_TRUE(fetchOpensConnection(s));
  }
  container->reportSuccessForSession(a);  // resets B and C
  // These fetches do two jobs: true shows the reset, and the connection they open is the one that
  // later steps check.
  EXPECT_TRUE(fetchOpensConnection(b));
  EXPECT_TRUE(fetchOpensConnection(c));
  container->reportSuccessForSession(b);  // resets C only
  EXPECT_EQ(container->lastSuccessfulSession(), b);
  EXPECT_FALSE(fetchOpensConnection(a));
  EXPECT_FALSE(fetchOpensConnection(b));
  EXPECT_TRUE(fetchOpensConnection(c));
  // B is already the last success, so C keeps the connection it opened a line earlier. If a
  // repeated report counted as a change, C would be reset after each success of B.
  container->reportSuccessForSession(b);  // no change
  EXPECT_FALSE(fetchOpensConnection(c));

  EXPECT_EQ(container->nextSession(b), c);  // B was the last success: reset
  EXPECT_TRUE(fetchOpensConnection(b));
  EXPECT_EQ(container->nextSession(a), b);  // A was not: left alone
  EXPECT_FALSE(fetchOpensConnection(a));
  EXPECT_EQ(container->sessions().size(), 3u) << "nothing discarded";
}

TEST_F(OVNURLSessionContainerTest, DiscardWinsOverSmartReset) {
  auto container = chain(true, true);
  const auto &a = sessions[0], &b = sessions[1];
  EXPECT_TRUE(fetchOpensConnection(a));
  // Makes A the last success, the very state in which smart reset alone would reset it on failure.
  // Only then does the check below show that discarding took precedence.
  container->reportSuccessForSession(a);
  EXPECT_EQ(container->nextSession(a), b);
  EXPECT_EQ(container->invalidSessions(), (std::vector<Session>{a}));
  EXPECT_FALSE(fetchOpensConnection(a)) << "a discarded route is not reset";
}

TEST_F(OVNURLSessionContainerTest, DescribesEachRouteWithoutThePassword) {
  OVNURLSessionContainer container(config(1, false, false));
  auto proxy = OVNURLBrokerConfiguration::customConfigurationWithProxy("p", 8080, "u", "secret");
  auto relay = OVNURLBrokerConfiguration::messageRelayConfigurationWithHostname("r", 443, "u", "x");
  // The digit in each name is the route type the container should report for it.
  Session s2 = directSession(), s4 = directSession(), s0 = directSession(), s3 = directSession();
  container.addSession(s2, proxy);
  container.addSession(s4, relay);
  container.addSession(s0, config(0, false, false));
  container.addSession(s3, config(3, false, false));

  auto details = container.proxyDetailsForSession(s2);
  EXPECT_EQ(*details.find("proxyUsageDescription")->asString(), "p:8080, username: 'u' ");
  EXPECT_EQ(details.find("brokerConfigType")->integerValue(), 2);
  const auto* custom = details.find("customProxyDetails")->asDictionary();
  ASSERT_TRUE(custom);
  EXPECT_EQ(*custom->find("proxyAddress")->asString(), "p:8080");
  EXPECT_EQ(*custom->find("proxyHost")->asString(), "p");
  EXPECT_EQ(*custom->find("proxyUsername")->asString(), "u");
  EXPECT_EQ(container.proxyDetailsForSession(s4).find("brokerConfigType")->integerValue(), 4);
  // The third entry was never added to the container. It is described as system settings, type 0,
  // and not by the container's own type 1.
  for (const auto& [session, text, type] :
       {std::tuple{s0, "Using system settings", 0}, std::tuple{s3, "No proxy used", 3},
        std::tuple{directSession(), "Using system settings", 0}}) {
    auto d = container.proxyDetailsForSession(session);
    EXPECT_EQ(*d.find("proxyUsageDescription")->asString(), text);
    EXPECT_EQ(d.find("brokerConfigType")->integerValue(), type);
    EXPECT_FALSE(d.contains("customProxyDetails"));
  }
  for (const auto& s : {s2, s4}) {
    // Read in one expression, so that a returned temporary dictionary lives until `contains` has
    // answered.
    EXPECT_EQ(container.proxyDetailsForSession(s)
                  .find("customProxyDetails")
                  ->asDictionary()
                  ->contains("password"),
              false);
  }
}

TEST_F(OVNURLSessionContainerTest, KnowsItsTasksWhileTheyLive) {
  auto container = std::make_unique<OVNURLSessionContainer>(config(3, false, false));
  auto session = directSession();
  container->addSession(session, config(3, false, false));
  auto task = session->dataTaskWithRequest(URLRequest(server.baseURL() + "/hello"));
  // A bare address that keeps nothing alive. It serves only as a key to ask by, which lets the
  // test ask again once the task has gone.
  auto* raw = task.get();
  container->addTask(task);
  EXPECT_TRUE(container->hasTask(raw));
  auto other = session->dataTaskWithRequest(URLRequest(server.baseURL() + "/hello"));
  EXPECT_FALSE(container->hasTask(other.get()));
  // The container must not own the task: if `addTask` kept a strong reference, this reset would
  // not destroy it and the check below would fail.
  task.reset();
  EXPECT_FALSE(container->hasTask(raw)) << "a destroyed task is no longer found";

  // Destroying the container invalidates its sessions once their tasks have ended.
  container.reset();
  auto late = session->dataTaskWithRequest(URLRequest(server.baseURL() + "/hello"));
  std::mutex m;
  std::condition_variable cv;
  // Unset means no reply yet and 0 means a reply without error, so the wait cannot mistake one for
  // the other.
  std::optional<std::int64_t> code;
  late =
      session->dataTaskWithRequest(URLRequest(server.baseURL() + "/hello"),
                                   [&](auto, auto, std::optional<platform::foundation::Error> e) {
                                     std::lock_guard<std::mutex> lock(m);
                                     code = e ? e->code() : 0;
                                     cv.notify_all();
                                   });
  late->resume();
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return code.has_value(); }));
  // The session is still held here, so it is the container's destruction that gets the request
  // cancelled. The completion is called even so, and the wait relies on that.
  EXPECT_EQ(*code, platform::net::NSURLErrorCancelled);
}

}  // namespace
