// The session handler on real sessions: chains built from the route settings, fall-through on
// transport errors with every attempt in the record, relay failures announced, proxy credentials
// from the route's configuration, the broker's authentication handler for everything else, and
// chains rebuilt when the system's proxy settings change.

#include "network/OVNURLSessionHandler.h"

#include "platform/codesign/testing/TestPKI.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/sys/ProxySettings.h"
#include "platform/testing/TempRootTest.h"
#include "standins/http/ConnectProxy.h"
#include "standins/http/Server.h"
#include "standins/http/TinyProxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using platform::foundation::Value;
using platform::net::URLRequest;
using Dictionary = Value::Dictionary;

// Holds the answer to one request. `handler` captures this object, so it must stay in place until
// the reply has come, and each request needs a Reply of its own because `wait` is satisfied by the
// first call.
struct Reply {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  std::shared_ptr<OVNURLResponse> record;
  std::optional<platform::foundation::Data> data;

  OVNURLBrokerDataReply handler() {
    return [this](std::shared_ptr<OVNURLResponse> r, std::optional<platform::foundation::Data> d) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      record = std::move(r);
      data = std::move(d);
      done.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(60), [&] { return calls > 0; });
  }
  // (brokerConfigType, statusCode, httpStatusSuccess, error code or 0) per attempt.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> attempts() {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> out;
    for (const auto& entry : record->resultOfSessions()) {
      const auto& d = *entry.asDictionary();
      std::int64_t code = 0;
      if (auto e = d.find("error")->asObject<platform::foundation::Error>()) {
        code = e->code();
      }
      out.emplace_back(d.find("brokerConfigType")->integerValue(),
                       d.find("statusCode")->integerValue(),
                       d.find("httpStatusSuccess")->integerValue(), code);
    }
    return out;
  }
};

class OVNURLSessionHandlerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::codesign::testing::TestTLS::shared().installSystemAnchors(
        tempRoot().path("/etc/ssl").string());
    server.route("GET", "/hello", [](const auto&, auto& r) { r.set_content("hi", "text/plain"); });
    server.start();
    // A port nobody listens on.
    standins::http::Server gone;
    // Starting a server and stopping it yields a port number that was in use a moment ago and is
    // now closed, so a connection to it is refused.
    gone.start();
    deadPort = gone.port();
    gone.stop();
  }

  std::shared_ptr<OVNURLSessionHandler> handler(bool followSystemProxies = false) {
    OVNURLSessionHandler::Options options;
    options.creationWait = 0;
    options.monitorQueue = false;
    options.followConfigurationDaemon = false;
    // Off by default, so a system proxy change does not rebuild a chain in the middle of a test;
    // only the test that waits for a rebuild turns it on.
    options.followSystemProxySettings = followSystemProxies;
    options.notify = [this](const std::string& name, const Value& payload) {
      // Guards the list because the announcement may come on another thread than the test's. A
      // payload that is no string is kept as `?`, so the comparison fails visibly.
      std::lock_guard<std::mutex> lock(notifiedMutex);
      notified.emplace_back(name, payload.asString() ? *payload.asString() : "?");
    };
    return OVNURLSessionHandler::create(options);
  }

  static Dictionary relay(const std::string& host, std::uint64_t port) {
    Dictionary d;
    d.set("MessageRelayAddress", host);
    d.set("MessageRelayPort", port);
    return d;
  }

  std::vector<std::int64_t> routeTypes(const std::shared_ptr<OVNURLSessionContainer>& c) {
    std::vector<std::int64_t> types;
    for (const auto& s : c->sessions()) {
      types.push_back(c->proxyDetailsForSession(s).find("brokerConfigType")->integerValue());
    }
    return types;
  }

  standins::http::Server server;
  std::uint16_t deadPort = 0;
  std::mutex notifiedMutex;
  std::vector<std::pair<std::string, std::string>> notified;
};

