#include "platform/net/TransferWorker.h"

#include "platform/net/DownloadFile.h"
#include "platform/net/WebSocketFrame.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace platform::net {

using Clock = std::chrono::steady_clock;

// Below this many bytes a second (both ways together) for the request's time-out, a transfer is
// stalled.
constexpr long kLowSpeedLimit = 1024;
// The transfer library's receive buffer: its default of 16 KiB costs a system call per 16 KiB.
constexpr long kReceiveBufferSize = 256 * 1024;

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

namespace {

void cleanupEasy(Transfer& t, CURLM* multi) {
  if (t.easy) {
    if (t.inMulti) {
      curl_multi_remove_handle(multi, t.easy);
      t.inMulti = false;
    }
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  if (t.headers) {
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

std::string lowercased(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

std::optional<std::string> realmOf(const std::string& challenge) {
  size_t at = challenge.find("realm=");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  at += 6;
  if (at < challenge.size() && challenge[at] == '"') {
    size_t end = challenge.find('"', at + 1);
    return challenge.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  size_t end = challenge.find_first_of(", ", at);
  return challenge.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The authentication schemes a challenge header names, in lower case: "Basic realm=\"x\",
// Bearer" gives basic and bearer. A scheme is a token at the start of the header or after a comma
// that is not a parameter's name (no "=" follows); quoted parameter values are skipped whole, so
// a realm that reads "basic" names no scheme.
std::vector<std::string> authSchemes(const std::string& header) {
  std::vector<std::string> schemes;
  const auto isToken = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  };
  size_t i = 0;
  bool itemStart = true;  // at the start of the header or right after a comma
  while (i < header.size()) {
    char c = header[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == ',') {
      itemStart = true;
      ++i;
    } else if (c == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\') {
          ++i;
        }
      }
      ++i;
      itemStart = false;
    } else if (isToken(c)) {
      size_t end = i;
      while (end < header.size() && isToken(header[end])) {
        ++end;
      }
      size_t next = header.find_first_not_of(" \t", end);
      bool parameter = next != std::string::npos && header[next] == '=';
      if (itemStart && !parameter) {
        schemes.push_back(lowercased(header.substr(i, end - i)));
      }
      itemStart = false;
      i = end;
    } else {
      itemStart = false;
      ++i;
    }
  }
  return schemes;
}

bool namesScheme(const std::string& header, const char* scheme) {
  auto schemes = authSchemes(header);
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

HTTPURLResponse responseOf(Transfer& t, long status, const HeaderFields& headers) {
  HTTPURLResponse r;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  r.url = effective ? effective : t.task->originalRequest().url;
  r.statusCode = status;
  r.allHeaderFields = headers;
  if (auto length = headers.value("Content-Length")) {
    char* end = nullptr;
    long long n = std::strtoll(length->c_str(), &end, 10);
    if (end && *end == '\0' && n >= 0) {
      r.expectedContentLength = n;
    }
  }
  if (auto type = headers.value("Content-Type")) {
    r.MIMEType = trimmed(type->substr(0, type->find(';')));
  }
  return r;
}

// Host names compare without regard to case, as DNS names do.
bool proxyException(const std::string& hostName, const foundation::Value::Dictionary& proxies) {
  const auto* list = proxies.find(kCFNetworkProxiesExceptionsList);
  if (!list || !list->asArray()) {
    return false;
  }
  const std::string host = lowercased(hostName);
  for (const auto& item : *list->asArray()) {
    const std::string* pattern = item.asString();
    if (!pattern || pattern->empty()) {
      continue;
    }
    std::string p = lowercased(*pattern);
    if (p.rfind("*.", 0) == 0) {
      p = p.substr(1);
    }
    if (p.empty()) {
      continue;
    }
    if (p[0] == '.') {
      if (host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0) {
        return true;
      }
      if (host == p.substr(1)) {
        return true;
      }
    } else if (host == p) {
      return true;
    }
  }
  return false;
}

// --- transfer-library callbacks (worker thread, inside the multi's perform) --------------------

void deliverFinalResponse(Transfer& t, HTTPURLResponse response);

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line = trimmed(std::string(data, n));
  if (line.rfind("HTTP/", 0) == 0) {
    size_t space = line.find(' ');
    t.blockStatus = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    t.blockHeaders = HeaderFields();
    return n;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      t.blockHeaders.add(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    return n;
  }
  // The end of a header block.
  long status = t.blockStatus;
  if (t.connectPending) {
    // The proxy's answer to CONNECT.
    if (status == 407 || status == 401) {
      if (status == 401) {
        // A refusal of the proxy's in the origin's words.
        if (auto refusal = t.blockHeaders.value("WWW-Authenticate")) {
          t.blockHeaders.set("Proxy-Authenticate", *refusal);
        }
      }
      t.pending = Transfer::Pending::Proxy;
      t.pendingResponse = responseOf(t, status, t.blockHeaders);
      t.pendingBody.clear();
    } else if (status / 100 == 2) {
      t.connectPending = false;
      t.pending = Transfer::Pending::None;
    }
    return n;
  }
  if (status < 200) {
    return n;
  }
  if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      t.blockHeaders.value("Location")) {
    return n;  // followed
  }
  // Some proxies refuse credentials with a 401 of their own realm: after proxy credentials, a
  // 401 in the realm of the proxy's earlier challenge is the proxy's.
  if (status == 401 && t.proxyCredential && t.proxyRealm) {
    auto server = t.blockHeaders.value("WWW-Authenticate");
    if (server && realmOf(*server) == t.proxyRealm) {
      status = 407;
      t.blockHeaders.set("Proxy-Authenticate", *server);
    }
  }
  auto authenticate =
      t.blockHeaders.value(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate");
  if ((status == 401 || status == 407) && authenticate &&
      (namesScheme(*authenticate, "basic") || namesScheme(*authenticate, "digest"))) {
    t.pending = status == 407 ? Transfer::Pending::Proxy : Transfer::Pending::Server;
    t.pendingResponse = responseOf(t, status, t.blockHeaders);
    t.pendingBody.clear();
    return n;
  }
  t.pending = Transfer::Pending::None;
  deliverFinalResponse(t, responseOf(t, status, t.blockHeaders));
  return n;
}

// The most body bytes the task takes: the request's own limit, else the default of tasks that
// keep or hand over the body in memory (a download's file has none of its own). The request's
// own limit is for the resource it asks for, a 2xx answer that carries it: the body of any other
// answer (a 404 page, the 202 "accepted, not yet there" of an update cache still filling) may be
// larger than the file expected, within the default bound.
std::int64_t bodyLimitOf(const Transfer& t) {
  const std::int64_t limit = t.task->originalRequest().maximumResponseBodyLength;
  if (limit < 0) {
    return t.task->kind() == URLSessionTask::Kind::Download ? -1
                                                            : kDefaultMaximumResponseBodyLength;
  }
  const std::int64_t status = t.response ? t.response->statusCode : 200;
  if (status < 200 || status > 299 || status == 202) {
    return std::max(limit, kDefaultMaximumResponseBodyLength);
  }
  return limit;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  const std::int64_t limit = bodyLimitOf(t);
  if (t.pending != Transfer::Pending::None) {
    // The body of a 401 or 407 that a challenge may replace: held back, within the same bound.
    const auto held = static_cast<std::uint64_t>(std::max(limit, kDefaultMaximumResponseBodyLength));
    if (t.pendingBody.size() + n > held) {
      t.failure = urlError(NSURLErrorDataLengthExceedsMaximum, t.task->originalRequest().url);
      return 0;
    }
    t.pendingBody.insert(t.pendingBody.end(), data, data + n);
    return n;
  }
  if (t.awaitingDisposition) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The limit is counted here, as the bytes arrive and after content decoding: a size option of
  // the transfer library only checks a Content-Length, and a body without one (or a small
  // compressed one that decodes to gigabytes) would run on.
  if (limit >= 0) {
    t.bodyLength += n;
    if (t.bodyLength > static_cast<std::uint64_t>(limit)) {
      t.failure = urlError(NSURLErrorDataLengthExceedsMaximum, t.task->originalRequest().url);
      return 0;  // a short write ends the transfer
    }
  }
  if (t.file) {
    return std::fwrite(data, 1, n, t.file->stream());
  }
  if (t.delegateMode) {
    foundation::Data piece(data, data + n);
    auto session = t.session;
    auto task = t.task;
    session->delegateQueue()->async([session, task, piece = std::move(piece)] {
      if (auto delegate = session->delegate()) {
        delegate->didReceiveData(session, task, piece);
      }
    });
    return n;
  }
  t.data.insert(t.data.end(), data, data + n);
  return n;
}

void deliverFinalResponse(Transfer& t, HTTPURLResponse response) {
  t.response = response;
  t.publishResponse(response);
  if (!t.delegateMode) {
    return;
  }
  t.awaitingDisposition = true;
  auto session = t.session;
  auto task = t.task;
  URLSessionTask* key = task.get();
  session->delegateQueue()->async([session, task, response, key] {
    auto answer = [key](URLSessionResponseDisposition d) {
      TransferWorker::shared().post(
          [key, d] { TransferWorker::shared().answerDisposition(key, d); });
    };
    if (auto delegate = session->delegate()) {
      delegate->didReceiveResponse(session, task, response, answer);
    } else {
      answer(URLSessionResponseDisposition::Allow);
    }
  });
}

// A decision on server trust, waited for on the worker thread.
struct TrustWait {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  URLSessionAuthChallengeDisposition disposition =
      URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  std::optional<URLCredential> credential;
};

bool defaultTrust(const std::shared_ptr<trust::Trust>& trust, std::int64_t* code) {
  trust::TrustResultType result = trust::TrustResultType::Invalid;
  trust->evaluate(&result);
  if (result == trust::TrustResultType::Proceed || result == trust::TrustResultType::Unspecified) {
    return true;
  }
  *code = NSURLErrorServerCertificateUntrusted;
  foundation::Error error("", 0);
  trust->evaluateWithError(&error);
  if (error.code() == trust::errSecCertificateExpired) {
    *code = NSURLErrorServerCertificateHasBadDate;
  }
  return false;
}

int onVerify(X509_STORE_CTX* store, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::vector<trust::Certificate> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) {
    X509_up_ref(leaf);
    chain.emplace_back(leaf, X509_free);
  }
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* cert = sk_X509_value(untrusted, i);
      if (cert == leaf) {
        continue;
      }
      X509_up_ref(cert);
      chain.emplace_back(cert, X509_free);
    }
  }
  std::shared_ptr<trust::Trust> serverTrust;
  std::int64_t refusal = NSURLErrorServerCertificateUntrusted;
  if (chain.empty() ||
      trust::Trust::create(chain, {trust::Policy::createSSL(true, t.peerHost)}, &serverTrust) !=
          0) {
    t.failure = urlError(refusal, t.task->originalRequest().url);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  URLAuthenticationChallenge challenge;
  challenge.protectionSpace.host = t.peerHost;
  challenge.protectionSpace.port = t.peerPort;
  challenge.protectionSpace.protocol = NSURLProtectionSpaceHTTPS;
  challenge.protectionSpace.authenticationMethod = NSURLAuthenticationMethodServerTrust;
  challenge.protectionSpace.serverTrust = serverTrust;

  auto wait = std::make_shared<TrustWait>();
  auto session = t.session;
  auto task = t.task;
  if (session->delegate()) {
    session->delegateQueue()->async([session, task, challenge, wait] {
      auto answer = [wait](URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        if (!wait->answered) {
          wait->answered = true;
          wait->disposition = d;
          wait->credential = std::move(c);
          wait->done.notify_all();
        }
      };
      if (auto delegate = session->delegate()) {
        delegate->didReceiveChallenge(session, task, challenge, answer);
      } else {
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
      }
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (!wait->done.wait_for(lock, t.idle, [&] { return wait->answered; })) {
      t.failure = urlError(NSURLErrorTimedOut, task->originalRequest().url);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  } else {
    wait->answered = true;
  }
  t.lastActivity = Clock::now();
  bool accept = false;
  switch (wait->disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
      if (wait->credential && wait->credential->trust) {
        accept = true;
      } else {
        accept = defaultTrust(serverTrust, &refusal);
      }
      break;
    case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
      accept = defaultTrust(serverTrust, &refusal);
      break;
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
      refusal = NSURLErrorCancelled;
      break;
    case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
      break;
  }
  if (!accept) {
    t.failure = urlError(refusal, task->originalRequest().url);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The host and port of a URL (brackets of an IPv6 literal taken off, the scheme's default port
// when none is written); false when the URL cannot be read.
bool hostAndPortOf(const std::string& text, std::string& host, int& port) {
  CURLU* url = curl_url();
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && (ok = curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK)) {
    host = part;
    curl_free(part);
    if (host.size() > 2 && host.front() == '[') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (ok && (ok = curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK)) {
    port = std::atoi(part);
    curl_free(part);
  }
  curl_url_cleanup(url);
  return ok;
}

// Called for every new TLS connection, right before its handshake: the connection goes to the
// host of the URL being fetched now, which after a redirect is no longer the request's, and its
// certificate is judged for that host and port alone.
CURLcode onSSLContext(CURL* easy, void* context, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.peerHost = t.host;
  t.peerPort = t.port;
  if (effective && *effective && !hostAndPortOf(effective, t.peerHost, t.peerPort)) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), onVerify, user);
  return CURLE_OK;
}

}  // namespace

// --- the worker --------------------------------------------------------------------------------

namespace {
std::atomic<TransferWorker*> gExistingWorker{nullptr};
}  // namespace

TransferWorker& TransferWorker::shared() {
  static TransferWorker& worker = []() -> TransferWorker& {
    auto* made = new TransferWorker();
    gExistingWorker = made;
    return *made;
  }();
  return worker;
}

TransferWorker* TransferWorker::existing() { return gExistingWorker.load(); }

TransferWorker::TransferWorker() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  thread_.detach();  // lives for the process
}

void TransferWorker::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void TransferWorker::start(std::shared_ptr<URLSessionTask> task) {
  post([this, task] {
    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->session = task->session();
    if (!transfer->session) {
      return;
    }
    Transfer& t = *transfer;
    transfers_[task.get()] = std::move(transfer);
    if (task->state() == URLSessionTask::State::Canceling) {
      finish(t, urlError(NSURLErrorCancelled, task->originalRequest().url));
      return;
    }
    begin(t);
  });
}

void TransferWorker::cancel(std::shared_ptr<URLSessionTask> task) {
  post([this, task] {
    if (Transfer* t = find(task.get())) {
      finish(*t, urlError(NSURLErrorCancelled, task->originalRequest().url));
    }
  });
}

void TransferWorker::forgetSession(std::uint64_t key) {
  post([this, key] { shares_.erase(key); });
}

Transfer* TransferWorker::find(URLSessionTask* task) {
  auto it = transfers_.find(task);
  return it == transfers_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Share> TransferWorker::shareFor(const std::shared_ptr<URLSession>& session) {
  auto& share = shares_[session->key()];
  if (!share || share->generation != session->generation()) {
    share = std::make_shared<Share>(session->generation());
  }
  return share;
}

void TransferWorker::begin(Transfer& t) {
  const URLRequest& request = t.task->originalRequest();
  t.delegateMode = t.task->kind() != URLSessionTask::Kind::Download &&
                   t.task->kind() != URLSessionTask::Kind::WebSocket && !t.task->dataCompletion_;
  t.body = t.task->uploadBody_;
  t.idle = std::chrono::milliseconds(static_cast<long long>(request.timeoutInterval * 1000));
  t.share = shareFor(t.session);

  // Where to: the URL's parts, and the proxy for its scheme.
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    curl_url_cleanup(url);
    finish(t, urlError(NSURLErrorBadURL, request.url));
    return;
  }
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    t.scheme = part;
    curl_free(part);
  }
  if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    t.host = part;
    curl_free(part);
  }
  if (curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    t.port = std::atoi(part);
    curl_free(part);
  }
  curl_url_cleanup(url);
  const bool webSocket = t.task->kind() == URLSessionTask::Kind::WebSocket;
  std::string transferURL = request.url;
  if (webSocket) {
    // The connection of a web socket is that of the same URL in http or https.
    if (t.scheme == "ws" || t.scheme == "wss") {
      transferURL = (t.scheme == "ws" ? "http" : "https") + request.url.substr(t.scheme.size());
      t.scheme = t.scheme == "ws" ? "http" : "https";
    } else {
      t.scheme.clear();
    }
    if (!t.ws) {
      auto task = std::static_pointer_cast<URLSessionWebSocketTask>(t.task);
      t.ws = std::make_unique<WebSocketState>(
          static_cast<std::size_t>(std::max<std::int64_t>(task->maximumMessageSize(), 0)));
      t.ws->url = request.url;
    }
  }
  if (t.scheme != "http" && t.scheme != "https") {
    finish(t, urlError(NSURLErrorUnsupportedURL, request.url));
    return;
  }
  if (t.host.size() > 2 && t.host.front() == '[') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  const auto& proxies = t.session->effectiveProxies();
  bool https = t.scheme == "https";
  const auto* enable =
      proxies.find(https ? kCFNetworkProxiesHTTPSEnable : kCFNetworkProxiesHTTPEnable);
  const auto* proxyHost =
      proxies.find(https ? kCFNetworkProxiesHTTPSProxy : kCFNetworkProxiesHTTPProxy);
  const auto* proxyPort =
      proxies.find(https ? kCFNetworkProxiesHTTPSPort : kCFNetworkProxiesHTTPPort);
  t.proxyHost.clear();
  if (enable && enable->integerValue() != 0 && proxyHost && proxyHost->asString() &&
      !proxyHost->asString()->empty() && !proxyException(t.host, proxies)) {
    t.proxyHost = *proxyHost->asString();
    t.proxyPort = proxyPort ? static_cast<int>(proxyPort->integerValue()) : 0;
    if (t.proxyPort <= 0) {
      t.proxyPort = 80;
    }
  }
  // A web socket tunnels through the proxy for ws:// too: the proxy must not see the upgrade.
  t.tunnel = (https || webSocket) && !t.proxyHost.empty();

  if (t.task->kind() == URLSessionTask::Kind::Download && !t.file) {
    t.file = DownloadFile::create(DownloadFile::temporaryDirectory());
    if (!t.file) {
      finish(t, urlError(NSURLErrorCannotCreateFile, request.url));
      return;
    }
  }

  CURL* e = curl_easy_init();
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, transferURL.c_str());
  if (webSocket) {
    // Connect (proxy tunnel and TLS included) and stop: the worker speaks the protocol itself.
    // A connection of its own, never one of the session's pool.
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (t.tunnel) {
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
  } else {
    curl_easy_setopt(e, CURLOPT_SHARE, t.share->handle);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  t.errorText[0] = '\0';
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  // HTTP and HTTPS only; a redirect never leaves them, and one that began on HTTPS stays there.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // Time: the connection (TLS included) within the request's time-out; then a transfer that
  // moves fewer than kLowSpeedLimit bytes a second for that long (a stall, a drip, a server
  // that never answers) ends with a time-out; and the whole transfer within the session's
  // resource time-out. A web socket's connection only connects.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(
                                                     t.idle.count(), 1)));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>((t.idle.count() + 999) / 1000, 1)));
  if (!webSocket) {
    const double total = t.session->configuration().timeoutIntervalForResource;
    if (total > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total * 1000));
    }
  }
  // Never a proxy or an exception list from the environment.
  curl_easy_setopt(
      e, CURLOPT_PROXY,
      t.proxyHost.empty()
          ? ""
          : ("http://" +
             (t.proxyHost.find(':') != std::string::npos ? "[" + t.proxyHost + "]" : t.proxyHost) +
             ":" + std::to_string(t.proxyPort))
                .c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Trust: judged by the verify callback alone, host included.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  long tls = CURL_SSLVERSION_TLSv1_0;
  switch (t.session->configuration().TLSMinimumSupportedProtocol) {
    case TLSProtocol::TLS1_1:
      tls = CURL_SSLVERSION_TLSv1_1;
      break;
    case TLSProtocol::TLS1_2:
      tls = CURL_SSLVERSION_TLSv1_2;
      break;
    case TLSProtocol::TLS1_3:
      tls = CURL_SSLVERSION_TLSv1_3;
      break;
    default:
      break;
  }
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tls);

  // Method and body.
  const std::string& method = request.httpMethod.empty() ? "GET" : request.httpMethod;
  bool hasBody = !webSocket && (t.task->kind() == URLSessionTask::Kind::Upload || !t.body.empty());
  if (webSocket) {
    // The request's headers go into the opening handshake.
  } else if (hasBody || method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                     t.body.empty() ? "" : reinterpret_cast<const char*>(t.body.data()));
    if (method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  for (const auto& [name, value] : request.headers.all()) {
    if (webSocket) {
      break;
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // No "Expect: 100-continue" (added above 1 MiB otherwise), and no form content type.
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (hasBody && !request.headers.value("Content-Type")) {
    t.headers = curl_slist_append(t.headers, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  // Credentials of this attempt only.
  if (t.serverCredential && t.serverCredential->user) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, t.serverAuth);
    curl_easy_setopt(e, CURLOPT_USERNAME, t.serverCredential->user->c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, t.serverCredential->password.value_or("").c_str());
  }
  if (t.proxyCredential && t.proxyCredential->user) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, t.proxyAuth);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, t.proxyCredential->user->c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, t.proxyCredential->password.value_or("").c_str());
  }

  t.connectPending = t.tunnel;
  t.pending = Transfer::Pending::None;
  t.blockStatus = 0;
  t.lastActivity = Clock::now();
  curl_multi_add_handle(static_cast<CURLM*>(multi_), e);
  t.inMulti = true;
}

