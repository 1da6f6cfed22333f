// The URL-session layer against loopback servers of standins/http: the three task kinds, trust,
// idle time-outs, cancel, invalidate, reset, the delegate's order of events, and many tasks at
// once.

#include "platform/net/tests/URLSessionTestSupport.h"

#include "platform/codesign/Certificates.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/net/TransferWorker.h"
#include "platform/sys/ProxySettings.h"
#include "platform/testing/ForkedChild.h"
#include "standins/http/ConnectProxy.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include <cstdlib>
#include <filesystem>

namespace platform::net::testing {
namespace {

using standins::http::Fault;
using TestTLS = platform::codesign::testing::TestTLS;
namespace fs = std::filesystem;

// The three tasks run one after another in one session, each waited for before the next starts.
// The checks at the end rely on this: journal entry 0 is the GET of /hello, 1 the upload and 2 the
// download.
TEST_F(URLSessionTest, RunsDataUploadAndDownloadTasks) {
  auto s = server();
  s->start();
  auto session = URLSession::sessionWithConfiguration(direct());

  Outcome get;
  session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), get.dataHandler())->resume();
  ASSERT_TRUE(get.wait());
  EXPECT_EQ(get.errorCode(), 0);
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(text(get.data), "hello world") << "a gzip body is decoded";
  // The header still says gzip although the data has been decoded, so a caller must not unpack the
  // body again. The name is asked for in lower case, so the lookup must not depend on case.
  EXPECT_EQ(get.response->valueForHTTPHeaderField("content-encoding"), "gzip");
  EXPECT_EQ(get.response->allHeaderFields.value("Last-Modified"), "Wed, 21 Oct 2026 07:28:00 GMT");
  bool canonical = false;
  // The loop compares the stored spelling exactly, which a lookup that ignores case could not
  // prove.
  for (const auto& [name, value] : get.response->allHeaderFields.all()) {
    canonical |= name == "Last-Modified";
  }
  EXPECT_TRUE(canonical) << "header names in canonical case";

  // An upload above 1 MiB goes without "Expect: 100-continue".
  Outcome upload;
  URLRequest post(s->baseURL() + "/upload");
  post.httpMethod = "POST";
  // The reply to /upload is the body's size as text, here "3145728", so a lost or repeated part of
  // the 3 MiB would change it.
  session->uploadTaskWithRequest(post, Data(3 * 1024 * 1024, 'u'), upload.dataHandler())->resume();
  ASSERT_TRUE(upload.wait());
  EXPECT_EQ(upload.errorCode(), 0);
  EXPECT_EQ(text(upload.data), std::to_string(3 * 1024 * 1024));

  Outcome download;
  session->downloadTaskWithRequest(URLRequest(s->baseURL() + "/big"), download.downloadHandler())
      ->resume();
  ASSERT_TRUE(download.wait());
  EXPECT_EQ(download.errorCode(), 0);
  // The existence check and the contents are recorded while the handler runs, because afterwards
  // the file is gone. The removal follows the handler, so the session is drained before the test
  // looks for the path again.
  EXPECT_TRUE(download.fileExistedInHandler);
  EXPECT_EQ(download.fileContents, std::string(64 * 1024, 'b'));
  drain(session);
  EXPECT_FALSE(std::filesystem::exists(download.filePath)) << "removed after the handler";

