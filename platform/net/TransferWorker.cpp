#include "platform/net/TransferWorker.h"

#include "platform/net/DownloadFile.h"
#include "platform/net/TransferInternal.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::net {

using namespace detail;

// Below this many bytes a second (both ways together) for the request's time-out, a transfer is
// stalled.
constexpr long kLowSpeedLimit = 1024;
// The transfer library's receive buffer: its default of 16 KiB costs a system call per 16 KiB.
constexpr long kReceiveBufferSize = 256 * 1024;

namespace detail {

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

}  // namespace detail

namespace {

HTTPURLResponse responseOf(Transfer& t, long status, const HeaderFields& headers) {
  HTTPURLResponse r;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  r.url = effective ? effective : t.task->originalRequest().url;
  r.statusCode = status;
  r.allHeaderFields = headers;
  // The length as the transfer library read it from this answer's head (-1 when it has none).
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0 && headers.value("Content-Length")) {
    r.expectedContentLength = length;
  }
  if (auto type = headers.value("Content-Type")) {
    r.MIMEType = trimmed(type->substr(0, type->find(';')));
  }
  return r;
}

// --- transfer-library callbacks (worker thread, inside the multi's perform) --------------------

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
    const auto held =
        static_cast<std::uint64_t>(std::max(limit, kDefaultMaximumResponseBodyLength));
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
  process_ = ::getpid();
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
  thread_.detach();  // lives for the process, up to its exit handlers
  // Registered after the TLS library's own exit handler (the line above initialised it), so it
  // runs before that one frees the library's locks.
  std::atexit(&TransferWorker::stopAtExit);
}

void TransferWorker::stopAtExit() {
  TransferWorker* worker = gExistingWorker.load();
  if (!worker || worker->process_ != ::getpid()) return;
  std::unique_lock<std::mutex> lock(worker->mutex_);
  worker->exiting_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(worker->wakeFd_, &one, sizeof one);
  if (std::this_thread::get_id() == worker->threadId_) return;  // exit called from a job
  // The loop comes back to its top within a second at most (its longest wait, which the wake
  // descriptor cuts short); the bound is a safety net.
  worker->stoppedChanged_.wait_for(lock, std::chrono::seconds(5),
                                   [worker] { return worker->stopped_; });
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
  // resource time-out. A web socket's connection only connects. A task whose delegate takes
  // each piece as it comes is a stream (the push channel: small keep-alives for as long as it
  // is open): for it the time-out is idle time only, a stream that moves no byte for that long.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(t.idle.count(), 1)));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, t.delegateMode ? 1L : kLowSpeedLimit);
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
  // The callback judges against the platform's anchors, never curl's store: curl is kept from
  // reading its own CA bundle and folder for every new connection only to have them unused.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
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
      std::unique_lock<std::mutex> lock(mutex_);
      if (exiting_) {
        stopped_ = true;
        stoppedChanged_.notify_all();
        // Parked, not ended, until the process is gone: a thread's end runs the per-thread
        // clean-up of OpenSSL (and of any other library the transfers used), which would race
        // the exit handlers that free those libraries' state.
        for (;;) stoppedChanged_.wait(lock);
      }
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

}  // namespace platform::net