void TransferWorker::finish(Transfer& t, std::optional<foundation::Error> error) {
  // Whoever still waits on a web socket hears that it is gone: after the task is marked
  // completed (so a handler can tell), before the task's completion is delivered.
  std::vector<std::function<void()>> answers;
  if (t.ws) {
    auto& w = *t.ws;
    foundation::Error gone = error ? *error : posixError(ENOTCONN);
    for (auto& r : w.receivers) {
      answers.emplace_back([r, gone] { r(std::nullopt, gone); });
    }
    for (auto* list : {&w.out, &w.queued}) {
      for (auto& o : *list) {
        if (o.done) {
          answers.emplace_back([d = o.done, gone] { d(gone); });
        }
      }
    }
    for (auto& p : w.pongs) {
      answers.emplace_back([p, gone] { p(gone); });
    }
    // What was received and not yet asked for stays receivable after the end.
    if (!w.inbox.empty()) {
      auto socket = std::static_pointer_cast<URLSessionWebSocketTask>(t.task);
      std::lock_guard<std::mutex> lock(socket->mutex_);
      for (auto& m : w.inbox) {
        socket->leftover_.push_back(std::move(m));
      }
      w.inbox.clear();
    }
  }
  cleanupEasy(t, static_cast<CURLM*>(multi_));
  std::shared_ptr<DownloadFile> file = std::move(t.file);
  if (file) {
    file->finishWriting();
  }
  auto task = t.task;
  auto session = t.session;
  std::optional<foundation::Data> data;
  if (!error && task->kind() != URLSessionTask::Kind::Download) {
    data = std::move(t.data);
  }
  auto response = t.response;
  transfers_.erase(task.get());  // t is gone from here on
  bool first = task->complete(response, error);
  if (!answers.empty()) {
    session->delegateQueue()->async([answers = std::move(answers)] {
      for (const auto& a : answers) {
        a();
      }
    });
  }
  if (first) {
    deliverCompletion(session, task, std::move(data), std::move(file));
  }  // else the file goes with its last owner here
}

