// Web-socket tasks against an independent RFC 6455 server (python3-websockets), direct and
// through tinyproxy, plain and with TLS: the opening handshake, messages both ways in order,
// fragments, pings both ways, both closing handshakes, the server's protocol faults and the loss
// of the peer.

#include "platform/net/URLSessionWebSocketTask.h"

#include "URLSessionTestSupport.h"
#include "standins/http/TinyProxy.h"
#include "standins/http/WebSocketPeer.h"

#include <cerrno>

namespace platform::net::testing {
namespace {

// What the delegate hears of web sockets.
class SocketDelegate : public URLSessionDelegate {
 public:
  // Guards the fields below. Callbacks write them under it, and tests lock it before they read
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::optional<std::string> protocol;
  std::optional<Error> completionError;
  bool completed = false;
  // Proxy challenges: answered with this credential when set; every one is kept.
  std::optional<URLCredential> proxyCredential;
  std::vector<URLAuthenticationChallenge> challenges;

  void didReceiveChallenge(const std::shared_ptr<URLSession>&,
                           const std::shared_ptr<URLSessionTask>&,
                           const URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    // The answer is copied under the lock and used after its release, so completion runs without
    // the mutex. Challenges that do not come from a proxy, such as server trust, are not recorded
    // and get default handling.
    std::optional<URLCredential> answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (challenge.protectionSpace.isProxy) {
        challenges.push_back(challenge);
        answer = proxyCredential;
      }
    }
    if (answer) {
      completion(URLSessionAuthChallengeDisposition::UseCredential, answer);
    } else {
      completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
  }

  void didOpenWithProtocol(const std::shared_ptr<URLSession>&,
                           const std::shared_ptr<URLSessionWebSocketTask>&,
                           const std::optional<std::string>& p) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("open");
    protocol = p;
    changed.notify_all();
  }
  void didCloseWithCode(const std::shared_ptr<URLSession>&,
                        const std::shared_ptr<URLSessionWebSocketTask>&, std::int64_t code,
                        const std::optional<Data>& reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A close without a reason reads "close 1000 <nil>", which differs from an empty reason.
    events.push_back("close " + std::to_string(code) + " " + text(reason));
    changed.notify_all();
  }
  void didCompleteWithError(const std::shared_ptr<URLSession>&,
                            const std::shared_ptr<URLSessionTask>&,
                            const std::optional<Error>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    // An end without an error is recorded as "complete 0".
    events.push_back("complete " + std::to_string(e ? e->code() : 0));
    completionError = e;
    completed = true;
    changed.notify_all();
  }
  // The condition runs with the mutex held, so it may read the fields but must not lock.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), condition);
  }
  // Waits for the first event of whatever kind and then checks that it is "open". A failed
  // handshake thus returns false as soon as its "complete" arrives and does not use up the whole
  // bound.
  bool waitForOpen() {
    return waitFor([&] { return !events.empty(); }) && events.front() == "open";
  }
  bool waitForCompletion() {
    return waitFor([&] { return completed; });
  }
};

// A result delivered to a handler, waited for.
template <typename T>
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  // A second call would replace the first value, so use one Waiter for each expected answer.
  void set(T v) {
    std::lock_guard<std::mutex> lock(mutex);
    value = std::move(v);
    changed.notify_all();
  }
  // Returns a copy, so it can be called again. After the bound it records a failure and returns an
  // empty T; for an optional error that looks like success to the caller, but the test is already
  // marked as failed.
  T get() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return value.has_value(); });
    if (!value) {
      ADD_FAILURE() << "no answer within the safety bound";
      return T{};
    }
    return *value;
  }
};

using Received = std::pair<std::optional<URLSessionWebSocketMessage>, std::optional<Error>>;

Received receive(const std::shared_ptr<URLSessionWebSocketTask>& task) {
  // The handler shares ownership of the waiter, so an answer that comes after get() has given up
  // still finds it alive.
  auto waiter = std::make_shared<Waiter<Received>>();
  task->receiveMessageWithCompletionHandler(
      [waiter](std::optional<URLSessionWebSocketMessage> m, std::optional<Error> e) {
        waiter->set({std::move(m), std::move(e)});
      });
  return waiter->get();
}

