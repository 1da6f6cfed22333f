// The native HTTP client against the loopback test server, over a session handler of its own.

#include "network/utilities/MacHttpClient.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "network/utilities/OVNUpdateCacheCerts.h"
#include "network/utilities/testing/NativeClientTestEnvironment.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "standins/http/Server.h"

namespace {

using namespace utilities::MacHttpClient;

// The test TLS root as the system's only anchor and one session handler for the process.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new utilities::testing::NativeClientEnvironment);

// A file that cannot be opened reads as an empty string, so tests that need a file to be absent
// ask std::filesystem::exists instead.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a message containing `text` was logged.
bool logged(const platform::log::CaptureSink& capture, const std::string& text) {
  for (const auto& message : capture.messages()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Each test has its own plain HTTP server, started before the test body adds its routes. The
// journal therefore holds the requests of one test, which the tests that expect exactly one entry
// rely on.
class MacHttpClientTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { server.start(); }
  // A route whose answers close the connection, so that stopping the server waits for no idle
  // kept-alive connection of the client.
  void route(const std::string& method, const std::string& path, standins::http::Handler handler) {
    // The handler is copied into the lambda because it runs long after route() has returned.
    server.route(method, path, [handler](const auto& q, auto& r) {
      handler(q, r);
      r.set_header("Connection", "close");
    });
  }
  // Names no scheme: the third argument of the session decides between http and https.
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  standins::http::Server server;
};

TEST_F(MacHttpClientTest, UpdateServicePostCarriesBearerAndJsonAndReadsTheReply) {
  route("POST", "/v1/updates", [](const auto& q, auto& r) {
    r.set_content("{\"echo\":" + std::to_string(q.body.size()) + "}", "application/json");
  });
  Session session("UpdateAgent/7.1 (tenant t; device d)", Proxy{"", "", ""}, false);
  EXPECT_TRUE(session.SetTimeouts(60000, 60000, 60000, 60000));
  // The session was made with false as its third argument, so the connection goes over http
  // although the URL given here says https.
  Connection connection(session, "https://" + host() + "/v1/updates");
  EXPECT_EQ(connection.baseURL(), "http://" + host() + "/v1/updates");
  session.SetUseOrvaneCertificateStore(false);
  Request request(connection, "POST", "");
  // 14 bytes, which the server echoes as {"echo":14}, a reply of 11 bytes. These are the two sizes
  // expected below.
  const std::string body = "{\"tenant\":\"t\"}";
  request.AddRequestHeader_Authorization("Bearer", "tok.en");
  request.AddRequestHeader_ContentType("application/json");
  request.AddRequestHeader_ContentLength(body.size());
  request.SetRequestPayload(body);

  // Installed before Send, so that it sees the lines logged while the reply arrives.
  platform::log::CaptureSink capture;
  EXPECT_EQ(request.Send(), 200);
  EXPECT_EQ(request.GetStatusCode(), 200);
  EXPECT_EQ(request.Read(), "{\"echo\":14}");
  EXPECT_EQ(request.GetContentLength(), 11u);
  EXPECT_FALSE(request.GetProxyDescription().empty());
  EXPECT_EQ(request.GetProxyDescription(), Request::staticProxyDescription());
  EXPECT_TRUE(
      capture.contains("Data = [application/json, 11 bytes]; Data bytes downloaded = [11]"));
  ASSERT_TRUE(request.GetResponseHeader("Content-Type"));
  // The header comes back as its whole line, name included, not as the bare value.
  EXPECT_EQ(*request.GetResponseHeader("Content-Type"), "Content-Type: application/json");
  EXPECT_FALSE(request.GetResponseHeader("X-Nothing"));

  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("Authorization"), "Bearer tok.en");
  EXPECT_EQ(journal[0].header("Content-Type"), "application/json");
  EXPECT_EQ(journal[0].header("User-Agent"), "UpdateAgent/7.1 (tenant t; device d)");
  EXPECT_EQ(journal[0].bodySize, body.size());
}

TEST_F(MacHttpClientTest, ARepliesBytesNeverReachTheLogOnlyItsSizeTypeAndARedactedStart) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0";
  // The padding takes the reply past 4096 bytes, and its NUL bytes show how unprintable content is
  // logged.
  const std::string reply =
      "{\"access_token\":\"" + secret + "\",\"pad\":\"" + std::string(4096, '\0') + "\"}";
  route("POST", "/v1/token",
        [&](const auto&, auto& r) { r.set_content(reply, "application/json"); });
  Session session("UpdateAgent/7.1", Proxy{"", "", ""}, false);
  Connection connection(session, host() + "/v1/token");
  Request request(connection, "POST", "");
  request.SetRequestPayload("{}");
  platform::log::CaptureSink capture;
  ASSERT_EQ(request.Send(), 200);
  EXPECT_EQ(request.Read(), reply);
  const std::string size = std::to_string(reply.size());
  EXPECT_TRUE(capture.contains("Data = [application/json, " + size +
                               " bytes]; Data bytes downloaded = [" + size + "]"));
  // The log shows the first 64 bytes of the reply. The text before the padding takes 17 + 29 + 9 =
  // 55 of them, with the token counted at its real length, so nine NULs remain, each printed as a
  // dot. The last three dots mark the cut. Replacing the token does not bring more of the reply
  // into view.
  EXPECT_TRUE(capture.contains("Data begins = [{\"access_token\":\"<password>\",\"pad\":\"" +
                               std::string(64 - 55, '.') + "...]"));
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // The reply is longer than 4096 bytes, so this bound also rules out a line that holds all of
    // it.
    EXPECT_LT(line.size(), 1024u);
  }
}