void TransferWorker::completed(Transfer& t, int result) {
  if (t.ws && result == CURLE_OK && !t.failure && t.pending == Transfer::Pending::None) {
    // Connected. The handle stays in the multi handle while the socket lives: the transfer
    // library sends and receives on a connect-only connection only then.
    webSocketConnected(t);
    return;
  }
  t.inMulti = false;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
  if (t.failure) {
    finish(t, t.failure);
    return;
  }
  if (t.pending != Transfer::Pending::None) {
    raiseChallenge(t);
    return;
  }
  if (result != CURLE_OK) {
    // The transfer library's own words for the cause when it has them ("Operation too slow",
    // "Too large response headers", ...), else its code's text.
    std::string cause = t.errorText[0] ? std::string(t.errorText)
                                       : curl_easy_strerror(static_cast<CURLcode>(result));
    foundation::Error underlying(kTransferErrorDomain, result,
                                 {{foundation::NSLocalizedDescriptionKey, cause}});
    long connectCode = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    std::int64_t code = urlErrorCodeForTransferResult(result);
    if (t.tunnel && connectCode != 0 && connectCode / 100 != 2) {
      code = NSURLErrorCannotConnectToHost;
    }
    // Header blocks beyond the transfer library's bound end as a receive error: the server's
    // answer is at fault, not the connection.
    if (result == CURLE_RECV_ERROR && cause.rfind("Too large response headers", 0) == 0) {
      code = NSURLErrorCannotParseResponse;
    }
    foundation::Error error = urlError(code, t.task->originalRequest().url, &underlying);
    if (code == NSURLErrorCannotParseResponse || code == NSURLErrorNoPermissionsToReadFile ||
        code == NSURLErrorUnknown) {
      // Codes that stand for several causes say which one.
      auto info = error.userInfo();
      info[foundation::NSLocalizedDescriptionKey] = urlErrorDescription(code) + " (" + cause + ")";
      error = foundation::Error(error.domain(), error.code(), std::move(info));
    }
    finish(t, error);
    return;
  }
  if (!t.response) {
    finish(t, urlError(NSURLErrorBadServerResponse, t.task->originalRequest().url));
    return;
  }
  if (t.awaitingDisposition) {
    t.doneWhileAwaiting = true;
    return;
  }
  finish(t, std::nullopt);
}

