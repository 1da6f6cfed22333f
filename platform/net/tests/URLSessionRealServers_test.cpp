// The URL-session layer against servers no one here wrote: nginx (with certificates of the test
// CA made by the test, on two loopback addresses), tinyproxy, and a small hostile server for what
// nginx cannot be made to do. Redirects are judged at each host and stay on HTTP(S); drips,
// endless heads and bodies and a gzip bomb end within their bounds; a Bearer challenge gets no
// password; proxy exceptions ignore case.

#include "platform/net/tests/URLSessionTestSupport.h"

#include "platform/testing/Programs.h"
#include "standins/http/HostilePeer.h"
#include "standins/http/Nginx.h"
#include "standins/http/TinyProxy.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::net::testing {
namespace {

using TestTLS = platform::codesign::testing::TestTLS;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an error: no characters are copied from
// the failed stream.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One nginx runs six server blocks, and the tests name them by index 0 to 5. The same index
// selects the address in options.addresses, the port in p and in ports(), and the scheme and host
// in url(), so a server that is added or moved has to change in all of these together.
class RealServerTest : public URLSessionTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, before the skip below: it installs the test CA as the system
    // anchors by which nginx's certificates are judged.
    URLSessionTest::SetUp();
    if (!standins::http::Nginx::programPath()) {
      // Skipping here leaves nginx_ null. GoogleTest does not run the test body after a skip in
      // SetUp, so url() is not reached without a server.
      GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    }
    dir_ = tempRoot().path("/nginx").string();
    const auto& tls = TestTLS::shared();
    // The configuration below names the certificate files server, expired and other-host besides
    // second. This method writes second itself; the other three have to come from this call.
    tls.writeFiles(dir_);
    // A leaf for the second loopback address only.
    platform::codesign::testing::CertificateProfile second{"second", "Orvane Test", "", false,
                                                           {},       "serverAuth"};
    second.subjectAltName = "IP:127.0.0.2";
    auto leaf = platform::codesign::testing::issue(tls.intermediate, second);
    // nginx wants the server's own certificate first in the file and the intermediate after it, so
    // that the client is given the chain up to the CA.
    platform::codesign::testing::writePEM(dir_ + "/second.pem",
                                          {leaf.certificate, tls.intermediate.certificate});
    platform::codesign::testing::writePEM(dir_ + "/second-key.pem", {}, leaf.key);
    std::filesystem::create_directories(dir_ + "/www");
    // No newline is written, as the tests compare the body with exactly "hello". The temporary
    // stream closes at the end of the statement, so the file is complete before nginx serves it.
    std::ofstream(dir_ + "/www/hello") << "hello";
    // 64 MiB of zeros in 64 KiB of gzip, served as a gzip-encoded body.
    ASSERT_EQ(platform::testing::runProgram(
                  {"/bin/sh", "-c",
                   "head -c 67108864 /dev/zero | gzip -1 > '" + dir_ + "/www/bomb.json'"}),
              0);