// Makes a result comparable as one line of text: "error", domain and code; "text" and the string;
// "data" and hex digits; or "nothing" when both parts are empty. An error takes precedence over a
// message.
std::string describe(const Received& r) {
  if (r.second) {
    return "error " + r.second->domain() + " " + std::to_string(r.second->code());
  }
  if (!r.first) {
    return "nothing";
  }
  if (r.first->type == URLSessionWebSocketMessage::Type::String) {
    return "text " + r.first->string;
  }
  std::string hex;
  for (auto b : r.first->data) {
    // Two hex digits and the closing zero. The leading zero is kept, so the bytes 0, 255 and 16
    // give "00ff10".
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return "data " + hex;
}

// Blocks until the message has been handed over or refused. No value means success, which is why
// the tests write EXPECT_FALSE(send(...)).
std::optional<Error> send(const std::shared_ptr<URLSessionWebSocketTask>& task,
                          const std::string& s) {
  auto waiter = std::make_shared<Waiter<std::optional<Error>>>();
  task->sendMessage(URLSessionWebSocketMessage::withString(s),
                    [waiter](std::optional<Error> e) { waiter->set(std::move(e)); });
  return waiter->get();
}

class URLSessionWebSocketTest : public URLSessionTest {
 protected:
  void SetUp() override {
    URLSessionTest::SetUp();
    if (auto reason = standins::http::WebSocketPeer::unavailableReason()) {
      GTEST_SKIP() << *reason;
    }
    tlsDirectory = tempRoot().path("/tls").string();
    platform::codesign::testing::TestTLS::shared().writeFiles(tlsDirectory);
  }

  // Without TLS the directory option stays unset; with TLS the peer uses the certificates that
  // SetUp wrote.
  std::unique_ptr<standins::http::WebSocketPeer> peer(bool tls) {
    standins::http::WebSocketPeer::Options options;
    if (tls) {
      options.tlsDirectory = tlsDirectory;
    }
    return std::make_unique<standins::http::WebSocketPeer>(options);
  }

  std::shared_ptr<URLSession> session(const std::shared_ptr<SocketDelegate>& delegate,
                                      std::optional<std::uint16_t> proxyPort = std::nullopt) {
    auto c = direct();
    if (proxyPort) {
      foundation::Value::Dictionary d;
      // Both schemes are set, giving keys such as HTTPEnable and HTTPSPort, so that ws and wss
      // tasks alike go through the proxy. Without a proxy port the empty dictionary from direct()
      // stays in place.
      for (const char* scheme : {"HTTP", "HTTPS"}) {
        d.set(std::string(scheme) + "Enable", static_cast<std::int64_t>(1));
        d.set(std::string(scheme) + "Proxy", "127.0.0.1");
        d.set(std::string(scheme) + "Port", static_cast<std::int64_t>(*proxyPort));
      }
      c.connectionProxyDictionary = d;
    }
    return URLSession::sessionWithConfiguration(c, delegate);
  }

  std::string tlsDirectory;
};

TEST_F(URLSessionWebSocketTest, TalksToAnIndependentServerDirectAndThroughAProxy) {
  // One proxy serves both of the cases that need it. It stays empty when tinyproxy is not
  // installed.
  std::optional<standins::http::TinyProxy> proxy;
  if (standins::http::TinyProxy::programPath()) {
    proxy.emplace(standins::http::TinyProxy::Options{tempRoot().path("/proxy").string(), {}});
  }
  struct Case {
    bool tls;
    bool viaProxy;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.tls ? "wss" : "ws") + (c.viaProxy ? " through tinyproxy" : ""));
    // A missing proxy counts as a failure and not as a skip, and the direct cases have run by then
    // because they come first in the list.
    if (c.viaProxy && !proxy) {
      ADD_FAILURE() << "tinyproxy is not installed (scripts/setup installs it)";
      continue;
    }
    auto server = peer(c.tls);
    auto delegate = std::make_shared<SocketDelegate>();
    auto s = session(delegate, c.viaProxy ? std::optional(proxy->port()) : std::nullopt);
    URLRequest request(server->baseURL() + "/chat?room=1");
    request.setValueForHTTPHeaderField("yes", "X-Test");
    auto task = s->webSocketTaskWithRequest(request);
    task->resume();
    // Given before the socket opened: sent once it has.
    auto early = std::make_shared<Waiter<std::optional<Error>>>();
    task->sendMessage(URLSessionWebSocketMessage::withString("hello"),
                      [early](std::optional<Error> e) { early->set(std::move(e)); });

    // Nothing further is sent before the opening is confirmed, so a failed handshake ends the test
    // here and not in a later wait.
    ASSERT_TRUE(delegate->waitForOpen());
    ASSERT_TRUE(server->waitForLine("OPEN /chat?room=1"));
    EXPECT_TRUE(server->waitForLine("HEADER X-Test: yes"));
    // No error: the message given before the opening was kept and then sent, as the next line
    // confirms on the server's side.
    EXPECT_FALSE(early->get());
    EXPECT_TRUE(server->waitForLine("TEXT hello"));
    ASSERT_TRUE(task->response());
    EXPECT_EQ(task->response()->statusCode, 101);
    EXPECT_TRUE(task->response()->valueForHTTPHeaderField("Sec-WebSocket-Accept"));

    // The peer takes certain texts as commands. This one makes it send two messages, and the two
    // receives check that they come in order.
    EXPECT_FALSE(send(task, "texts one two"));
    EXPECT_EQ(describe(receive(task)), "text one");
    EXPECT_EQ(describe(receive(task)), "text two");
    EXPECT_FALSE(send(task, "binary 00ff10"));
    EXPECT_EQ(describe(receive(task)), "data 00ff10");
    // The pieces "al", "pha" and "bet" have to arrive as one message, as fragments are joined
    // before delivery.
    EXPECT_FALSE(send(task, "fragments al pha bet"));
    EXPECT_EQ(describe(receive(task)), "text alphabet");
    // Our binary message, the server's ping answered, our ping answered.
    auto binary = std::make_shared<Waiter<std::optional<Error>>>();
    task->sendMessage(URLSessionWebSocketMessage::withData(bytes("\x01\x02")),
                      [binary](std::optional<Error> e) { binary->set(std::move(e)); });
    EXPECT_FALSE(binary->get());
    EXPECT_TRUE(server->waitForLine("BINARY 0102"));
    // This command makes the server send a ping. Its PONG line shows that the client answered
    // without the test doing anything.
    EXPECT_FALSE(send(task, "ping"));
    EXPECT_TRUE(server->waitForLine("PONG"));
    auto pong = std::make_shared<Waiter<std::optional<Error>>>();
    task->sendPingWithPongReceiveHandler([pong](std::optional<Error> e) { pong->set(e); });
    EXPECT_FALSE(pong->get());

    // Here the client begins the closing handshake. The server has to see the same code and
    // reason.
    task->cancelWithCloseCode(URLSessionWebSocketCloseCodeGoingAway, bytes("bye"));
    EXPECT_TRUE(server->waitForLine("CLOSED 1001 bye"));
    ASSERT_TRUE(delegate->waitForCompletion());
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // The close is told before the completion, and a regular close completes without an error.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"open", "close 1001 bye", "complete 0"}));
  }
}