  auto journal = s->journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_NE(journal[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  EXPECT_FALSE(journal[1].header("Expect"));
  EXPECT_EQ(journal[1].bodySize, 3u * 1024 * 1024);
}

// Each certificate is judged during the TLS handshake, before any HTTP is sent. A refused server
// must therefore end with an empty journal as well as with the right error code.
TEST_F(URLSessionTest, JudgesServerTrustBeforeAnyRequestLeaves) {
  const auto& tls = TestTLS::shared();
  struct Case {
    const platform::codesign::testing::TestCertificate* leaf;
    // The code the task must end with, where 0 means that the certificate is accepted and the
    // request succeeds.
    std::int64_t expected;
  } cases[] = {
      {&tls.server, 0},
      {&tls.selfSigned, NSURLErrorServerCertificateUntrusted},
      {&tls.otherHost, NSURLErrorServerCertificateUntrusted},
      {&tls.expired, NSURLErrorServerCertificateHasBadDate},
  };
  // Each case has its own server and session, so no open connection or earlier trust decision can
  // carry over to the next certificate.
  for (const auto& c : cases) {
    standins::http::Server::Options options;
    options.tls = true;
    options.identity = tls.identity(*c.leaf);
    standins::http::Server s(options);
    s.route("GET", "/hello", [](const auto&, auto& r) { r.set_content("hi", "text/plain"); });
    s.start();
    auto session = URLSession::sessionWithConfiguration(direct());
    Outcome o;
    session->dataTaskWithRequest(URLRequest(s.baseURL() + "/hello"), o.dataHandler())->resume();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), c.expected)
        << platform::codesign::commonName(c.leaf->certificate.get()).value_or("");
    EXPECT_EQ(s.journal().size(), c.expected == 0 ? 1u : 0u)
        << "no request reaches a refused server";
  }
}

// By default the self-signed leaf is refused as untrusted, as the test above shows. A success here
// can therefore come only from the delegate's answer.
TEST_F(URLSessionTest, TheDelegateDecidesServerTrust) {
  const auto& tls = TestTLS::shared();
  standins::http::Server::Options options;
  options.tls = true;
  options.identity = tls.identity(tls.selfSigned);
  standins::http::Server s(options);
  s.route("GET", "/hello", [](const auto&, auto& r) { r.set_content("hi", "text/plain"); });
  s.start();

  for (auto disposition : {URLSessionAuthChallengeDisposition::UseCredential,
                           URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge}) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // Both passes hand back a credential made from the server's trust. Only the disposition
    // differs, so the second pass shows that a credential has no effect when the challenge is
    // cancelled.
    delegate->onChallenge = [disposition](const URLAuthenticationChallenge& c) {
      return std::make_pair(
          disposition,
          std::optional<URLCredential>(URLCredential::forTrust(c.protectionSpace.serverTrust)));
    };
    auto session = URLSession::sessionWithConfiguration(direct(), delegate);
    Outcome o;
    session->dataTaskWithRequest(URLRequest(s.baseURL() + "/hello"), o.dataHandler())->resume();
    ASSERT_TRUE(o.wait());
    // Each pass uses a new session and delegate, so the server is judged afresh and exactly one
    // challenge is recorded, even though the first pass accepted the same certificate.
    ASSERT_EQ(delegate->challenges.size(), 1u);
    const auto& space = delegate->challenges[0].protectionSpace;
    EXPECT_EQ(space.authenticationMethod, NSURLAuthenticationMethodServerTrust);
    EXPECT_EQ(space.host, "127.0.0.1");
    EXPECT_EQ(space.port, s.port());
    ASSERT_TRUE(space.serverTrust);
    EXPECT_EQ(space.serverTrust->certificates().size(), 1u);
    if (disposition == URLSessionAuthChallengeDisposition::UseCredential) {
      EXPECT_EQ(o.errorCode(), 0);
      EXPECT_EQ(text(o.data), "hi");
    } else {
      EXPECT_EQ(o.errorCode(), NSURLErrorCancelled);
    }
  }
  // The count covers both passes: one request from the accepted pass and none from the cancelled
  // one.
  EXPECT_EQ(s.journal().size(), 1u);
}

TEST_F(URLSessionTest, TheTimeOutIsIdleTimeNotTotalTime) {
  auto s = server();
  s->addFault("/hello", {.kind = Fault::Kind::Stall, .delay = std::chrono::seconds(30)});
  // 32 pieces, 100 ms apart: 3.1 s in all, longer than its 2 s time-out, never idle that long.
  // (The transfer library samples the speed once a second, so a 1 s time-out could cut a
  // transfer whose first piece came late on a loaded machine; 2 s needs a real second of
  // silence.)
  s->addFault("/big", {.kind = Fault::Kind::SlowBody,
                       .delay = std::chrono::milliseconds(100),
                       .bytes = 64 * 1024 / 32});
  s->start();
  auto session = URLSession::sessionWithConfiguration(direct());
  URLRequest stalled(s->baseURL() + "/hello");
  stalled.timeoutInterval = 1;
  URLRequest slow(s->baseURL() + "/big");
  slow.timeoutInterval = 2;
  // Both tasks run side by side in one session, each with its own time-out, so the stalled one
  // timing out after 1 s must not disturb the slow one, which needs about 3 s.
  Outcome a, b;
  session->dataTaskWithRequest(stalled, a.dataHandler())->resume();
  session->dataTaskWithRequest(slow, b.dataHandler())->resume();
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  EXPECT_EQ(a.errorCode(), NSURLErrorTimedOut);
  EXPECT_EQ(b.errorCode(), 0);
  ASSERT_TRUE(b.data);
  EXPECT_EQ(b.data->size(), 64u * 1024);
  // Lets the stalled reply go, so that the server's end need not hold it for the full 30 s.
  s->releaseStalls();
}