    standins::http::Nginx::Options options;
    options.directory = dir_;
    // first (127.0.0.1, TLS), wrongHost (127.0.0.2, the 127.0.0.1 leaf), rightHost (127.0.0.2,
    // its own leaf), plain (127.0.0.1), expired, otherHost
    options.addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.2",
                         "127.0.0.1", "127.0.0.1", "127.0.0.1"};
    // The configuration is built in a callback because the redirects have to contain port numbers.
    // p has a port for each entry of options.addresses, in the same order: p[1] goes with the
    // second entry, 127.0.0.2.
    options.servers = [this](const std::vector<std::uint16_t>& p) {
      // Writes one TLS server block. The leaf name selects both files, so "second" means
      // second.pem and second-key.pem in dir_. The extra text goes in just before the closing
      // brace and has to consist of whole directives.
      auto tlsServer = [&](const std::string& address, std::uint16_t port, const std::string& leaf,
                           const std::string& extra) {
        return "  server {\n    listen " + address + ":" + std::to_string(port) +
               " ssl;\n    ssl_certificate " + dir_ + "/" + leaf + ".pem;\n" +
               "    ssl_certificate_key " + dir_ + "/" + leaf + "-key.pem;\n    root " + dir_ +
               "/www;\n" + extra + "  }\n";
      };
      const std::string plain = "http://127.0.0.1:" + std::to_string(p[3]);
      // These locations go into server 0 (TLS) and server 3 (plain), so a redirect can be tried
      // from either scheme. In /bearer, "always" is needed because nginx otherwise leaves an
      // add_header out of a 401. The realm contains the word basic, so a client that merely
      // searched the header for that word would take Bearer for Basic.
      const std::string redirects =
          "    location = /to-wrong-host { return 301 https://127.0.0.2:" + std::to_string(p[1]) +
          "/hello; }\n    location = /to-right-host { return 301 https://127.0.0.2:" +
          std::to_string(p[2]) +
          "/hello; }\n    location = /to-ftp { return 301 ftp://127.0.0.1:" + std::to_string(p[3]) +
          "/hello; }\n    location = /to-http { return 301 " + plain +
          "/from-https; }\n"
          "    location = /bearer { add_header WWW-Authenticate 'Bearer realm=\"basic-api\"' "
          "always; return 401 'denied'; }\n";
      // The address and port in the log tell which server block took a request, and nginx writes
      // "-" for an absent Authorization header. For /bomb.json the empty types block drops the
      // mapping by extension, so default_type applies, and the added Content-Encoding makes the
      // client unpack a file that nginx sends just as it lies on disk.
      return "  log_format probe '$server_addr:$server_port $request auth=$http_authorization';\n"
             "  access_log " +
             dir_ + "/logs/probe.log probe;\n" + tlsServer("127.0.0.1", p[0], "server", redirects) +
             tlsServer("127.0.0.2", p[1], "server", "") +
             tlsServer("127.0.0.2", p[2], "second", "") +
             "  server {\n    listen 127.0.0.1:" + std::to_string(p[3]) + ";\n    root " + dir_ +
             "/www;\n" + redirects +
             "    location = /bomb.json { types { } default_type application/json; "
             "add_header Content-Encoding gzip; }\n  }\n" +
             tlsServer("127.0.0.1", p[4], "expired", "") +
             tlsServer("127.0.0.1", p[5], "other-host", "");
    };
    // Comes last because the configuration refers to the certificates and the www directory made
    // above.
    nginx_ = std::make_unique<standins::http::Nginx>(options);
  }

  // Servers 1 and 2 have the same host here and differ only in their port. The index is not
  // checked: it has to be 0 to 5.
  std::string url(int server, const std::string& path) const {
    static const char* kinds[] = {"https://127.0.0.1:", "https://127.0.0.2:", "https://127.0.0.2:",
                                  "http://127.0.0.1:",  "https://127.0.0.1:", "https://127.0.0.1:"};
    return kinds[server] + std::to_string(nginx_->ports()[server]) + path;
  }
  // The requests nginx logged: "<address>:<port> <request line> auth=<Authorization>".
  std::string probeLog() const { return readFile(dir_ + "/logs/probe.log"); }

  std::string dir_;
  std::unique_ptr<standins::http::Nginx> nginx_;
};