void TransferWorker::raiseChallenge(Transfer& t) {
  bool proxy = t.pending == Transfer::Pending::Proxy;
  const HTTPURLResponse& failed = t.pendingResponse;
  std::string header =
      failed.valueForHTTPHeaderField(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")
          .value_or("");
  URLAuthenticationChallenge challenge;
  auto& space = challenge.protectionSpace;
  space.isProxy = proxy;
  space.host = proxy ? t.proxyHost : t.host;
  space.port = proxy ? t.proxyPort : t.port;
  space.protocol = proxy ? "http" : t.scheme;
  if (proxy) {
    space.proxyType =
        t.scheme == "https" ? NSURLProtectionSpaceHTTPSProxy : NSURLProtectionSpaceHTTPProxy;
  }
  bool digest = namesScheme(header, "digest");
  space.authenticationMethod =
      digest ? NSURLAuthenticationMethodHTTPDigest : NSURLAuthenticationMethodHTTPBasic;
  space.realm = realmOf(header);
  if (proxy) {
    t.proxyRealm = space.realm;
  }
  bool triedCredential = proxy ? t.proxyCredential.has_value() : t.serverCredential.has_value();
  if (triedCredential) {
    (proxy ? t.proxyFailures : t.serverFailures) += 1;
  }
  challenge.previousFailureCount = proxy ? t.proxyFailures : t.serverFailures;
  if (challenge.previousFailureCount > 0) {
    challenge.failureResponse = failed;
  }
  (proxy ? t.proxyAuth : t.serverAuth) = digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
  t.waitingForChallenge = true;

  auto session = t.session;
  auto task = t.task;
  URLSessionTask* key = task.get();
  session->delegateQueue()->async([session, task, challenge, key] {
    auto answer = [key](URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
      TransferWorker::shared().post(
          [key, d, c] { TransferWorker::shared().answerChallenge(key, d, c); });
    };
    if (auto delegate = session->delegate()) {
      delegate->didReceiveChallenge(session, task, challenge, answer);
    } else {
      answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
  });
}

void TransferWorker::answerChallenge(URLSessionTask* task,
                                     URLSessionAuthChallengeDisposition disposition,
                                     std::optional<URLCredential> credential) {
  Transfer* found = find(task);
  if (!found || !found->waitingForChallenge) {
    return;  // cancelled meanwhile, or answered twice
  }
  Transfer& t = *found;
  t.waitingForChallenge = false;
  bool proxy = t.pending == Transfer::Pending::Proxy;
  if (disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
    finish(t, urlError(NSURLErrorCancelled, task->originalRequest().url));
    return;
  }
  if (disposition == URLSessionAuthChallengeDisposition::UseCredential && credential &&
      credential->user) {
    (proxy ? t.proxyCredential : t.serverCredential) = credential;
    cleanupEasy(t, static_cast<CURLM*>(multi_));
    t.data.clear();
    t.response.reset();
    t.pendingBody.clear();
    if (t.file) {
      t.file->truncate();
    }
    begin(t);
    return;
  }
  // No credential: the 401 or 407 is the answer.
  t.pending = Transfer::Pending::None;
  if (t.ws) {
    // A web socket has no body to hand over: the proxy's refusal ends it.
    t.response = t.pendingResponse;
    finish(t, urlError(NSURLErrorCannotConnectToHost, task->originalRequest().url));
    return;
  }
  HTTPURLResponse response = t.pendingResponse;
  foundation::Data body = std::move(t.pendingBody);
  t.response = response;
  if (t.delegateMode) {
    deliverFinalResponse(t, response);
    t.doneWhileAwaiting = true;
    if (!body.empty()) {
      t.data = std::move(body);  // handed over once the response is allowed
    }
    return;
  }
  if (t.file) {
    std::fwrite(body.data(), 1, body.size(), t.file->stream());
  } else {
    t.data = std::move(body);
  }
  finish(t, std::nullopt);
}

void TransferWorker::answerDisposition(URLSessionTask* task,
                                       URLSessionResponseDisposition disposition) {
  Transfer* found = find(task);
  if (!found || !found->awaitingDisposition) {
    return;
  }
  Transfer& t = *found;
  t.awaitingDisposition = false;
  if (disposition == URLSessionResponseDisposition::Cancel) {
    finish(t, urlError(NSURLErrorCancelled, task->originalRequest().url));
    return;
  }
  t.lastActivity = Clock::now();
  if (t.doneWhileAwaiting) {
    if (!t.data.empty()) {
      auto session = t.session;
      auto shared = t.task;
      foundation::Data piece = std::move(t.data);
      t.data.clear();
      session->delegateQueue()->async([session, shared, piece = std::move(piece)] {
        if (auto delegate = session->delegate()) {
          delegate->didReceiveData(session, shared, piece);
        }
      });
    }
    finish(t, std::nullopt);
    return;
  }
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
}

void TransferWorker::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
      job();
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode result = message->data.result;
      if (t) {
        completed(*t, result);
      }
    }
    // Open web sockets: bytes both ways.
    std::vector<URLSessionTask*> sockets;
    for (auto& [key, t] : transfers_) {
      if (t->ws && t->ws->phase != WebSocketState::Phase::Connecting) {
        sockets.push_back(key);
      }
    }
    for (URLSessionTask* key : sockets) {
      if (Transfer* t = find(key)) {
        serviceWebSocket(*t);
      }
    }
    // Idle time-outs, and how long to sleep until the next one.
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<Transfer*> expired;
    std::vector<Transfer*> closed;
    std::vector<curl_waitfd> extra{{wakeFd_, CURL_WAIT_POLLIN, 0}};
    for (auto& [key, t] : transfers_) {
      // Requests, and a web socket's connection, are bounded by the transfer library's own
      // time-outs; a web socket's handshake and closing are the worker's.
      if (!t->inMulti || t->awaitingDisposition || !t->ws ||
          t->ws->phase == WebSocketState::Phase::Connecting) {
        continue;
      }
      {
        const auto& w = *t->ws;
        extra.push_back(
            {w.fd, static_cast<short>(CURL_WAIT_POLLIN | (w.out.empty() ? 0 : CURL_WAIT_POLLOUT)),
             0});
        if (w.phase == WebSocketState::Phase::Open) {
          continue;  // an open socket may be quiet for as long as it likes
        }
        if (w.phase == WebSocketState::Phase::Closing) {
          if (w.closeDeadline <= now) {
            closed.push_back(t.get());
          } else if (w.closeDeadline < next) {
            next = w.closeDeadline;
          }
          continue;
        }
      }
      auto deadline = t->lastActivity + t->idle;
      if (deadline <= now) {
        expired.push_back(t.get());
      } else if (deadline < next) {
        next = deadline;
      }
    }
    for (Transfer* t : expired) {
      finish(*t, urlError(NSURLErrorTimedOut, t->task->originalRequest().url));
    }
    // A server that never answered our close frame: the socket ends all the same.
    for (Transfer* t : closed) {
      finish(*t, std::nullopt);
    }
    if (!expired.empty() || !closed.empty()) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!jobs_.empty()) {
        continue;
      }
    }
    int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
    curl_multi_poll(multi, extra.data(), static_cast<unsigned>(extra.size()), wait, nullptr);
    std::uint64_t drained = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
  }
}