// A stream that its delegate takes piece by piece (the push channel's keep-alives) may be slow as
// long as it is never idle for its time-out; a buffered reply as slow ends (a drip).
TEST_F(URLSessionTest, AStreamOfSmallPiecesLivesPastItsTimeOutAndABufferedOneDoesNot) {
  auto s = server();
  // 60 pieces of 16 bytes, 50 ms apart: 3 s at 320 bytes a second, a 2 s time-out (one second
  // more than the transfer library's sampling of the speed, as above).
  s->route("GET", "/stream", [](const auto&, auto& r) {
    r.set_content(std::string(960, 'k'), "application/octet-stream");
  });
  // The fault has to apply more than once, since the streaming and the buffered session each fetch
  // /stream; hence times = -1.
  s->addFault("/stream", {.kind = Fault::Kind::SlowBody,
                          .times = -1,
                          .delay = std::chrono::milliseconds(50),
                          .bytes = 16});
  s->start();
  URLRequest request(s->baseURL() + "/stream");
  request.timeoutInterval = 2;

  auto delegate = std::make_shared<RecordingDelegate>();
  auto streaming = URLSession::sessionWithConfiguration(direct(), delegate);
  // Without a completion handler the task gives its body to the session's delegate as it arrives,
  // which makes this the streaming case.
  streaming->dataTaskWithRequest(request)->resume();
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->completions == 1; }));
  // The message after << is evaluated only when the check fails, that is, when lastError is set,
  // so the dereference never meets an empty value.
  EXPECT_FALSE(delegate->lastError) << delegate->lastError->localizedDescription();
  EXPECT_EQ(delegate->received.size(), 960u);

  // The same request with the same 2 s time-out is sent again. Only the receiver of the body
  // differs: a completion handler that gets it whole at the end.
  auto buffered = URLSession::sessionWithConfiguration(direct());
  Outcome outcome;
  buffered->dataTaskWithRequest(request, outcome.dataHandler())->resume();
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.errorCode(), NSURLErrorTimedOut);
}

// Covers a cancel while running, a cancel before resume, an invalidation with tasks running, and a
// task made after the invalidation. In each case the handler is answered with NSURLErrorCancelled.
TEST_F(URLSessionTest, CancelAndInvalidateAnswerEachTaskOnce) {
  auto s = server();
  s->addFault("/hello",
              {.kind = Fault::Kind::Stall, .times = -1, .delay = std::chrono::seconds(30)});
  s->start();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(direct(), delegate);
  Outcome cancelled;
  auto task =
      session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), cancelled.dataHandler());
  task->resume();
  // Waiting for the stall makes sure that the request has reached the server, so the cancel meets
  // a running transfer and not one still waiting to start.
  ASSERT_TRUE(s->waitForStalls(1, std::chrono::seconds(30)));
  task->cancel();
  // The second cancel must have no effect. The call count is checked near the end, after the
  // invalidation, so that a late second answer would have had time to show.
  task->cancel();
  ASSERT_TRUE(cancelled.wait());
  EXPECT_EQ(cancelled.errorCode(), NSURLErrorCancelled);
  EXPECT_EQ(task->state(), URLSessionTask::State::Completed);

  Outcome never;
  // This task is never resumed, yet cancelling it must still call its handler; otherwise a caller
  // waiting for the answer would hang.
  auto suspended =
      session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), never.dataHandler());
  suspended->cancel();
  ASSERT_TRUE(never.wait());
  EXPECT_EQ(never.errorCode(), NSURLErrorCancelled);

  // Each Outcome is held by pointer, so it keeps its address while the vector grows and the tasks
  // already started are still using their handlers.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < 3; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    session
        ->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), outcomes.back()->dataHandler())
        ->resume();
  }
  ASSERT_TRUE(s->waitForStalls(3, std::chrono::seconds(30)));
  session->invalidateAndCancel();
  // The delegate hears of the invalidation only after the tasks' handlers have run. That is why
  // the outcomes below are read without waiting for each one.
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->invalidations == 1; }));
  for (auto& o : outcomes) {
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->errorCode(), NSURLErrorCancelled);
  }
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(delegate->events.back(), "invalid");

  Outcome late;
  session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), late.dataHandler())->resume();
  ASSERT_TRUE(late.wait());
  EXPECT_EQ(late.errorCode(), NSURLErrorCancelled) << "an invalidated session starts nothing";
  s->releaseStalls();
}