TEST_F(MacHttpClientTest, ConditionalDownloadKeepsOnly200AndReadsLastModified) {
  // One exact date is answered with 304 and no body; another date, or none, gets the full file.
  route("GET", "/v3/suite.xml", [](const auto& q, auto& r) {
    if (q.get_header_value("If-Modified-Since") == "Tue, 15 Nov 1994 08:12:31 GMT") {
      r.status = 304;
      r.set_header("Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT");
      return;
    }
    r.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
    r.set_content("<suite/>", "application/xml");
  });
  Session session("agent", {}, false);
  // The two slashes here and the one before "suite.xml" below must collapse into one.
  Connection connection(session, "http://" + host() + "/v3//");
  const auto target = tempRoot().path("/var/db/suite.xml");
  std::filesystem::create_directories(target.parent_path());

  Request request(connection, "GET", "/suite.xml");
  EXPECT_EQ(request.url(), "http://" + host() + "/v3/suite.xml");
  // Time 0 is sent as the first second of 1970. That is not the date the route looks for, so the
  // answer is a 200 with the file.
  request.AddRequestHeader_IfModifiedSince(0);
  request.AddRequestHeader_VerificationAuthority("update-cache");
  request.SetRequestFilepath(target.string());
  EXPECT_EQ(request.Send(), 200);
  EXPECT_EQ(readFile(target), "<suite/>");
  EXPECT_EQ(request.GetContentLength(), 8u) << "a download reports the bytes it wrote";
  // The body went to the file, so there is nothing to read from memory.
  EXPECT_TRUE(request.Read().empty());
  // This getter is given the name with its colon, whereas GetResponseHeader above takes it
  // without.
  const auto tm = request.GetResponseHeaderAsTM("Last-Modified:");
  ASSERT_TRUE(tm);
  // The fields count as in struct tm: years from 1900, so 115 is 2015; months from 0, so 9 is
  // October; weekdays from Sunday, so 3 is Wednesday.
  EXPECT_EQ(tm->tm_year, 115);
  EXPECT_EQ(tm->tm_mon, 9);
  EXPECT_EQ(tm->tm_mday, 21);
  EXPECT_EQ(tm->tm_hour, 7);
  EXPECT_EQ(tm->tm_min, 28);
  EXPECT_EQ(tm->tm_wday, 3);
  auto journal = server.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("If-Modified-Since"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(journal[0].header("X-Verification-Authority"), "update-cache");

  // Not modified: nothing is copied, the file stays as it was.
  std::filesystem::remove(target);
  Request again(connection, "GET", "suite.xml");
  // 784887151 is Tue, 15 Nov 1994 08:12:31 GMT in seconds since 1970, the date that the route
  // answers with 304.
  again.AddRequestHeader_IfModifiedSince(784887151);
  again.SetRequestFilepath(target.string());
  EXPECT_EQ(again.Send(), 304);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(again.GetContentLength(), 0u);
  // The headers of a 304 can be read although no body came with it.
  EXPECT_TRUE(again.GetResponseHeaderAsTM("Last-Modified:"));

  // An existing file is never replaced.
  std::ofstream(target) << "old";
  Request third(connection, "GET", "suite.xml");
  third.SetRequestFilepath(target.string());
  platform::log::CaptureSink capture;
  // The status is the server's answer and does not tell whether the file was written: the copy
  // fails here and Send still returns 200.
  EXPECT_EQ(third.Send(), 200);
  EXPECT_EQ(readFile(target), "old");
  EXPECT_TRUE(logged(capture, "Failed to copy file ["));
}

TEST_F(MacHttpClientTest, MalformedHeaderLinesThrowAndMarkTheRequest) {
  Session empty("", {}, false);
  Connection connection(empty, host());
  // The session and the connection accept the empty agent; the request's constructor is what
  // throws, when it adds the User-Agent line.
  try {
    Request request(connection, "GET", "x");
    FAIL() << "an empty user agent is refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to append badly formatted header [User-Agent: ] to HTTP request object");
  }

  route("GET", "/h", [](const auto& q, auto& r) {
    r.set_content(q.get_header_value("X-A") + "|" + q.get_header_value("X-B"), "text/plain");
  });
  Session session("agent", {}, false);
  Connection good(session, host());
  Request request(good, "GET", "h");
  // A line needs a name before the colon and at least one character beyond the one skipped after
  // it. "X-C:v" is refused because skipping the "v" leaves no value, just as "User-Agent: " above
  // has none after its space.
  for (const std::string line : {"X-C: v", "", "ab", "X-C:v", ": value"}) {
    if (line == "X-C: v") continue;
    EXPECT_THROW(request.AddRequestHeaders(line), std::runtime_error) << line;
    // A refused line sets the status to -1 but does not spoil the request: the lines added below
    // are still sent, and Send replaces the status.
    EXPECT_EQ(request.GetStatusCode(), -1);
  }
  request.AddRequestHeaders("X-A:xyz");  // the character after the colon is skipped unread
  request.AddRequestHeaders("X-B: first");
  // A name added twice keeps the later value, so the server sees "second".
  request.AddRequestHeaders("X-B: second");
  EXPECT_EQ(request.Send(), 200);
  EXPECT_EQ(request.Read(), "yz|second");
}