// --- web sockets ---------------------------------------------------------------------------------

namespace {

bool headerHasToken(const HeaderFields& headers, const char* name, const char* token) {
  auto value = headers.value(name);
  if (!value) {
    return false;
  }
  std::string lower = *value;
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t start = 0;
  while (start <= lower.size()) {
    size_t comma = lower.find(',', start);
    std::string item = trimmed(
        lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item == token) {
      return true;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return false;
}

// What a call on a socket that has ended hears: the socket's failure, else "not connected".
foundation::Error goneError(const URLSessionTask& task) {
  return task.error().value_or(posixError(ENOTCONN));
}

void runOnQueue(const std::shared_ptr<URLSessionTask>& task, std::function<void()> job) {
  if (auto session = task->session()) {
    session->delegateQueue()->async(std::move(job));
  }
}

}  // namespace

void TransferWorker::webSocketConnected(Transfer& t) {
  auto& w = *t.ws;
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd);
  if (fd == CURL_SOCKET_BAD) {
    finish(t, urlError(NSURLErrorCannotConnectToHost, t.task->originalRequest().url));
    return;
  }
  w.fd = fd;
  w.phase = WebSocketState::Phase::Handshake;
  w.key = websocket::makeHandshakeKey();

  const URLRequest& request = t.task->originalRequest();
  std::string target = "/";
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
      target = *part ? part : "/";
      curl_free(part);
    }
    if (curl_url_get(url, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      target += std::string("?") + part;
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  bool defaultPort = (t.scheme == "https" && t.port == 443) || (t.scheme == "http" && t.port == 80);
  if (!defaultPort) {
    host += ":" + std::to_string(t.port);
  }
  std::string text =
      "GET " + target + " HTTP/1.1\r\nHost: " + host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + w.key +
      "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : request.headers.all()) {
    std::string lower = name;
    for (auto& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "host" || lower == "upgrade" || lower == "connection" ||
        lower.rfind("sec-websocket-key", 0) == 0 || lower == "sec-websocket-version" ||
        value.find_first_of("\r\n") != std::string::npos ||
        name.find_first_of("\r\n:") != std::string::npos) {
      continue;
    }
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  w.out.push_front({foundation::Data(text.begin(), text.end()), 0, nullptr});
  t.lastActivity = Clock::now();
}

bool TransferWorker::serviceWebSocket(Transfer& t) {
  auto& w = *t.ws;
  const std::string& url = t.task->originalRequest().url;
  while (!w.out.empty()) {
    auto& o = w.out.front();
    size_t n = 0;
    CURLcode rc = o.bytes.size() > o.sent
                      ? curl_easy_send(t.easy, o.bytes.data() + o.sent, o.bytes.size() - o.sent, &n)
                      : CURLE_OK;
    if (rc == CURLE_AGAIN) {
      break;
    }
    if (rc != CURLE_OK) {
      finish(t, urlError(NSURLErrorNetworkConnectionLost, url));
      return false;
    }
    t.lastActivity = Clock::now();
    o.sent += n;
    if (o.sent == o.bytes.size()) {
      if (o.done) {
        runOnQueue(t.task, [done = o.done] { done(std::nullopt); });
      }
      w.out.pop_front();
    }
  }
  if (w.closeSent && w.closeReceived && w.out.empty()) {
    finish(t, std::nullopt);  // the closing handshake is complete
    return false;
  }
  std::uint8_t buffer[16384];
  for (std::size_t total = 0; total < 16 * sizeof buffer;) {
    size_t n = 0;
    CURLcode rc = curl_easy_recv(t.easy, buffer, sizeof buffer, &n);
    if (rc == CURLE_AGAIN) {
      break;
    }
    if (rc != CURLE_OK || n == 0) {
      // The peer is gone. Once we have sent our close frame, that ends the socket as asked.
      if (w.closeSent) {
        finish(t, std::nullopt);
      } else {
        finish(t, urlError(NSURLErrorNetworkConnectionLost, url));
      }
      return false;
    }
    total += n;
    t.lastActivity = Clock::now();
    if (w.phase == WebSocketState::Phase::Handshake) {
      w.handshake.append(reinterpret_cast<const char*>(buffer), n);
      if (!takeHandshake(t)) {
        return false;
      }
    } else if (!takeFrames(t, buffer, n)) {
      return false;
    }
  }
  if (w.closeSent && w.closeReceived && w.out.empty()) {
    finish(t, std::nullopt);
    return false;
  }
  return true;
}

bool TransferWorker::takeHandshake(Transfer& t) {
  auto& w = *t.ws;
  const std::string& url = t.task->originalRequest().url;
  size_t end = w.handshake.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (w.handshake.size() > 65536) {
      finish(t, urlError(NSURLErrorBadServerResponse, url));
      return false;
    }
    return true;
  }
  std::string head = w.handshake.substr(0, end);
  std::string rest = w.handshake.substr(end + 4);
  w.handshake.clear();
  HTTPURLResponse response;
  response.url = url;
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.rfind("HTTP/", 0) == 0) {
    size_t space = statusLine.find(' ');
    response.statusCode =
        space == std::string::npos ? 0 : std::atol(statusLine.c_str() + space + 1);
  }
  size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      response.allHeaderFields.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    if (next == std::string::npos) {
      break;
    }
    at = next + 2;
  }
  if (auto type = response.allHeaderFields.value("Content-Type")) {
    response.MIMEType = trimmed(type->substr(0, type->find(';')));
  }
  t.response = response;
  {
    std::lock_guard<std::mutex> lock(t.task->mutex_);
    t.task->response_ = response;
  }
  auto accept = response.allHeaderFields.value("Sec-WebSocket-Accept");
  if (response.statusCode != 101 ||
      !headerHasToken(response.allHeaderFields, "Upgrade", "websocket") ||
      !headerHasToken(response.allHeaderFields, "Connection", "upgrade") || !accept ||
      *accept != websocket::acceptValueForKey(w.key) ||
      response.allHeaderFields.value("Sec-WebSocket-Extensions")) {
    finish(t, urlError(NSURLErrorBadServerResponse, url));
    return false;
  }
  w.phase = WebSocketState::Phase::Open;
  auto session = t.session;
  auto task = std::static_pointer_cast<URLSessionWebSocketTask>(t.task);
  auto protocol = response.allHeaderFields.value("Sec-WebSocket-Protocol");
  session->delegateQueue()->async([session, task, protocol] {
    if (auto delegate = session->delegate()) {
      delegate->didOpenWithProtocol(session, task, protocol);
    }
  });
  for (auto& o : w.queued) {
    w.out.push_back(std::move(o));
  }
  w.queued.clear();
  if (!rest.empty()) {
    return takeFrames(t, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  }
  return true;
}

