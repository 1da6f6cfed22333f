#pragma once

// Internal to the URL-session layer: the state of one transfer on the worker thread, and the
// helpers the worker's files share (TransferWorker.cpp: the worker and the transfer-library
// callbacks; TransferChallenges.cpp: server trust and authentication challenges;
// TransferProxies.cpp: which proxy a request takes; TransferWebSockets.cpp: web sockets).

#include "platform/net/TransferWorker.h"
#include "platform/net/WebSocketFrame.h"

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace platform::net {

using Clock = std::chrono::steady_clock;

// One share handle per session generation: connections, TLS sessions, cookies, DNS.
struct Share {
  explicit Share(std::uint64_t g) : generation(g), handle(curl_share_init()) {
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() { curl_share_cleanup(handle); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  std::uint64_t generation;
  CURLSH* handle;
};

// A web socket's protocol state, once its connection is up (worker thread only).
struct WebSocketState {
  enum class Phase { Connecting, Handshake, Open, Closing };
  struct Out {
    foundation::Data bytes;
    std::size_t sent = 0;
    URLSessionWebSocketTask::SendHandler done;
  };
  explicit WebSocketState(std::size_t maximum) : decoder(maximum) {}

  Phase phase = Phase::Connecting;
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::string key;
  std::string url;         // the ws:// or wss:// URL, for the response
  std::string handshake;   // the server's answer so far
  std::deque<Out> out;     // on the wire, in order
  std::deque<Out> queued;  // given before the socket opened
  websocket::FrameDecoder decoder;
  std::deque<URLSessionWebSocketMessage> inbox;
  std::deque<URLSessionWebSocketTask::ReceiveHandler> receivers;
  std::deque<URLSessionWebSocketTask::SendHandler> pongs;
  bool closeSent = false;
  bool closeReceived = false;
  Clock::time_point closeDeadline;
};

struct Transfer {
  enum class Pending { None, Server, Proxy };

  std::shared_ptr<URLSessionTask> task;
  std::shared_ptr<URLSession> session;
  std::shared_ptr<Share> share;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  foundation::Data body;  // request body
  bool delegateMode = false;

  // Where the request goes.
  std::string scheme, host;
  int port = 0;
  // The host and port of the connection whose certificate is being judged: after a redirect
  // another than the request's own.
  std::string peerHost;
  int peerPort = 0;
  std::string proxyHost;
  int proxyPort = 0;
  bool tunnel = false;

  // Credentials of this attempt and how many were refused.
  std::optional<URLCredential> serverCredential, proxyCredential;
  long serverAuth = CURLAUTH_BASIC, proxyAuth = CURLAUTH_BASIC;
  int serverFailures = 0, proxyFailures = 0;
  std::optional<std::string> proxyRealm;  // of the proxy's last challenge

  // The header block being read.
  long blockStatus = 0;
  HeaderFields blockHeaders;
  bool connectPending = false;

  Pending pending = Pending::None;
  HTTPURLResponse pendingResponse;
  foundation::Data pendingBody;

  std::optional<HTTPURLResponse> response;
  std::uint64_t bodyLength = 0;        // body bytes taken so far, against the request's limit
  foundation::Data data;               // body for a completion handler
  std::shared_ptr<DownloadFile> file;  // download tasks only (nameless until handed over)

  bool awaitingDisposition = false;
  bool paused = false;
  bool doneWhileAwaiting = false;
  bool waitingForChallenge = false;
  bool inMulti = false;

  Clock::time_point lastActivity = Clock::now();  // web sockets' own bytes
  std::chrono::milliseconds idle{60000};
  std::optional<foundation::Error> failure;  // decided by a callback
  char errorText[CURL_ERROR_SIZE] = {};      // the transfer library's words for its failure

  std::unique_ptr<WebSocketState> ws;  // web-socket tasks only

  // The task's response is known as soon as its final header block is: the pieces of a
  // streaming task are read with it long before the task completes.
  void publishResponse(const HTTPURLResponse& final) {
    std::lock_guard<std::mutex> lock(task->mutex_);
    task->response_ = final;
  }
};

namespace detail {

// Takes the handle out of the multi handle and frees it and its header list.
void cleanupEasy(Transfer& t, CURLM* multi);
// Without surrounding blanks and line ends.
std::string trimmed(std::string s);
std::string lowercased(std::string s);
// The realm parameter of a challenge header, if any.
std::optional<std::string> realmOf(const std::string& challenge);
// Whether a challenge header names the scheme (lower case: "basic", "digest").
bool namesScheme(const std::string& header, const char* scheme);
// The final response of the transfer is known: record it, and ask a delegate for its
// disposition.
void deliverFinalResponse(Transfer& t, HTTPURLResponse response);
// Whether the host goes direct by the dictionary's exceptions list.
bool proxyException(const std::string& hostName, const foundation::Value::Dictionary& proxies);
// The transfer library's TLS context callback: installs the server-trust judge.
CURLcode onSSLContext(CURL* easy, void* context, void* user);

}  // namespace detail

}  // namespace platform::net