TEST_F(MacHttpClientTest, NoAnswerGivesStatusZeroAndAnEmptyBody) {
  server.addFault("/gone", {.kind = standins::http::Fault::Kind::Drop, .times = -1});
  Session session("agent", {}, false);
  Connection connection(session, host());
  Request request(connection, "GET", "gone");
  platform::log::CaptureSink capture;
  // A lost connection is reported as status 0, not as an exception; only the log tells the cause.
  EXPECT_EQ(request.Send(), 0);
  EXPECT_TRUE(request.Read().empty());
  EXPECT_EQ(request.GetContentLength(), 0u);
  EXPECT_TRUE(logged(capture, "OVN URL Response error: The network connection was lost."));
  EXPECT_THROW(request.onError(7), utilities::HttpStringUtils::LinuxHttpConnectionException);
}

TEST_F(MacHttpClientTest, ABodyOverTheByteLimitStopsWithNoFileLeft) {
  // A body without Content-Length, sent in pieces.
  server.route("GET", "/big", [](const auto&, auto& r) {
    r.set_header("Connection", "close");
    // The provider is called again and again with the offset reached so far. It sends 64 pieces of
    // 16384 bytes, 1048576 in all, and then ends the body.
    r.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, auto& sink) {
      if (offset >= 1 << 20) {
        sink.done();
        return true;
      }
      const std::string piece(16384, 'b');
      return sink.write(piece.data(), piece.size());
    });
  });
  Session session("agent", {}, false);
  Connection connection(session, host());
  const auto target = tempRoot().path("/big.bin");

  Request download(connection, "GET", "big");
  download.SetRequestFilepath(target.string());
  // Three pieces make 49152 bytes and still fit; the fourth brings the count to 65536 and passes
  // the limit. With no length announced, this shows only as the bytes arrive.
  download.SetMaximumResponseBodyLength(50000);
  EXPECT_EQ(download.Send(), 0) << "the head said 200, but the body was cut";
  EXPECT_TRUE(download.ExceededMaximumResponseBodyLength());
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(download.GetContentLength(), 0u);

  // The same limit holds for a body kept in memory: what arrived before the cut is not handed out.
  Request data(connection, "GET", "big");
  data.SetMaximumResponseBodyLength(50000);
  EXPECT_EQ(data.Send(), 0);
  EXPECT_TRUE(data.ExceededMaximumResponseBodyLength());
  EXPECT_TRUE(data.Read().empty());

  // The target can be used again because the cut download left no file there; an existing one
  // would not be replaced.
  Request within(connection, "GET", "big");
  within.SetRequestFilepath(target.string());
  within.SetMaximumResponseBodyLength(1 << 20);
  EXPECT_EQ(within.Send(), 200) << "exactly the limit is taken";
  EXPECT_EQ(within.GetContentLength(), std::size_t{1} << 20);
  EXPECT_FALSE(within.ExceededMaximumResponseBodyLength());
}

