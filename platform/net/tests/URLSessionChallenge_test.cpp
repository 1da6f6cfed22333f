// HTTP authentication challenges of the URL-session layer: 401 Basic and Digest from the server,
// 407 from tinyproxy (Basic, plain and tunnelled) and from the test CONNECT proxy (Digest, a
// refusal after right credentials, drops).

#include "platform/net/tests/URLSessionTestSupport.h"

#include "standins/http/ConnectProxy.h"
#include "standins/http/TinyProxy.h"

namespace platform::net::testing {
namespace {

using standins::http::Fault;
using D = URLSessionAuthChallengeDisposition;

// Answers each authentication challenge in turn from a script; once it runs out, cancels.
// Server trust takes the default handling.
std::shared_ptr<RecordingDelegate> scripted(
    std::vector<std::pair<D, std::optional<URLCredential>>> answers) {
  // The script and its position sit behind shared pointers that the handler captures by value.
  // They outlive this function, and copies of the handler advance the same position.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto script = std::make_shared<decltype(answers)>(std::move(answers));
  auto next = std::make_shared<size_t>(0);
  delegate->onChallenge = [script, next](const URLAuthenticationChallenge& c) {
    // Handled before the script is read, so a TLS connection does not use up an answer meant for a
    // password challenge.
    if (c.protectionSpace.authenticationMethod == NSURLAuthenticationMethodServerTrust) {
      return std::make_pair(D::PerformDefaultHandling, std::optional<URLCredential>());
    }
    if (*next < script->size()) {
      return (*script)[(*next)++];
    }
    // Ends a test whose credential is refused more often than the script expects, instead of
    // offering the same one again.
    return std::make_pair(D::CancelAuthenticationChallenge, std::optional<URLCredential>());
  };
  return delegate;
}

URLCredential user(const std::string& name, const std::string& password) {
  return URLCredential::withUser(name, password, URLCredentialPersistence::None);
}

// Sets only the keys of one scheme, so the https flag must match the scheme of the URL that is
// requested.
foundation::Value::Dictionary proxyFor(std::uint16_t port, bool https) {
  foundation::Value::Dictionary d;
  d.set(https ? kCFNetworkProxiesHTTPSEnable : kCFNetworkProxiesHTTPEnable, 1);
  d.set(https ? kCFNetworkProxiesHTTPSProxy : kCFNetworkProxiesHTTPProxy, "127.0.0.1");
  d.set(https ? kCFNetworkProxiesHTTPSPort : kCFNetworkProxiesHTTPPort,
        static_cast<std::int64_t>(port));
  return d;
}

TEST_F(URLSessionTest, ServerChallengesAreAnsweredByTheDelegate) {
  // Both schemes must look the same to the delegate, apart from the name of the method.
  for (auto scheme : {standins::http::AuthScheme::Basic, standins::http::AuthScheme::Digest}) {
    auto s = server();
    // The fault stays in force for all three sessions below, so each of them is challenged afresh.
    s->addFault("/hello", {.kind = Fault::Kind::Challenge,
                           .times = -1,
                           .scheme = scheme,
                           .realm = "register",
                           .credential = {"u", "p"}});
    s->start();
    const char* method = scheme == standins::http::AuthScheme::Basic
                             ? NSURLAuthenticationMethodHTTPBasic
                             : NSURLAuthenticationMethodHTTPDigest;

    // A right credential goes through.
    auto good = scripted({{D::UseCredential, user("u", "p")}});
    auto session = URLSession::sessionWithConfiguration(direct(), good);
    Outcome ok;
    session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), ok.dataHandler())->resume();
    ASSERT_TRUE(ok.wait());
    EXPECT_EQ(ok.errorCode(), 0);
    EXPECT_EQ(ok.status(), 200);
    // One challenge only: the accepted credential must not lead to a second question.
    ASSERT_EQ(good->challenges.size(), 1u);
    const auto& space = good->challenges[0].protectionSpace;
    EXPECT_EQ(space.authenticationMethod, method);
    EXPECT_EQ(space.realm, "register");
    EXPECT_FALSE(space.isProxy);
    EXPECT_EQ(space.host, "127.0.0.1");
    EXPECT_EQ(space.port, s->port());
    EXPECT_EQ(good->challenges[0].previousFailureCount, 0);