bool TransferWorker::takeFrames(Transfer& t, const std::uint8_t* data, std::size_t size) {
  auto& w = *t.ws;
  std::vector<websocket::Event> events;
  bool ok = w.decoder.feed(data, size, events);
  auto task = std::static_pointer_cast<URLSessionWebSocketTask>(t.task);
  for (auto& event : events) {
    if (w.closeReceived) {
      break;  // nothing counts after the server's close frame
    }
    switch (event.kind) {
      case websocket::Event::Kind::Text:
      case websocket::Event::Kind::Binary: {
        if (w.closeSent) {
          break;  // we are closing: messages are no longer taken
        }
        URLSessionWebSocketMessage message =
            event.kind == websocket::Event::Kind::Text
                ? URLSessionWebSocketMessage::withString(
                      std::string(event.payload.begin(), event.payload.end()))
                : URLSessionWebSocketMessage::withData(std::move(event.payload));
        if (!w.receivers.empty()) {
          auto receiver = std::move(w.receivers.front());
          w.receivers.pop_front();
          runOnQueue(task,
                     [receiver, message = std::move(message)] { receiver(message, std::nullopt); });
        } else {
          w.inbox.push_back(std::move(message));
        }
        break;
      }
      case websocket::Event::Kind::Ping:
        if (!w.closeSent) {
          w.out.push_back({websocket::encodeFrame(websocket::kPong, event.payload), 0, nullptr});
        }
        break;
      case websocket::Event::Kind::Pong:
        if (!w.pongs.empty()) {
          auto pong = std::move(w.pongs.front());
          w.pongs.pop_front();
          runOnQueue(task, [pong] { pong(std::nullopt); });
        }
        break;
      case websocket::Event::Kind::Close: {
        w.closeReceived = true;
        std::optional<foundation::Data> reason;
        if (!event.closeReason.empty()) {
          reason = event.closeReason;
        }
        {
          std::lock_guard<std::mutex> lock(task->mutex_);
          task->closeCode_ = event.closeCode;
          task->closeReason_ = reason;
        }
        if (!w.closeSent) {
          w.closeSent = true;
          w.out.push_back(
              {websocket::encodeFrame(websocket::kClose,
                                      websocket::closePayload(event.closeCode, foundation::Data())),
               0, nullptr});
        }
        w.phase = WebSocketState::Phase::Closing;
        w.closeDeadline =
            Clock::now() + std::min<Clock::duration>(t.idle, std::chrono::seconds(10));
        auto session = t.session;
        std::int64_t code = event.closeCode;
        session->delegateQueue()->async([session, task, code, reason] {
          if (auto delegate = session->delegate()) {
            delegate->didCloseWithCode(session, task, code, reason);
          }
        });
        break;
      }
    }
  }
  if (!ok) {
    // The server broke the protocol: our close frame names the fault (sent if the socket takes
    // it at once), and the socket ends with the error.
    std::uint16_t code = w.decoder.failureCode();
    foundation::Data reason(w.decoder.failureReason().begin(), w.decoder.failureReason().end());
    foundation::Data frame =
        websocket::encodeFrame(websocket::kClose, websocket::closePayload(code, reason));
    // Never in the middle of a frame already on its way: that would only garble the stream.
    if (!w.closeSent && (w.out.empty() || w.out.front().sent == 0)) {
      size_t n = 0;
      curl_easy_send(t.easy, frame.data(), frame.size(), &n);
    }
    finish(t, posixError(code == websocket::kCloseMessageTooBig ? EMSGSIZE : EPROTO));
    return false;
  }
  return true;
}