// Each case starts at server 0 and is redirected to 127.0.0.2. The delegate's challenges show
// which connections were judged, and nginx's log shows which of them got a request.
TEST_F(RealServerTest, EveryConnectionIsJudgedForItsOwnHostAfterARedirect) {
  const auto port = [&](int server) { return std::to_string(nginx_->ports()[server]); };
  struct Case {
    const char* path;
    std::int64_t error;
    const char* seenAt;  // the second hop's server, when it may see the request
  } cases[] = {
      // A leaf for 127.0.0.1 presented by 127.0.0.2: refused before any request leaves.
      {"/to-wrong-host", NSURLErrorServerCertificateUntrusted, nullptr},
      // 127.0.0.2 with a leaf of its own: trusted.
      {"/to-right-host", 0, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new delegate for each case starts with an empty list, so the count of two challenges below
    // covers this case alone.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::sessionWithConfiguration(direct(), delegate);
    Outcome o;
    session->dataTaskWithRequest(URLRequest(url(0, c.path)), o.dataHandler())->resume();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(text(o.data), "hello");
    }
    // Each connection's challenge names that connection's host and port.
    drain(session);
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // The refused connection counts too. The delegate is asked first; without an onChallenge it
    // chooses default handling, and it is that default judgement which refuses the leaf.
    ASSERT_EQ(delegate->challenges.size(), 2u);
    EXPECT_EQ(delegate->challenges[0].protectionSpace.host, "127.0.0.1");
    EXPECT_EQ(delegate->challenges[0].protectionSpace.port, nginx_->ports()[0]);
    EXPECT_EQ(delegate->challenges[1].protectionSpace.host, "127.0.0.2");
    // The second hop is server 1 in the failing case and server 2 in the trusted one, just as the
    // redirects in SetUp name p[1] and p[2].
    EXPECT_EQ(delegate->challenges[1].protectionSpace.port, nginx_->ports()[c.error ? 1 : 2]);
  }
  const std::string log = probeLog();
  // Server 1 must have no log line at all, as the handshake fails before a request is sent. Server
  // 2 must show the redirected GET.
  EXPECT_EQ(log.find("127.0.0.2:" + port(1)), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.2:" + port(2) + " GET /hello"), std::string::npos) << log;
}

TEST_F(RealServerTest, RedirectsStayOnHTTPAndNeverLeaveHTTPS) {
  auto session = URLSession::sessionWithConfiguration(direct());
  // Three ways out of the permitted schemes: http to ftp, https to ftp, and https down to http.
  // The last one points at a port where nginx does listen, so it is the client's own rule that has
  // to stop it.
  for (const auto& target : {url(3, "/to-ftp"), url(0, "/to-ftp"), url(0, "/to-http")}) {
    SCOPED_TRACE(target);
    Outcome o;
    session->dataTaskWithRequest(URLRequest(target), o.dataHandler())->resume();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), NSURLErrorUnsupportedURL);
  }
  const std::string log = probeLog();
  // The path /from-https occurs only as a redirect target, while the first request is logged as
  // /to-http. Finding it would mean that the redirect was followed.
  EXPECT_EQ(log.find("/from-https"), std::string::npos) << "no request left on plain HTTP\n" << log;
  // An http -> https redirect is an upgrade, and is followed.
}

TEST_F(RealServerTest, CertificatesThatAreExpiredOrForAnotherHostAreRefused) {
  auto session = URLSession::sessionWithConfiguration(direct());
  Outcome expired, otherHost;
  session->dataTaskWithRequest(URLRequest(url(4, "/hello")), expired.dataHandler())->resume();
  session->dataTaskWithRequest(URLRequest(url(5, "/hello")), otherHost.dataHandler())->resume();
  ASSERT_TRUE(expired.wait());
  ASSERT_TRUE(otherHost.wait());
  // An expired leaf has an error code of its own. A leaf for another host gets the same code as
  // the wrong host after a redirect.
  EXPECT_EQ(expired.errorCode(), NSURLErrorServerCertificateHasBadDate);
  EXPECT_EQ(otherHost.errorCode(), NSURLErrorServerCertificateUntrusted);
  // Both failures belong to the handshake, so neither request line may reach the log.
  EXPECT_EQ(probeLog().find("/hello"), std::string::npos);
}