    // A wrong one comes back with count 1 and the refusal; cancel ends the task.
    auto wrong = scripted({{D::UseCredential, user("u", "x")}});
    session = URLSession::sessionWithConfiguration(direct(), wrong);
    Outcome refused;
    session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), refused.dataHandler())
        ->resume();
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.errorCode(), NSURLErrorCancelled);
    // The script holds one answer. The second challenge finds it used up and is cancelled, which
    // is where NSURLErrorCancelled comes from.
    ASSERT_EQ(wrong->challenges.size(), 2u);
    EXPECT_EQ(wrong->challenges[1].previousFailureCount, 1);
    ASSERT_TRUE(wrong->challenges[1].failureResponse);
    EXPECT_EQ(wrong->challenges[1].failureResponse->statusCode, 401);

    // No credential: the 401 is the answer.
    auto none = scripted({{D::PerformDefaultHandling, std::nullopt}});
    session = URLSession::sessionWithConfiguration(direct(), none);
    Outcome unauthorized;
    session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), unauthorized.dataHandler())
        ->resume();
    ASSERT_TRUE(unauthorized.wait());
    // A 401 is a complete HTTP answer and not a transfer error, so the error code is 0 and the
    // page arrives as data.
    EXPECT_EQ(unauthorized.errorCode(), 0);
    EXPECT_EQ(unauthorized.status(), 401);
    EXPECT_EQ(text(unauthorized.data), "authentication required");
  }
}

TEST_F(URLSessionTest, TinyproxysBasicChallengeForPlainAndTunnelledRequests) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  standins::http::TinyProxy proxy(
      {tempRoot().path("/tinyproxy").string(), standins::http::Credential{"alice", "s3"}});
  // Plain requests get the proxy's 407 as the answer to the request itself; https requests get it
  // for the CONNECT, before a tunnel to the server exists.
  for (bool https : {false, true}) {
    // A new server for each round keeps the journal count at the end of the loop to that round.
    auto s = server(https);
    s->start();
    auto config = direct();
    config.connectionProxyDictionary = proxyFor(proxy.port(), https);
    std::string url = s->baseURL() + "/hello";

    auto good = scripted({{D::UseCredential, user("alice", "s3")}});
    auto session = URLSession::sessionWithConfiguration(config, good);
    Outcome ok;
    session->dataTaskWithRequest(URLRequest(url), ok.dataHandler())->resume();
    ASSERT_TRUE(ok.wait());
    EXPECT_EQ(ok.errorCode(), 0) << url;
    EXPECT_EQ(text(ok.data), "hello world");
    // At least one, because the https round may also record the server's trust challenge after the
    // proxy's.
    ASSERT_GE(good->challenges.size(), 1u);
    const auto& space = good->challenges[0].protectionSpace;  // the proxy's, before any trust
    EXPECT_TRUE(space.isProxy);
    EXPECT_EQ(space.authenticationMethod, NSURLAuthenticationMethodHTTPBasic);
    EXPECT_EQ(space.realm, standins::http::TinyProxy::kRealm);
    EXPECT_EQ(space.host, "127.0.0.1");
    EXPECT_EQ(space.port, proxy.port());
    EXPECT_EQ(space.proxyType, https ? "https" : "http");

    auto wrong = scripted({{D::UseCredential, user("alice", "no")}});
    session = URLSession::sessionWithConfiguration(config, wrong);
    Outcome refused;
    session->dataTaskWithRequest(URLRequest(url), refused.dataHandler())->resume();
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.errorCode(), NSURLErrorCancelled);
    // The proxy's first challenge and its repeat after the wrong password. No trust challenge
    // follows, since no tunnel was opened.
    ASSERT_EQ(wrong->challenges.size(), 2u);
    EXPECT_TRUE(wrong->challenges[1].protectionSpace.isProxy);
    EXPECT_EQ(wrong->challenges[1].previousFailureCount, 1);

    auto none = scripted({{D::PerformDefaultHandling, std::nullopt}});
    session = URLSession::sessionWithConfiguration(config, none);
    Outcome answered;
    session->dataTaskWithRequest(URLRequest(url), answered.dataHandler())->resume();
    ASSERT_TRUE(answered.wait());
    EXPECT_EQ(answered.errorCode(), 0);
    EXPECT_EQ(answered.status(), 407) << "no credential delivers the 407";
    // Only the request with the right password reached the server; the proxy stopped the other
    // two.
    EXPECT_EQ(s->journal().size(), 1u);
  }
}