TEST_F(OVNURLSessionHandlerTest, TypeOneChainFallsThroughADeadRelayAndAnnouncesIt) {
  auto h = handler();
  standins::http::ConnectProxy relay2({}), custom({});
  Dictionary settings;
  Dictionary proxy;
  proxy.set("ProxyURL", "127.0.0.1");
  proxy.set("ProxyPort", static_cast<std::uint64_t>(custom.port()));
  settings.set("ProxyConfiguration", proxy);
  // Of the four entries the second has no host and the fourth has port 0, and neither gets a
  // route. The two usable relays come first as 4, 4, then the custom proxy as 2, the system
  // settings as 0 and the direct route as 3.
  settings.set("OVNYotMessageRelaysToUse",
               Value::Array{relay("localhost", deadPort), relay("", 80),
                            relay("127.0.0.1", relay2.port()), relay("127.0.0.1", 0)});
  h->configFromBootstrapper(settings);
  h->registerBroker("b1", OVNURLBrokerConfiguration::defaultConfiguration());
  auto container = h->containerForBroker("b1");
  ASSERT_TRUE(container);
  EXPECT_EQ(routeTypes(container), (std::vector<std::int64_t>{4, 4, 2, 0, 3}));

  Reply reply;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "b1", reply.handler());
  ASSERT_TRUE(reply.wait());
  auto attempts = reply.attempts();
  // The dead relay fails at the connection, the working one answers, and the walk ends there: the
  // routes of type 2, 0 and 3 are not tried.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(std::get<0>(attempts[0]), 4);
  EXPECT_EQ(std::get<3>(attempts[0]), platform::net::NSURLErrorCannotConnectToHost);
  EXPECT_EQ(attempts[1], std::make_tuple(4, 200, 1, 0));
  EXPECT_EQ(reply.data ? std::string(reply.data->begin(), reply.data->end()) : "", "hi");
  EXPECT_EQ(relay2.requests().size(), 1u);
  std::lock_guard<std::mutex> lock(notifiedMutex);
  EXPECT_EQ(notified, (std::vector<std::pair<std::string, std::string>>{
                          {kOVNMessageRelayFailureNotification, "localhost"}}));
}

TEST_F(OVNURLSessionHandlerTest, AnHTTPErrorIsAnAnswerNotARouteFailure) {
  server.addFault("/hello", {.kind = standins::http::Fault::Kind::Status, .status = 500});
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::systemConfiguration());
  Reply reply;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "b", reply.handler());
  ASSERT_TRUE(reply.wait());
  // A transport error would have led on to a second route. The 500 ends the request after one
  // attempt, with no success and no error code.
  EXPECT_EQ(reply.attempts(), (decltype(reply.attempts()){{0, 500, 0, 0}}));
}

TEST_F(OVNURLSessionHandlerTest, ABrokerWithoutAChainIsAnsweredAtOnce) {
  auto h = handler();
  Reply reply;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "never-started", reply.handler());
  ASSERT_TRUE(reply.wait());
  auto final = reply.record->finalResponse();
  ASSERT_TRUE(final);
  auto error = final->find("error")->asObject<platform::foundation::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kOVNURLSessionHandlerErrorDomain);
  // No route was tried. The record still gets an entry, marked as type 3, so a caller can read the
  // error in the usual way.
  EXPECT_EQ(final->find("brokerConfigType")->integerValue(), 3);
  EXPECT_TRUE(server.journal().empty());

  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  h->unregisterBroker("b");
  Reply stopped;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "b", stopped.handler());
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(stopped.attempts().size(), 1u);
}