TEST_F(RealServerTest, ABearerChallengeIsNoBasicChallenge) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // The callback offers a password for anything but server trust, so a Bearer challenge mistaken
  // for a password challenge would show up as auth=Basic in the log. Both returns spell out
  // std::optional because a lambda's deduced return type has to be the same in each.
  delegate->onChallenge = [](const URLAuthenticationChallenge& c) {
    if (c.protectionSpace.authenticationMethod == NSURLAuthenticationMethodServerTrust) {
      return std::make_pair(URLSessionAuthChallengeDisposition::PerformDefaultHandling,
                            std::optional<URLCredential>());
    }
    URLCredential password;
    password.user = "alice";
    password.password = "s3cret";
    return std::make_pair(URLSessionAuthChallengeDisposition::UseCredential,
                          std::optional<URLCredential>(password));
  };
  auto session = URLSession::sessionWithConfiguration(direct(), delegate);
  Outcome o;
  session->dataTaskWithRequest(URLRequest(url(0, "/bearer")), o.dataHandler())->resume();
  ASSERT_TRUE(o.wait());
  // A 401 is a complete HTTP answer and not a failed transfer, so the error stays empty and the
  // status carries the refusal.
  EXPECT_EQ(o.errorCode(), 0);
  EXPECT_EQ(o.status(), 401) << "the answer itself, no challenge";
  // Lets delegate calls still in the queue finish, so that the loop below would see a late
  // challenge too.
  drain(session);
  {
    std::lock_guard<std::mutex> lock(delegate->mutex);
    for (const auto& c : delegate->challenges) {
      EXPECT_EQ(c.protectionSpace.authenticationMethod, NSURLAuthenticationMethodServerTrust);
    }
  }
  const std::string log = probeLog();
  // The dash shows that the request arrived and had no Authorization header; the next check covers
  // a possible second attempt.
  EXPECT_NE(log.find("GET /bearer HTTP/1.1 auth=-"), std::string::npos) << log;
  EXPECT_EQ(log.find("auth=Basic"), std::string::npos) << "no password sent\n" << log;
}

TEST_F(RealServerTest, AGzipBombStopsAtTheBodyLimitAfterDecoding) {
  auto session = URLSession::sessionWithConfiguration(direct());
  Outcome o;
  session->dataTaskWithRequest(URLRequest(url(3, "/bomb.json")), o.dataHandler())->resume();
  ASSERT_TRUE(o.wait());
  // The limit has to count decoded bytes, since a check of the compressed length would let this
  // body through.
  EXPECT_EQ(o.errorCode(), NSURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(o.data);

  // A caller that expects more raises the limit.
  URLRequest larger(url(3, "/bomb.json"));
  // This is 67108864, exactly the number of zeros that head writes in SetUp, so the test also
  // shows that a body as long as the limit passes.
  larger.maximumResponseBodyLength = 64 * 1024 * 1024;
  Outcome taken;
  session->dataTaskWithRequest(larger, taken.dataHandler())->resume();
  ASSERT_TRUE(taken.wait());
  EXPECT_EQ(taken.errorCode(), 0);
  ASSERT_TRUE(taken.data);
  EXPECT_EQ(taken.data->size(), 64u * 1024 * 1024);
}

TEST_F(RealServerTest, ProxyExceptionsIgnoreCase) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  standins::http::TinyProxy proxy({tempRoot().path("/tinyproxy").string(), std::nullopt});
  foundation::Value::Dictionary proxies;
  proxies.set(kCFNetworkProxiesHTTPEnable, 1);
  proxies.set(kCFNetworkProxiesHTTPProxy, "127.0.0.1");
  proxies.set(kCFNetworkProxiesHTTPPort, static_cast<std::int64_t>(proxy.port()));
  // LOCALHOST here and LocalHost in the URL below differ in case alone. A comparison that minded
  // case would send that request through the proxy.
  proxies.set(kCFNetworkProxiesExceptionsList,
              foundation::Value::Array{foundation::Value("LOCALHOST"),
                                       foundation::Value("*.Example.Test")});
  auto config = direct();
  config.connectionProxyDictionary = proxies;
  auto session = URLSession::sessionWithConfiguration(config);
  const std::string port = std::to_string(nginx_->ports()[3]);
  // The query does not change what nginx serves; it marks the request in tinyproxy's log. Both
  // answers are the same "hello", so that log is what tells the two routes apart.
  for (const auto& target : {"http://LocalHost:" + port + "/hello?direct",
                             "http://127.0.0.1:" + port + "/hello?proxied"}) {
    Outcome o;
    session->dataTaskWithRequest(URLRequest(target), o.dataHandler())->resume();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), 0);
    EXPECT_EQ(text(o.data), "hello");
  }
  const std::string log = readFile(tempRoot().path("/tinyproxy/tinyproxy.log").string());
  EXPECT_EQ(log.find("?direct"), std::string::npos) << log;
  EXPECT_NE(log.find("?proxied"), std::string::npos) << log;
}