// A download's temporary file has a name in the temporary folder only while its completion
// handler runs: a download that a cancel or the session's invalidation ends, or one that is still
// running when the process ends, leaves nothing there.
TEST_F(URLSessionTest, ADownloadIsNamedInTheTemporaryFolderOnlyWhileItsHandlerRuns) {
  // An empty folder of the test's own lets is_empty prove that nothing was left behind, which a
  // shared temporary folder could not.
  const fs::path downloads = tempRoot().makeDirectory("/downloads");
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // setenv changes the variable.
  const std::optional<std::string> previous =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  ::setenv("TMPDIR", downloads.c_str(), 1);
  struct Ending {
    const char* name;
    // Ends the running download; it gets both the session and the task, and each entry uses the
    // one it needs.
    std::function<void(URLSession&, URLSessionTask&)> end;
  };
  const Ending endings[] = {
      {"the task is cancelled", [](URLSession&, URLSessionTask& task) { task.cancel(); }},
      {"the session is invalidated",
       [](URLSession& session, URLSessionTask&) { session.invalidateAndCancel(); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto s = server();
    s->addFault("/big",
                {.kind = Fault::Kind::Stall, .times = -1, .delay = std::chrono::seconds(30)});
    s->start();
    auto session = URLSession::sessionWithConfiguration(direct());
    Outcome outcome;
    auto task = session->downloadTaskWithRequest(URLRequest(s->baseURL() + "/big"),
                                                 outcome.downloadHandler());
    task->resume();
    ASSERT_TRUE(s->waitForStalls(1, std::chrono::seconds(30)));
    // The download is under way at the server but must have no directory entry yet. A process that
    // died at this point would then have no named file to clean up.
    EXPECT_TRUE(fs::is_empty(downloads)) << "a running download has a name in the folder";
    ending.end(*session, *task);
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.errorCode(), NSURLErrorCancelled);
    // The handler of a cancelled download is given no file, so there is no path to read or remove.
    EXPECT_TRUE(outcome.filePath.empty());
    drain(session);
    EXPECT_TRUE(fs::is_empty(downloads));
    s->releaseStalls();
  }

  // A finished download is there, whole, while its handler runs, and gone afterwards.
  auto s = server();
  s->start();
  auto session = URLSession::sessionWithConfiguration(direct());
  Outcome done;
  session->downloadTaskWithRequest(URLRequest(s->baseURL() + "/big"), done.downloadHandler())
      ->resume();
  ASSERT_TRUE(done.wait());
  drain(session);
  EXPECT_EQ(done.errorCode(), 0);
  EXPECT_EQ(fs::path(done.filePath).parent_path(), downloads);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "URLDownload_7" gives 0, while "x_URLDownload_7" gives npos.
  EXPECT_EQ(fs::path(done.filePath).filename().string().rfind("URLDownload_", 0), 0u);
  EXPECT_EQ(done.fileContents, std::string(64 * 1024, 'b'));
  EXPECT_TRUE(fs::is_empty(downloads));

  // An unset TMPDIR and an empty one are different states, so a variable that was not set before
  // is removed again, not set to an empty string.
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(URLSessionTest, FinishTasksAndInvalidateLetsRunningTasksEnd) {
  auto s = server();
  s->start();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(direct(), delegate);
  Outcome o;
  session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), o.dataHandler())->resume();
  // Called straight after resume, when the request may not have left yet. The task must still run
  // to its normal end, and the invalidation is reported only after that, so o is read without a
  // wait of its own.
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->invalidations == 1; }));
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.errorCode(), 0);
}