TEST_F(OVNURLSessionHandlerTest, ProxyCredentialsComeFromTheRouteAndASecondRefusalFallsThrough) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  standins::http::TinyProxy proxy(
      {tempRoot().path("/tinyproxy").string(), standins::http::Credential{"alice", "s3"}});
  auto h = handler();
  // Names no user or password, and both brokers use it. What lets `good` through can thus only be
  // the credentials of its route.
  auto accept = [](const platform::net::URLAuthenticationChallenge&, const URLRequest&) {
    return OVNAuthenticationAnswer::nullObject();
  };
  h->registerBroker("good", OVNURLBrokerConfiguration::customConfigurationWithProxy(
                                "127.0.0.1", proxy.port(), "alice", "s3"));
  h->registerAuthenticationHandlerForBroker("good", accept);
  h->registerBroker("wrong", OVNURLBrokerConfiguration::customConfigurationWithProxy(
                                 "127.0.0.1", proxy.port(), "alice", "nope"));
  h->registerAuthenticationHandlerForBroker("wrong", accept);

  Reply good, wrong;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "good", good.handler());
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "wrong", wrong.handler());
  ASSERT_TRUE(good.wait());
  ASSERT_TRUE(wrong.wait());
  EXPECT_EQ(good.attempts(), (decltype(good.attempts()){{2, 200, 1, 0}}));
  auto attempts = wrong.attempts();
  ASSERT_EQ(attempts.size(), 2u) << "the proxy, then the system settings (none set)";
  // The proxy turns down `nope`, and the attempt is cancelled instead of offering it again without
  // end. The record therefore shows status 0 and a cancelled error, not the proxy's own status,
  // and the walk goes on to the system settings.
  EXPECT_EQ(attempts[0], std::make_tuple(2, 0, 0, platform::net::NSURLErrorCancelled));
  EXPECT_EQ(attempts[1], std::make_tuple(0, 200, 1, 0));
}

TEST_F(OVNURLSessionHandlerTest, ASystemProxyAskingForCredentialsIsSkipped) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  standins::http::TinyProxy proxy(
      {tempRoot().path("/tinyproxy").string(), standins::http::Credential{"alice", "s3"}});
  // Written before the chain is built, because this handler does not follow later changes.
  platform::sys::ProxySettings settings;
  settings.httpEnable = true;
  settings.httpProxy = "127.0.0.1";
  settings.httpPort = proxy.port();
  ASSERT_TRUE(platform::sys::writeSystemProxySettings(settings));
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::systemConfiguration());
  h->registerAuthenticationHandlerForBroker(
      "b", [](const auto&, const auto&) { return OVNAuthenticationAnswer::nullObject(); });
  Reply reply;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "b", reply.handler());
  ASSERT_TRUE(reply.wait());
  // The route's configuration holds no credentials for the system's proxy, so the challenge is
  // cancelled and counted as a failure of route 0. The direct route then answers.
  EXPECT_EQ(reply.attempts(), (decltype(reply.attempts()){
                                  {0, 0, 0, platform::net::NSURLErrorCancelled}, {3, 200, 1, 0}}));
}

TEST_F(OVNURLSessionHandlerTest, ServerTrustIsTheBrokersAuthenticationHandlersCall) {
  standins::http::Server::Options options;
  options.tls = true;
  standins::http::Server tls(options);
  tls.route("GET", "/x", [](const auto&, auto& r) { r.set_content("x", "text/plain"); });
  tls.start();
  auto h = handler();
  h->registerBroker("trusting", OVNURLBrokerConfiguration::noProxyConfiguration());
  h->registerAuthenticationHandlerForBroker(
      "trusting", OVNURLBrokerConfiguration::defaultHTTPSChallengeHandler());
  // Same direct route as the first broker but without an authentication handler, which is the only
  // difference between the two outcomes.
  h->registerBroker("none", OVNURLBrokerConfiguration::noProxyConfiguration());
  // Re-registering (as updateConfiguration does) keeps the authentication handler.
  h->registerBroker("trusting", OVNURLBrokerConfiguration::noProxyConfiguration());

  Reply ok, refused;
  h->dataWithRequest(URLRequest(tls.baseURL() + "/x"), "trusting", ok.handler());
  h->dataWithRequest(URLRequest(tls.baseURL() + "/x"), "none", refused.handler());
  ASSERT_TRUE(ok.wait());
  ASSERT_TRUE(refused.wait());
  EXPECT_EQ(ok.attempts(), (decltype(ok.attempts()){{3, 200, 1, 0}}));
  EXPECT_EQ(refused.attempts(),
            (decltype(refused.attempts()){{3, 0, 0, platform::net::NSURLErrorCancelled}}))
      << "no authentication handler: the challenge is cancelled";
  // Both brokers tried the server, yet only one request is in its journal: the refused one stopped
  // at the trust challenge, before the request was sent.
  EXPECT_EQ(tls.journal().size(), 1u);
}