TEST_F(URLSessionTest, DigestProxiesRefusalsAfterCredentialsAndDrops) {
  auto s = server(true);
  s->start();
  std::string url = s->baseURL() + "/hello";
  // Runs one request through the given proxy in a session of its own, so no connection or
  // credential state passes between cases through a session. The Outcome is returned by pointer
  // and keeps one address from the creation of its handler to the caller's checks.
  auto run = [&](standins::http::ConnectProxy& proxy, std::shared_ptr<RecordingDelegate> d) {
    auto config = direct();
    config.connectionProxyDictionary = proxyFor(proxy.port(), true);
    auto session = URLSession::sessionWithConfiguration(config, d);
    auto o = std::make_unique<Outcome>();
    session->dataTaskWithRequest(URLRequest(url), o->dataHandler())->resume();
    EXPECT_TRUE(o->wait());
    return o;
  };

  standins::http::ConnectProxy digest(
      {.scheme = standins::http::AuthScheme::Digest, .credential = {"pu", "pp"}});
  auto good = scripted({{D::UseCredential, user("pu", "pp")}});
  auto ok = run(digest, good);
  EXPECT_EQ(ok->errorCode(), 0);
  ASSERT_EQ(good->challenges.size(), 2u) << "the proxy's, then the server's trust";
  EXPECT_EQ(good->challenges[0].protectionSpace.authenticationMethod,
            NSURLAuthenticationMethodHTTPDigest);
  EXPECT_EQ(good->challenges[0].protectionSpace.realm, "test proxy");
  // The CONNECT answered with 407 does not count as a tunnel; only the one with credentials does.
  EXPECT_EQ(digest.tunnelsOpened(), 1);

  // This proxy refuses right credentials once, so the client must ask the delegate again and not
  // take the first refusal as final.
  standins::http::ConnectProxy stubborn({.scheme = standins::http::AuthScheme::Basic,
                                         .credential = {"pu", "pp"},
                                         .refuseWithCredential = 1});
  // The same credential twice: one for the first challenge, one for the repeat after the refusal.
  auto twice =
      scripted({{D::UseCredential, user("pu", "pp")}, {D::UseCredential, user("pu", "pp")}});
  auto second = run(stubborn, twice);
  EXPECT_EQ(second->errorCode(), 0) << "the second try is let through";
  // Two from the proxy and then the server's trust, which takes no answer from the script.
  ASSERT_EQ(twice->challenges.size(), 3u);
  EXPECT_EQ(twice->challenges[1].previousFailureCount, 1);
  ASSERT_TRUE(twice->challenges[1].failureResponse);
  EXPECT_EQ(twice->challenges[1].failureResponse->statusCode, 407);

  // The connection is lost before any HTTP answer, so there is an error and the status stays 0.
  // The empty script would cancel if a challenge came.
  standins::http::ConnectProxy dropping({.drop = true});
  auto dropped = run(dropping, scripted({}));
  EXPECT_NE(dropped->errorCode(), 0);
  EXPECT_EQ(dropped->status(), 0);
  // The digest and the stubborn run each delivered one request; the dropped one never reached the
  // server.
  EXPECT_EQ(s->journal().size(), 2u);
}

}  // namespace
}  // namespace platform::net::testing