// Bounds that no real server can be made to break: the hostile peer.
class HostileServerTest : public URLSessionTest {};

TEST_F(HostileServerTest, DripsEndlessHeadsAndBodiesEndWithinTheirBounds) {
  if (auto reason = standins::http::HostilePeer::unavailableReason()) {
    GTEST_SKIP() << *reason;
  }
  standins::http::HostilePeer peer;
  auto session = URLSession::sessionWithConfiguration(direct());
  // The drips end at their 1 s time-out; the others at a bound of size, whatever the time (a
  // loaded machine may take longer than a second to read 16 MiB under the sanitizers).
  struct Case {
    const char* path;
    std::int64_t error;
    double timeout;
  } cases[] = {
      {"/drip-body", NSURLErrorTimedOut, 1},
      {"/drip-headers", NSURLErrorTimedOut, 1},
      {"/endless-headers", NSURLErrorCannotParseResponse, 20},
      {"/long-header", NSURLErrorCannotParseResponse, 20},
      {"/endless-body", NSURLErrorDataLengthExceedsMaximum, 20},
      {"/endless-chunked", NSURLErrorDataLengthExceedsMaximum, 20},
      {"/huge-json", NSURLErrorDataLengthExceedsMaximum, 20},
  };
  // An Outcome holds a mutex and cannot be moved, and its handler keeps a pointer to it. The
  // unique_ptr keeps each address fixed while the vector grows.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  const auto started = Clock::now();
  // All tasks are started before the first wait, so their times can overlap instead of adding up.
  // The order of outcomes follows that of cases, which the next loop relies on.
  for (const auto& c : cases) {
    URLRequest request(peer.baseURL() + c.path);
    request.timeoutInterval = c.timeout;
    outcomes.push_back(std::make_unique<Outcome>());
    session->dataTaskWithRequest(request, outcomes.back()->dataHandler())->resume();
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_TRUE(outcomes[i]->wait());
    EXPECT_EQ(outcomes[i]->errorCode(), cases[i].error);
    EXPECT_FALSE(outcomes[i]->data);
    // A parse failure has to give its cause in parentheses. The test of error comes first because
    // the checks above do not stop the loop, and an absent error must not be dereferenced.
    if (outcomes[i]->error && cases[i].error == NSURLErrorCannotParseResponse) {
      EXPECT_NE(outcomes[i]->error->localizedDescription().find("("), std::string::npos)
          << "the cause is told: " << outcomes[i]->error->localizedDescription();
    }
  }
  // Safety bound only: a drip that were not cut would run for many minutes (under the thread
  // sanitizer on a loaded machine the size-bound cases alone took 31 s).
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(120));

  // The whole transfer is bounded too, whatever its pace.
  auto config = direct();
  config.timeoutIntervalForResource = 1;
  auto bounded = URLSession::sessionWithConfiguration(config);
  URLRequest patient(peer.baseURL() + "/drip-body");
  // The request's own limit is 60 s, so the 1 s for the whole transfer is the one that comes
  // first.
  patient.timeoutInterval = 60;
  Outcome total;
  bounded->dataTaskWithRequest(patient, total.dataHandler())->resume();
  ASSERT_TRUE(total.wait());
  EXPECT_EQ(total.errorCode(), NSURLErrorTimedOut);
}

}  // namespace
}  // namespace platform::net::testing
