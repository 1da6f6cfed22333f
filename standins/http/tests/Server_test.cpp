// The loopback server, the test proxies and the program, driven by cpp-httplib's client.

#include "standins/http/Server.h"
#include "standins/http/ConnectProxy.h"
#include "standins/http/TinyProxy.h"

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace sh = standins::http;
using platform::codesign::testing::TestTLS;

namespace {

// The shared server has its routes but is not started: a test adds its faults first and then calls
// start() itself. Tests that need other options, such as TLS or a journal file, build a server of
// their own.
class HTTPServerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    server.route("GET", "/hello", [](const sh::Request&, sh::Response& r) {
      r.set_content("hello world", "text/plain");
    });
    server.route("POST", "/items/[0-9]+", [](const sh::Request& q, sh::Response& r) {
      r.status = 201;
      r.set_content(std::to_string(q.body.size()), "text/plain");
    });
  }
  // The TLS clients take their trusted root as a file, so the shared PKI is written below the
  // test's temporary root first.
  std::string caFile() {
    std::string dir = tempRoot().path("/tls").string();
    TestTLS::shared().writeFiles(dir);
    return dir + "/ca.pem";
  }
  sh::Server server;
};

TEST_F(HTTPServerTest, AnswersFromTheRouteTableAndJournalsEveryRequest) {
  std::string journalFile = tempRoot().path("/journal.jsonl").string();
  sh::Server::Options options;
  options.journalFile = journalFile;
  sh::Server journaled(options);
  journaled.route("GET", "/hello",
                  [](const sh::Request&, sh::Response& r) { r.set_content("hi", "text/plain"); });
  journaled.start();
  httplib::Client client("127.0.0.1", journaled.port());
  auto ok = client.Get("/hello?x=1", {{"X-Test", "1"}, {"Authorization", "Bearer secret"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");
  // A request that matches no route must be journalled too, with its 404 and the three bytes of
  // "abc".
  auto missing = client.Post("/nothing", "abc", "text/plain");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto journal = journaled.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "GET");
  // The query "?x=1" is not part of the journalled path, and the header lookup ignores case:
  // "x-test" finds "X-Test".
  EXPECT_EQ(journal[0].path, "/hello");
  EXPECT_EQ(journal[0].header("x-test"), "1");
  EXPECT_EQ(journal[0].status, 200);
  EXPECT_EQ(journal[1].bodySize, 3u);
  EXPECT_EQ(journal[1].status, 404);

  // The file holds one JSON object per line. It is read while the server still runs, so both
  // entries must have reached it by the time the client has its answers.
  std::ifstream in(journalFile);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) {
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["path"], "/nothing");
  EXPECT_EQ(lines[1]["status"], 404);
  EXPECT_EQ(lines[0]["headers"]["X-Test"], "1");
  EXPECT_EQ(lines[0]["headers"]["Authorization"], "<redacted>");
  EXPECT_EQ(journal[0].header("Authorization"), "Bearer secret") << "in memory as sent";
}

TEST_F(HTTPServerTest, ServesTLSWithTheTestPKIsLoopbackChain) {
  sh::Server::Options options;
  options.tls = true;
  sh::Server tls(options);
  tls.route("GET", "/x", [](const sh::Request&, sh::Response& r) { r.set_content("x", "a/b"); });
  tls.start();
  EXPECT_EQ(tls.baseURL(), "https://127.0.0.1:" + std::to_string(tls.port()));
  httplib::SSLClient client("127.0.0.1", tls.port());
  client.set_ca_cert_path(caFile().c_str());
  // With verification on, the request succeeds only when the served chain leads to the CA in that
  // file and the certificate covers 127.0.0.1.
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/x");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "x");
}

TEST_F(HTTPServerTest, PlaysFaultScriptsPerPathInOrder) {
  // The faults queue up under one path and each is used up before the next begins: two answers of
  // 503, then one drop, one truncation and one slow body, as `times` is 1 when left out. The sixth
  // request finds the script empty and reaches the plain route.
  server.addFault("/hello", {.kind = sh::Fault::Kind::Status, .times = 2, .status = 503});
  server.addFault("/hello", {.kind = sh::Fault::Kind::Drop});
  server.addFault("/hello", {.kind = sh::Fault::Kind::TruncatedBody, .bytes = 4});
  server.addFault(
      "/hello",
      {.kind = sh::Fault::Kind::SlowBody, .delay = std::chrono::milliseconds(1), .bytes = 3});
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  EXPECT_EQ(client.Get("/hello")->status, 503);
  EXPECT_EQ(client.Get("/hello")->status, 503);
  // A result is false when no complete response came back; an error status such as 503 still gives
  // a true result. So these two lines check for a broken connection, not for a status.
  EXPECT_FALSE(client.Get("/hello")) << "dropped";
  EXPECT_FALSE(client.Get("/hello")) << "truncated";
  auto slow = client.Get("/hello");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "hello world");
  EXPECT_EQ(client.Get("/hello")->status, 200) << "script played out";
  std::vector<int> statuses;
  for (const auto& e : server.journal()) {
    statuses.push_back(e.status);
  }
  // The dropped request is journalled with status 0, as no answer was sent. The truncated one has
  // 200, because its status went out before the body was cut.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 0, 200, 200, 200}));
  // This is a lower bound that holds even if the client reuses connections: the first ends with
  // the drop, the second with the truncation, and a third carries the rest.
  EXPECT_GE(server.connectionCount(), 3u) << "the drop and the truncation closed connections";
}