void TransferWorker::webSocketSend(std::shared_ptr<URLSessionWebSocketTask> task,
                                   std::uint8_t opcode, foundation::Data payload,
                                   URLSessionWebSocketTask::SendHandler done) {
  post([this, task, opcode, payload = std::move(payload), done = std::move(done)] {
    Transfer* t = find(task.get());
    if (!t || !t->ws || t->ws->closeSent) {
      if (done) {
        runOnQueue(task, [done, gone = goneError(*task)] { done(gone); });
      }
      return;
    }
    WebSocketState::Out out{websocket::encodeFrame(opcode, payload), 0, done};
    if (t->ws->phase == WebSocketState::Phase::Open) {
      t->ws->out.push_back(std::move(out));
    } else {
      t->ws->queued.push_back(std::move(out));
    }
  });
}

void TransferWorker::webSocketReceive(std::shared_ptr<URLSessionWebSocketTask> task,
                                      URLSessionWebSocketTask::ReceiveHandler done) {
  post([this, task, done = std::move(done)] {
    Transfer* t = find(task.get());
    if (t && t->ws && !t->ws->inbox.empty()) {
      auto message = std::move(t->ws->inbox.front());
      t->ws->inbox.pop_front();
      runOnQueue(task, [done, message = std::move(message)] { done(message, std::nullopt); });
      return;
    }
    if (!t || !t->ws) {
      std::optional<URLSessionWebSocketMessage> left;
      {
        std::lock_guard<std::mutex> lock(task->mutex_);
        if (!task->leftover_.empty()) {
          left = std::move(task->leftover_.front());
          task->leftover_.pop_front();
        }
      }
      if (left) {
        runOnQueue(task, [done, message = std::move(*left)] { done(message, std::nullopt); });
        return;
      }
    }
    if (!t || !t->ws || t->ws->closeReceived || t->ws->closeSent) {
      runOnQueue(task, [done, gone = goneError(*task)] { done(std::nullopt, gone); });
      return;
    }
    t->ws->receivers.push_back(done);
  });
}