TEST_F(URLSessionWebSocketTest, AProxyAskingForCredentialsIsAChallengeAsForRequests) {
  if (!standins::http::TinyProxy::programPath()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  }
  standins::http::TinyProxy proxy(
      {tempRoot().path("/proxy").string(), standins::http::Credential{"alice", "s3"}});
  // A TLS peer is used, so the proxy has to open a tunnel with CONNECT, and its demand for
  // credentials comes in answer to that request, before the web socket's own handshake.
  auto server = peer(true);
  struct Case {
    std::optional<URLCredential> credential;
    std::string events;
  };
  // With the right credential the first event is "open". Without one, default handling has nothing
  // to offer, and the task ends as a failed connection.
  for (const Case& c :
       {Case{URLCredential::withUser("alice", "s3", URLCredentialPersistence::None), "open"},
        Case{std::nullopt, "complete " + std::to_string(NSURLErrorCannotConnectToHost)}}) {
    SCOPED_TRACE(c.events);
    auto delegate = std::make_shared<SocketDelegate>();
    delegate->proxyCredential = c.credential;
    auto s = session(delegate, proxy.port());
    auto task = s->webSocketTaskWithRequest(URLRequest(server->baseURL() + "/"));
    task->resume();
    // Waits for any event and not for the opening, because the second case never opens.
    ASSERT_TRUE(delegate->waitFor([&] { return !delegate->events.empty(); }));
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_EQ(delegate->events.front(), c.events);
    // One challenge in both cases: an accepted credential is not asked for again, and a declined
    // challenge is not repeated.
    ASSERT_EQ(delegate->challenges.size(), 1u);
    EXPECT_EQ(delegate->challenges[0].protectionSpace.realm, standins::http::TinyProxy::kRealm);
    // The proxy's 407 stays readable on the task although the task failed.
    if (!c.credential) {
      ASSERT_TRUE(task->response());
      EXPECT_EQ(task->response()->statusCode, 407);
    }
  }
}