TEST_F(URLSessionTest, ResetGivesNewConnectionsAndNoCookies) {
  auto s = server();
  s->route("GET", "/set", [](const auto&, auto& r) {
    r.set_header("Set-Cookie", "token=abc; Path=/");
    r.set_content("set", "text/plain");
  });
  s->start();
  auto session = URLSession::sessionWithConfiguration(direct());
  // Fetches a path in the shared session and waits for the end, so the journal's order is the
  // order of the calls.
  auto fetch = [&](const std::string& path) {
    Outcome o;
    session->dataTaskWithRequest(URLRequest(s->baseURL() + path), o.dataHandler())->resume();
    EXPECT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), 0);
  };
  fetch("/set");
  fetch("/hello");
  // Both requests used one connection, and the second sent the cookie the first was given. This
  // sets the baseline: the reset has a connection and a cookie to lose.
  EXPECT_EQ(s->connectionCount(), 1u);
  EXPECT_EQ(s->journal()[1].header("Cookie"), "token=abc");

  // The completion handler may run on another thread, so the flag is guarded by a mutex.
  std::mutex m;
  bool done = false;
  session->resetWithCompletionHandler([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  });
  // This starts without waiting for the reset's handler. A task made after the reset call must
  // already see the clean state.
  fetch("/hello");
  EXPECT_EQ(s->connectionCount(), 2u) << "a new connection after the reset";
  EXPECT_FALSE(s->journal()[2].header("Cookie")) << "no cookie after the reset";
  drain(session);
  // Draining first makes sure that the reset's handler has run, so the flag can be checked without
  // a wait.
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(done);

  auto other = URLSession::sessionWithConfiguration(direct());
  Outcome o;
  other->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), o.dataHandler())->resume();
  ASSERT_TRUE(o.wait());
  EXPECT_EQ(s->connectionCount(), 3u) << "sessions share no connection";
}

TEST_F(URLSessionTest, ProxiesComeFromTheSessionOrTheSystemSettingsNeverTheEnvironment) {
  auto s = server();
  s->start();
  // The variables set below name port 1, not this proxy. A request that followed them would fail
  // there if nothing listens, and would not be counted here.
  standins::http::ConnectProxy proxy({});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "", 1);

  // Fetches once through a new session and returns the proxy's total so far, not the requests of
  // this call. The expected results thus run 0, 0, 1, 2, 2. An empty dictionary means a direct
  // connection, while nullopt falls back to the system's settings.
  auto via = [&](std::optional<foundation::Value::Dictionary> proxies) {
    auto config = direct();
    config.connectionProxyDictionary = proxies;
    auto session = URLSession::sessionWithConfiguration(config);
    Outcome o;
    session->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"), o.dataHandler())->resume();
    EXPECT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), 0);
    return proxy.requests().size();
  };
  EXPECT_EQ(via(foundation::Value::Dictionary{}), 0u) << "direct, the environment ignored";
  EXPECT_EQ(via(std::nullopt), 0u) << "no system proxy set";
  foundation::Value::Dictionary dict;
  dict.set(kCFNetworkProxiesHTTPEnable, 1);
  dict.set(kCFNetworkProxiesHTTPProxy, "127.0.0.1");
  dict.set(kCFNetworkProxiesHTTPPort, static_cast<std::int64_t>(proxy.port()));
  EXPECT_EQ(via(dict), 1u) << "the session's proxy";

  sys::ProxySettings settings;
  settings.httpEnable = true;
  settings.httpProxy = "127.0.0.1";
  settings.httpPort = proxy.port();
  ASSERT_TRUE(sys::writeSystemProxySettings(settings));
  EXPECT_EQ(via(std::nullopt), 2u) << "the system's proxy";
  // The proxy stays enabled and only the host is exempted, so an unchanged total of 2 shows that
  // the request went past it.
  settings.exceptions = {"127.0.0.1"};
  ASSERT_TRUE(sys::writeSystemProxySettings(settings));
  EXPECT_EQ(via(std::nullopt), 2u) << "an exception goes direct";
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");
}