void TransferWorker::webSocketPing(std::shared_ptr<URLSessionWebSocketTask> task,
                                   URLSessionWebSocketTask::SendHandler done) {
  post([this, task, done = std::move(done)] {
    Transfer* t = find(task.get());
    if (!t || !t->ws || t->ws->closeSent) {
      if (done) {
        runOnQueue(task, [done, gone = goneError(*task)] { done(gone); });
      }
      return;
    }
    WebSocketState::Out out{websocket::encodeFrame(websocket::kPing, foundation::Data()), 0,
                            nullptr};
    if (t->ws->phase == WebSocketState::Phase::Open) {
      t->ws->out.push_back(std::move(out));
    } else {
      t->ws->queued.push_back(std::move(out));
    }
    if (done) {
      t->ws->pongs.push_back(done);
    }
  });
}

void TransferWorker::webSocketClose(std::shared_ptr<URLSessionWebSocketTask> task,
                                    std::uint16_t code, foundation::Data reason) {
  post([this, task, code, reason = std::move(reason)] {
    Transfer* t = find(task.get());
    if (!t || !t->ws) {
      return;
    }
    auto& w = *t->ws;
    if (w.phase != WebSocketState::Phase::Open) {
      if (w.phase != WebSocketState::Phase::Closing) {
        finish(*t, urlError(NSURLErrorCancelled, task->originalRequest().url));
      }
      return;
    }
    w.closeSent = true;
    w.phase = WebSocketState::Phase::Closing;
    w.closeDeadline = Clock::now() + std::min<Clock::duration>(t->idle, std::chrono::seconds(10));
    w.out.push_back(
        {websocket::encodeFrame(websocket::kClose, websocket::closePayload(code, reason)), 0,
         nullptr});
  });
}

}  // namespace platform::net