TEST_F(URLSessionWebSocketTest, ServerCloseEndsTheSocketAndLaterCallsFail) {
  auto server = peer(false);
  auto delegate = std::make_shared<SocketDelegate>();
  auto s = session(delegate);
  auto task = s->webSocketTaskWithRequest(URLRequest(server->baseURL() + "/"));
  task->resume();
  ASSERT_TRUE(delegate->waitForOpen());
  // A receive waiting when the close arrives is answered with an error.
  auto pending = std::make_shared<Waiter<Received>>();
  task->receiveMessageWithCompletionHandler(
      [pending](std::optional<URLSessionWebSocketMessage> m, std::optional<Error> e) {
        pending->set({std::move(m), std::move(e)});
      });
  // Makes the server begin the close. The code 4000 lies in the range that RFC 6455 leaves to
  // private use.
  EXPECT_FALSE(send(task, "close 4000 done"));
  ASSERT_TRUE(delegate->waitForCompletion());
  // The waiting receive must get an answer too, or its caller would wait for ever.
  EXPECT_EQ(describe(pending->get()), "error NSPOSIXErrorDomain " + std::to_string(ENOTCONN));
  EXPECT_EQ(task->closeCode(), 4000);
  EXPECT_EQ(text(task->closeReason()), "done");
  {
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"open", "close 4000 done", "complete 0"}));
  }
  // A receive begun after the end gets the same error as the one that was waiting, and so does the
  // send below.
  EXPECT_EQ(describe(receive(task)), "error NSPOSIXErrorDomain " + std::to_string(ENOTCONN));
  auto late = send(task, "echo too late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->code(), ENOTCONN);
}

TEST_F(URLSessionWebSocketTest, MessagesReceivedBeforeTheEndStayReceivable) {
  auto server = peer(false);
  auto delegate = std::make_shared<SocketDelegate>();
  auto s = session(delegate);
  auto task = s->webSocketTaskWithRequest(URLRequest(server->baseURL() + "/"));
  task->resume();
  ASSERT_TRUE(delegate->waitForOpen());
  EXPECT_FALSE(send(task, "texts a b"));
  EXPECT_FALSE(send(task, "close 1000 done"));
  // The completion is awaited before the first receive, so both texts have to be kept by the task
  // while nobody asks for them.
  ASSERT_TRUE(delegate->waitForCompletion());
  EXPECT_EQ(describe(receive(task)), "text a");
  EXPECT_EQ(describe(receive(task)), "text b");
  // The error appears only after the kept messages have been handed out.
  EXPECT_EQ(describe(receive(task)), "error NSPOSIXErrorDomain " + std::to_string(ENOTCONN));
}