TEST_F(OVNURLSessionHandlerTest, ASystemProxyChangeRebuildsEveryChain) {
  auto h = handler(true);
  h->registerBroker("b", OVNURLBrokerConfiguration::systemConfiguration());
  auto before = h->containerForBroker("b");
  ASSERT_TRUE(before);
  platform::sys::ProxySettings settings;
  settings.httpsEnable = true;
  settings.httpsProxy = "127.0.0.1";
  settings.httpsPort = 3128;
  ASSERT_TRUE(platform::sys::writeSystemProxySettings(settings));
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting has to run the main run loop, because work queued there would not be done while the
  // test slept. `before` is still held, so a new container cannot get its address and the
  // comparison cannot be fooled. The steady clock bounds the wait at 30 seconds even if the wall
  // clock is set.
  while (h->containerForBroker("b") == before && std::chrono::steady_clock::now() < bound) {
    platform::dispatch::RunLoop::main().runUntil(std::chrono::system_clock::now() +
                                                 std::chrono::milliseconds(20));
  }
  auto after = h->containerForBroker("b");
  ASSERT_NE(after, before);
  auto system = after->sessions()[0];
  const auto& proxies = system->effectiveProxies();
  ASSERT_TRUE(proxies.find("HTTPSPort"));
  EXPECT_EQ(proxies.find("HTTPSPort")->integerValue(), 3128) << "the new chain read the new file";
}

}  // namespace

namespace {

TEST_F(OVNURLSessionHandlerTest, AReplacedChainFreesItsSessionsOnceTheirTasksEnd) {
  server.addFault("/hello",
                  {.kind = standins::http::Fault::Kind::Stall, .delay = std::chrono::seconds(30)});
  auto h = handler();
  h->registerBroker("b", OVNURLBrokerConfiguration::noProxyConfiguration());
  // Weak, so that the test does not keep the container alive itself. The session is held strongly
  // on the next line, because it is inspected after the container has gone.
  std::weak_ptr<OVNURLSessionContainer> old = h->containerForBroker("b");
  auto session = old.lock()->sessions().front();
  Reply reply;
  h->dataWithRequest(URLRequest(server.baseURL() + "/hello"), "b", reply.handler());
  // Makes sure the request has reached the server before the chain is replaced; otherwise the task
  // might not be running yet and the old container could go early.
  ASSERT_TRUE(server.waitForStalls(1, std::chrono::seconds(30)));

  h->refreshContainers();
  auto replaced = h->containerForBroker("b");
  EXPECT_NE(replaced, old.lock());
  EXPECT_FALSE(old.expired()) << "its task still runs";
  EXPECT_FALSE(session->isInvalidated());

  server.releaseStalls();
  ASSERT_TRUE(reply.wait());
  EXPECT_EQ(reply.attempts(), (decltype(reply.attempts()){{3, 200, 1, 0}}));
  // `wait` returns as soon as the reply has been stored, which can be before the completion that
  // delivers it has finished and let go of the container. An empty block put through the same
  // queue ends only after that, so the two checks below see the final state.
  session->delegateQueue()->sync([] {});  // the completion has returned
  EXPECT_TRUE(old.expired());
  EXPECT_TRUE(session->isInvalidated());
}

}  // namespace