// For /proc/self/fd the count includes the descriptor that the iteration itself opens. Both
// readings contain it, so it cancels out when they are compared.
std::size_t entriesOf(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Every request replaces the broker's route configuration; two hundred of them, switching
// between the direct and the default route, leave sessions, descriptors and threads as they were.
// A leak on either route alone would show as a hundred against the margin of 16.
TEST_F(MacHttpClientTest, ManyRequestsLeaveResourcesFlat) {
  route("GET", "/v3/ping", [](const auto&, auto& r) { r.set_content("pong", "text/plain"); });
  Session direct("agent", {}, false);
  // The store flag is what sends this session's requests over the direct route.
  direct.SetUseOrvaneCertificateStore(true);
  Session routed("agent", {}, false);
  Connection toDirect(direct, host() + "/v3");
  Connection toRouted(routed, host() + "/v3");
  // ASSERT_EQ returns from the lambda, not from the test: a failed round is recorded and the loop
  // goes on. The request is destroyed at the end of its round, so whatever it leaves behind counts
  // as a leak.
  auto round = [&](int i) {
    Request request(i % 2 ? toDirect : toRouted, "GET", "ping");
    ASSERT_EQ(request.Send(), 200) << i;
    ASSERT_EQ(request.Read(), "pong");
  };
  // Warm-up over both routes, so that threads and descriptors created once and then kept are
  // already part of the baseline.
  for (int i = 0; i < 20; ++i) round(i);
  const auto descriptors = entriesOf("/proc/self/fd");
  const auto threads = entriesOf("/proc/self/task");
  for (int i = 0; i < 200; ++i) round(i);
  // A leak per request would show as 100 or more; the margin is the dispatch pool's, which adds
  // a worker whenever all of them are held up for a moment on a loaded machine.
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptors + 16);
  EXPECT_LE(entriesOf("/proc/self/task"), threads + 16);
  // Round 199 was odd and went direct, so this request switches back to the default route once
  // more.
  Request last(toRouted, "GET", "ping");
  EXPECT_EQ(last.Send(), 200);
}

using platform::codesign::testing::TestTLS;

// A TLS server on loopback with the given identity.
class MacHttpClientTLSTest : public platform::testing::TempRootTest {
 protected:
  // Must come before ping(), which reads the port from `server`; the pointer is null until then.
  void serve(platform::codesign::Identity identity) {
    server = std::make_unique<standins::http::Server>(
        standins::http::Server::Options{.tls = true, .identity = std::move(identity)});
    server->route("GET", "/v3/ping", [](const auto&, auto& r) {
      r.set_content("pong", "text/plain");
      r.set_header("Connection", "close");
    });
    server->start();
  }
  // The list belongs to the process, not to the fixture. Left in place, it would reach the next
  // test, and the one for an empty list depends on finding none.
  void TearDown() override { OVNUpdateCacheCerts::setCurrentUpdateCacheCerts({}); }