TEST_F(HTTPServerTest, StallsUntilReleased) {
  server.addFault("/hello", {.kind = sh::Fault::Kind::Stall, .delay = std::chrono::seconds(60)});
  server.start();
  // Get() below blocks this thread for as long as the stall lasts, so a second thread has to
  // release it. It first waits until the request is really held, which also makes the check for an
  // empty journal meaningful. A failed ASSERT leaves only the lambda, so the join still returns
  // once the stall has run out.
  std::thread release([&] {
    ASSERT_TRUE(server.waitForStalls(1, std::chrono::seconds(30)));
    EXPECT_TRUE(server.journal().empty()) << "a stalled request has no answer yet";
    server.releaseStalls();
  });
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/hello");
  release.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello world");
}

TEST_F(HTTPServerTest, ChallengesUntilTheCredentialIsProven) {
  for (auto scheme : {sh::AuthScheme::Basic, sh::AuthScheme::Digest}) {
    sh::Server s;
    s.route("GET", "/secret",
            [](const sh::Request&, sh::Response& r) { r.set_content("ok", "text/plain"); });
    // A count of -1 keeps the challenge in force for all requests. With a count of 1 the anonymous
    // request would use it up, and the wrong password would then get through.
    s.addFault("/secret", {.kind = sh::Fault::Kind::Challenge,
                           .times = -1,
                           .scheme = scheme,
                           .realm = "register",
                           .credential = {"u", "p"}});
    s.start();
    httplib::Client anonymous("127.0.0.1", s.port());
    auto refused = anonymous.Get("/secret");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // rfind with position 0 looks for the prefix at the very start only. For Digest just the
    // scheme is compared, since the rest of the challenge carries a nonce that changes.
    EXPECT_EQ(
        refused->get_header_value("WWW-Authenticate")
            .rfind(scheme == sh::AuthScheme::Basic ? "Basic realm=\"register\"" : "Digest ", 0),
        0u);
    httplib::Client wrong("127.0.0.1", s.port());
    httplib::Client right("127.0.0.1", s.port());
    if (scheme == sh::AuthScheme::Basic) {
      wrong.set_basic_auth("u", "x");
      right.set_basic_auth("u", "p");
    } else {
      // Basic credentials go out with the first request, while Digest needs the server's nonce:
      // the client takes the 401 and repeats the request with its proof by itself.
      wrong.set_digest_auth("u", "x");
      right.set_digest_auth("u", "p");
    }
    EXPECT_EQ(wrong.Get("/secret")->status, 401);
    auto ok = right.Get("/secret");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "ok");
  }
}