TEST_F(URLSessionWebSocketTest, ProtocolFaultsOfTheServerEndTheSocketWithTheirCloseCode) {
  struct Case {
    std::string command;
    int error;
    std::string closed;
  };
  // A message of 2000 bytes breaks the limit of 1000 and closes with 1009 (too big). Text that is
  // not valid UTF-8 closes with 1007. Each fault has its own errno on the client's side.
  for (const Case& c :
       {Case{"big 2000", EMSGSIZE, "CLOSED 1009"}, Case{"badutf8", EPROTO, "CLOSED 1007"}}) {
    SCOPED_TRACE(c.command);
    auto server = peer(false);
    auto delegate = std::make_shared<SocketDelegate>();
    auto s = session(delegate);
    auto task = s->webSocketTaskWithRequest(URLRequest(server->baseURL() + "/"));
    // Set before resume, so that the limit holds from the first message on.
    task->setMaximumMessageSize(1000);
    task->resume();
    ASSERT_TRUE(delegate->waitForOpen());
    EXPECT_FALSE(send(task, "big 1000"));  // exactly the maximum passes
    EXPECT_EQ(receive(task).first->data.size(), 1000u);
    EXPECT_FALSE(send(task, c.command));
    // The fault reaches the receive as an error, the server as a close code, and the delegate as
    // the completion error, with the same errno in the receive and the completion.
    EXPECT_EQ(describe(receive(task)), "error NSPOSIXErrorDomain " + std::to_string(c.error));
    EXPECT_TRUE(server->waitForLine(c.closed));
    ASSERT_TRUE(delegate->waitForCompletion());
    std::lock_guard<std::mutex> lock(delegate->mutex);
    ASSERT_TRUE(delegate->completionError);
    EXPECT_EQ(delegate->completionError->code(), c.error);
  }
}

TEST_F(URLSessionWebSocketTest, AKilledPeerIsAConnectionLost) {
  auto server = peer(true);
  auto delegate = std::make_shared<SocketDelegate>();
  auto s = session(delegate);
  auto task = s->webSocketTaskWithRequest(URLRequest(server->baseURL() + "/"));
  task->resume();
  ASSERT_TRUE(delegate->waitForOpen());
  auto pending = std::make_shared<Waiter<Received>>();
  task->receiveMessageWithCompletionHandler(
      [pending](std::optional<URLSessionWebSocketMessage> m, std::optional<Error> e) {
        pending->set({std::move(m), std::move(e)});
      });
  // The peer goes away without a closing handshake, while the socket is open and a receive is
  // waiting.
  server->kill();
  ASSERT_TRUE(delegate->waitForCompletion());
  // A lost connection is reported in the URL error domain, unlike a receive after a regular close,
  // which gets ENOTCONN in the POSIX domain.
  EXPECT_EQ(describe(pending->get()),
            "error NSURLErrorDomain " + std::to_string(NSURLErrorNetworkConnectionLost));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  // There is no "close" event, because no close frame came from the peer.
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{
                "open", "complete " + std::to_string(NSURLErrorNetworkConnectionLost)}));
}

TEST_F(URLSessionWebSocketTest, AnAnswerOtherThanTheUpgradeFailsTheHandshake) {
  auto http = server(false);
  http->start();
  std::string ws = "ws" + http->baseURL().substr(4);
  struct Case {
    std::string path;
    std::int64_t status;
  };
  // No route: 404. A 101 whose accept value is wrong.
  http->route("GET", "/fake", [](const standins::http::Request&, standins::http::Response& r) {
    r.status = 101;
    r.set_header("Upgrade", "websocket");
    r.set_header("Connection", "Upgrade");
    // The right value is computed from the random key in each request, so a fixed one cannot
    // match. Status and upgrade headers are as they should be, which leaves this header as the
    // reason for the refusal.
    r.set_header("Sec-WebSocket-Accept", "d3Jvbmc=");
  });
  for (const Case& c : {Case{"/nothing", 404}, Case{"/fake", 101}}) {
    SCOPED_TRACE(c.path);
    auto delegate = std::make_shared<SocketDelegate>();
    auto s = session(delegate);
    auto task = s->webSocketTaskWithRequest(URLRequest(ws + c.path));
    task->resume();
    ASSERT_TRUE(delegate->waitForCompletion());
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // Both answers give the same error, and no "open" comes before it: the delegate must not hear
    // of a socket whose handshake failed.
    EXPECT_EQ(
        delegate->events,
        (std::vector<std::string>{"complete " + std::to_string(NSURLErrorBadServerResponse)}));
    // The server's answer stays on the task, so a caller can tell a 404 from a false 101.
    ASSERT_TRUE(task->response());
    EXPECT_EQ(task->response()->statusCode, c.status);
  }
}

}  // namespace
}  // namespace platform::net::testing