TEST_F(URLSessionTest, TellsTheDelegateResponseThenPiecesInOrderThenOneCompletion) {
  auto s = server();
  s->addFault(
      "/big",
      {.kind = Fault::Kind::SlowBody, .delay = std::chrono::milliseconds(1), .bytes = 4096});
  // The letters repeat every 26 bytes and the pieces are 1000 bytes long. Since 1000 = 38 * 26 +
  // 12, the first piece starts with 'a', the second with 'm' and the third with 'y', so
  // neighbouring pieces that changed places would show.
  std::string body;
  for (int i = 0; i < 64 * 1024; ++i) {
    body += static_cast<char>('a' + i % 26);
  }
  s->route("GET", "/ordered",
           [body](const auto&, auto& r) { r.set_content(body, "application/octet-stream"); });
  s->addFault(
      "/ordered",
      {.kind = Fault::Kind::SlowBody, .delay = std::chrono::milliseconds(1), .bytes = 1000});
  s->start();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(direct(), delegate);
  session->dataTaskWithRequest(URLRequest(s->baseURL() + "/ordered"))->resume();
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->completions == 1; }));
  // The 65536 bytes go out in 66 pieces, yet events holds a single "data". The list proves the
  // order of the kinds of event, and the received string proves the order of the pieces.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "data", "complete"}));
  EXPECT_EQ(delegate->received, body);
  EXPECT_FALSE(delegate->lastError);

  delegate->responseDisposition = URLSessionResponseDisposition::Cancel;
  session->dataTaskWithRequest(URLRequest(s->baseURL() + "/big"))->resume();
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->completions == 2; }));
  ASSERT_TRUE(delegate->lastError);
  EXPECT_EQ(delegate->lastError->code(), NSURLErrorCancelled);
  // The delegate keeps what it received across tasks, so an unchanged string means that /big added
  // nothing.
  EXPECT_EQ(delegate->received, body) << "no piece after a cancelled response";
}

TEST_F(URLSessionTest, MapsTransportFailuresToURLErrors) {
  auto session = URLSession::sessionWithConfiguration(direct());
  auto s = server();
  s->addFault("/hello", {.kind = Fault::Kind::Drop});
  s->addFault("/big", {.kind = Fault::Kind::TruncatedBody, .bytes = 100});
  s->start();
  // A port nobody listens on: bind one and close it.
  standins::http::Server gone;
  gone.start();
  // The URL is read while the server is up, because its port is known from then on. The other
  // server has started already and holds its own port, so it cannot be given the one freed here.
  std::string dead = gone.baseURL();
  gone.stop();
  // The ftp and the malformed address, with its unclosed bracket, fail before any connection is
  // made, but must still be answered through the handler. A body cut short counts as a lost
  // connection, not as a shorter success.
  struct Case {
    std::string url;
    std::int64_t code;
  } cases[] = {
      {dead + "/x", NSURLErrorCannotConnectToHost},
      {"ftp://127.0.0.1/x", NSURLErrorUnsupportedURL},
      {"http://[::1", NSURLErrorBadURL},
      {s->baseURL() + "/hello", NSURLErrorNetworkConnectionLost},
      {s->baseURL() + "/big", NSURLErrorNetworkConnectionLost},
  };
  for (const auto& c : cases) {
    Outcome o;
    session->dataTaskWithRequest(URLRequest(c.url), o.dataHandler())->resume();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.errorCode(), c.code) << c.url;
    EXPECT_EQ(o.error->domain(), foundation::NSURLErrorDomain);
    EXPECT_FALSE(o.data) << "no data with an error";
  }
}