  // One GET of "/v3/ping" on a session with the given store flag.
  int ping(bool store) {
    // True makes the connection use https. Each call has its own session, so the store flag of one
    // ping does not carry over to the next.
    Session session("agent", {}, true);
    session.SetUseOrvaneCertificateStore(store);
    Connection connection(session, "127.0.0.1:" + std::to_string(server->port()) + "/v3");
    Request request(connection, "GET", "ping");
    return request.Send();
  }

  std::unique_ptr<standins::http::Server> server;
};

TEST_F(MacHttpClientTLSTest, UpdateCacheCertificatesAreTrustedOnlyWithTheStoreFlagAndGoDirect) {
  const auto& tls = TestTLS::shared();
  // This identity chains to `otherRoot`, which is not among the system anchors: the update-cache
  // list alone can make it trusted.
  serve(tls.identity(tls.unknownRoot));
  OVNUpdateCacheCerts::setCurrentUpdateCacheCerts({tls.otherRoot.certificate});

  platform::log::CaptureSink capture;
  EXPECT_EQ(ping(true), 200);
  EXPECT_TRUE(logged(capture, "Using update cache certificates to validate server certificate"));
  EXPECT_TRUE(logged(capture, "Successfully validated server certificate"));
  EXPECT_TRUE(logged(capture, "OVN URL Response description: [{brokerConfigType : 3,"))
      << "the store flag goes direct: the one route tried";

  // Drops the lines of the first ping, which would otherwise break the check below that no
  // update-cache certificates were used.
  capture.clear();
  EXPECT_EQ(ping(false), 0) << "an update-cache root is no system root";
  EXPECT_TRUE(logged(capture, "Failed to validate server certificate: "));
  EXPECT_TRUE(logged(capture, "OVN URL Response description: [{brokerConfigType : 0,"))
      << "the default chain starts with the system route";
  EXPECT_FALSE(logged(capture, "Using update cache certificates"));

  EXPECT_EQ(ping(true), 200) << "the route and trust follow each new request";
}

TEST_F(MacHttpClientTLSTest, AnEmptyCertificateListFallsBackToTheSystemRoots) {
  const auto& tls = TestTLS::shared();
  // An identity that chains to the installed system anchor, so the request can succeed without any
  // update-cache certificate.
  serve(tls.identity(tls.server));
  platform::log::CaptureSink capture;
  EXPECT_EQ(ping(true), 200);
  // The count is only part of the warning: the test above succeeds with a list of one.
  EXPECT_TRUE(logged(capture,
                     "Warning: getCurrentUpdateCacheCerts provided an empty array, expected 3 "
                     "certificates"));
}

TEST_F(MacHttpClientTLSTest, OnlyVersion12ForgivesALeafFailingKeyUsageAlone) {
  using namespace platform::codesign::testing;
  const auto& tls = TestTLS::shared();
  // The name, the address and the extended usage all suit a TLS server on 127.0.0.1. The key usage
  // allows nonRepudiation alone, which does not cover a TLS handshake, so it is the one thing left
  // to fail.
  CertificateProfile profile;
  profile.commonName = "127.0.0.1";
  profile.subjectAltName = "IP:127.0.0.1,DNS:localhost";
  profile.extendedKeyUsage = "serverAuth";
  profile.keyUsage = "critical,nonRepudiation";
  const auto leaf = issue(tls.intermediate, profile);
  // The intermediate is sent along with the leaf, so the chain can be built up to the system
  // anchor.
  serve(identityOf(leaf, {tls.intermediate}));

  struct Case {
    const char* version;
    int status;
  };
  for (const Case c : {Case{"12.6.1", 200}, Case{"13.4", 0}}) {
    // The version is read from this file under the temporary root. Rewriting it between two pings
    // of one process is enough to change the outcome, so a value kept from the first ping would
    // fail the second case.
    tempRoot().writeFile("/System/Library/CoreServices/SystemVersion.plist",
                         std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
                                     "ProductVersion</key><string>") +
                             c.version + "</string></dict></plist>");
    platform::log::CaptureSink capture;
    EXPECT_EQ(ping(false), c.status) << c.version;
    // The second evaluation must be logged for 12.6.1 and be absent for 13.4, where the first
    // failure is final.
    EXPECT_EQ(logged(capture, "Re-evaluating server trust for monterey"), c.status == 200)
        << c.version;
  }
}

}  // namespace