TEST_F(HTTPServerTest, ConnectProxyTunnelsAfterADigestProofAndCanRefuseOrDrop) {
  sh::Server::Options options;
  options.tls = true;
  sh::Server tls(options);
  tls.route("GET", "/x", [](const sh::Request&, sh::Response& r) { r.set_content("x", "a/b"); });
  tls.start();
  std::string ca = caFile();

  // The proxy turns away the first request that carries the right credential, so a client can be
  // tested against a refusal that is not about the password.
  sh::ConnectProxy proxy(
      {.scheme = sh::AuthScheme::Digest, .credential = {"pu", "pp"}, .refuseWithCredential = 1});
  auto through = [&](const std::string& user, const std::string& password) {
    httplib::SSLClient client("127.0.0.1", tls.port());
    client.set_ca_cert_path(ca.c_str());
    client.set_proxy("127.0.0.1", proxy.port());
    client.set_proxy_digest_auth(user.c_str(), password.c_str());
    client.set_read_timeout(10);
    return client.Get("/x");
  };
  EXPECT_FALSE(through("pu", "pp")) << "the first proven request is refused all the same";
  auto res = through("pu", "pp");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "x");
  // Two attempts were made with the right password, but the first was refused before a tunnel
  // existed.
  EXPECT_EQ(proxy.tunnelsOpened(), 1);
  EXPECT_FALSE(through("pu", "wrong"));
  EXPECT_EQ(proxy.requests().front().rfind("CONNECT 127.0.0.1:", 0), 0u);

  // Plain requests in absolute form are forwarded.
  sh::ConnectProxy open({});
  server.start();
  httplib::Client plain("127.0.0.1", server.port());
  // A plain client sends the proxy an absolute URL, where the TLS client above sent CONNECT, so
  // this takes the proxy's other path.
  plain.set_proxy("127.0.0.1", open.port());
  auto forwarded = plain.Get("/hello");
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->body, "hello world");

  sh::ConnectProxy dropping({.drop = true});
  httplib::Client dropped("127.0.0.1", server.port());
  dropped.set_proxy("127.0.0.1", dropping.port());
  // The same server has just answered through the other proxy, so this failure comes from the
  // proxy.
  EXPECT_FALSE(dropped.Get("/hello"));
}

TEST_F(HTTPServerTest, TinyproxyAsksForItsBasicCredential) {
  if (!sh::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  server.start();
  sh::TinyProxy proxy({tempRoot().path("/tinyproxy").string(), sh::Credential{"alice", "s3"}});
  httplib::Client anonymous("127.0.0.1", server.port());
  anonymous.set_proxy("127.0.0.1", proxy.port());
  auto refused = anonymous.Get("/hello");
  // The refusal is an ordinary HTTP answer from the proxy, so the result is true and the status
  // tells the story.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 407);
  EXPECT_EQ(refused->get_header_value("Proxy-Authenticate"),
            std::string("Basic realm=\"") + sh::TinyProxy::kRealm + "\"");
  httplib::Client proven("127.0.0.1", server.port());
  proven.set_proxy("127.0.0.1", proxy.port());
  proven.set_proxy_basic_auth("alice", "s3");
  auto ok = proven.Get("/hello");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello world");
}

TEST_F(HTTPServerTest, TheProgramPrintsItsPortFirstAndServesRoutesAndFiles) {
  // body.txt lies beside the static folder, not in it, which the last request of this test relies
  // on.
  auto body = tempRoot().writeFile("/srv/body.txt", "from a file");
  tempRoot().writeFile("/srv/static/a.txt", "static a");
  platform::codesign::testing::ChildProcess program(
      ORV_HTTP_STANDIN,
      {"--route", "GET /r 202 " + body.string(), "--static",
       tempRoot().path("/srv/static").string(), "--fault", "/a.txt status 500 1"});
  // The program prints the port after it has started listening, so the client can connect as soon
  // as this line is read.
  int port = std::stoi(program.readLine());
  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "from a file");
  // The fault covers one request and comes before the static files; the second request gets the
  // file itself.
  EXPECT_EQ(client.Get("/a.txt")->status, 500);
  EXPECT_EQ(client.Get("/a.txt")->body, "static a");
  // The file exists one level above the static root, so a 404 shows that the root is enforced and
  // not that the file is absent.
  EXPECT_EQ(client.Get("/../body.txt")->status, 404);
}

}  // namespace