TEST_F(URLSessionTest, FiftyConcurrentTasksEachCompleteOnce) {
  auto s = server();
  s->start();
  std::vector<std::shared_ptr<URLSession>> sessions;
  for (int i = 0; i < 5; ++i) {
    sessions.push_back(URLSession::sessionWithConfiguration(direct()));
  }
  std::vector<std::unique_ptr<Outcome>> outcomes;
  std::vector<std::thread> starters;
  // All outcomes are made before the first thread starts, so the threads only read the vector and
  // need no lock.
  for (int i = 0; i < 50; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
  }
  for (int t = 0; t < 5; ++t) {
    starters.emplace_back([&, t] {
      // Thread t takes every fifth index: t = 2 runs 2, 7, up to 47, ten tasks, all in session 2
      // because i % 5 equals t. Of the 50 tasks, the 17 with i divisible by 3 are downloads.
      for (int i = t; i < 50; i += 5) {
        auto& session = sessions[static_cast<size_t>(i % 5)];
        if (i % 3 == 0) {
          session
              ->downloadTaskWithRequest(URLRequest(s->baseURL() + "/big"),
                                        outcomes[static_cast<size_t>(i)]->downloadHandler())
              ->resume();
        } else {
          session
              ->dataTaskWithRequest(URLRequest(s->baseURL() + "/hello"),
                                    outcomes[static_cast<size_t>(i)]->dataHandler())
              ->resume();
        }
      }
    });
  }
  for (auto& t : starters) {
    t.join();
  }
  for (auto& o : outcomes) {
    ASSERT_TRUE(o->wait());
    EXPECT_EQ(o->errorCode(), 0);
  }
  // Draining before the counts are read gives a wrongly repeated handler call the chance to run
  // and be seen.
  for (auto& session : sessions) {
    drain(session);
  }
  for (auto& o : outcomes) {
    EXPECT_EQ(o->calls, 1);
  }
  EXPECT_EQ(s->journal().size(), 50u);
}

TEST_F(URLSessionTest, SessionKeysAreUniqueAndNeverReused) {
  std::set<std::uint64_t> keys;
  for (int i = 0; i < 100; ++i) {
    // The test's only reference goes at the end of each statement, so a key based on the session's
    // address could come up again and make the set smaller than 100.
    keys.insert(URLSession::sessionWithConfiguration(direct())->key());
  }
  EXPECT_EQ(keys.size(), 100u);
}

// A process that exits while the transfer worker is in the middle of a job: its exit waits for
// the worker to stop, so that no transfer or TLS call runs while the exit handlers free the TLS
// library's state (the thread sanitizer once caught a session's cleanup on the worker racing the
// TLS library's exit handler).
TEST(TransferWorkerExit, TheExitWaitsForTheWorkerToStop) {
  // A fork copies only the calling thread. A worker started earlier would exist in the child as an
  // object without its thread, and its jobs would never run.
  if (TransferWorker::existing()) {
    GTEST_SKIP() << "needs a process in which no transfer has run yet (CTest runs each test alone)";
  }
  platform::testing::ForkedChild child([] {
    // Functions given to atexit cannot capture, so the shared state is static. It is also set up
    // before the handlers are registered, so it outlives them.
    static std::mutex m;
    static std::condition_variable changed;
    static bool released = false;
    static std::atomic<bool> finished{false};
    // Runs last: after the worker's own exit handler.
    std::atexit(+[] { std::printf("finished %d\n", finished.load() ? 1 : 0); });
    // Exit handlers run in reverse order of registration, so the worker must be created between
    // the two calls. The release runs first, then the worker's stop, then the print. Created
    // earlier, the worker would stop only after the print.
    TransferWorker& worker = TransferWorker::shared();
    // Runs first: lets the worker's job go on as the exit begins.
    std::atexit(+[] {
      std::lock_guard<std::mutex> lock(m);
      released = true;
      changed.notify_all();
    });
    // The job refers to this local promise. That holds because the child waits for the job to
    // start, and std::exit does not unwind the stack.
    std::promise<void> started;
    worker.post([&started] {
      started.set_value();
      std::unique_lock<std::mutex> lock(m);
      // The predicate covers a release that comes before the wait begins, and the limit keeps the
      // child from hanging if none comes.
      changed.wait_for(lock, std::chrono::seconds(30), [] { return released; });
      finished = true;
    });
    started.get_future().wait();
    std::exit(0);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  // The 1 is printed only if the job had set finished before the last handler ran, which shows
  // that the exit waited for it.
  EXPECT_EQ(child.output(), "finished 1\n");
}

}  // namespace
}  // namespace platform::net::testing
