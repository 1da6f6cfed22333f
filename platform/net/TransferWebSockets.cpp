// Web sockets on a connect-only connection of the transfer library: the opening handshake,
// frames both ways, and the closing handshake (RFC 6455).

#include "platform/net/TransferInternal.h"

#include <cerrno>
#include <functional>
#include <vector>

namespace platform::net {

using namespace detail;

// --- web sockets ---------------------------------------------------------------------------------

namespace {

// Reads the value as a comma-separated list and compares whole items after lower-casing, so the
// token must be passed in lower case. "keep-alive, Upgrade" holds "upgrade", while "upgrade-x"
// does not. A missing header gives false.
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

// Handlers and delegate calls run on the session's delegate queue, not on the worker thread, where
// a slow one would hold up every transfer. A task that no longer has a session drops the job.
void runOnQueue(const std::shared_ptr<URLSessionTask>& task, std::function<void()> job) {
  if (auto session = task->session()) {
    session->delegateQueue()->async(std::move(job));
  }
}

}  // namespace

// Entered from completed() once the connect-only transfer has its connection. It only builds the
// opening request and puts it in the out queue; run() calls serviceWebSocket later in the same
// pass, and that sends it.
void TransferWorker::webSocketConnected(Transfer& t) {
  auto& w = *t.ws;
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd);
  if (fd == CURL_SOCKET_BAD) {
    // finish() erases the transfer, so neither t nor w may be touched afterwards.
    finish(t, urlError(NSURLErrorCannotConnectToHost, t.task->originalRequest().url));
    return;
  }
  w.fd = fd;
  // Leaving Connecting is what makes run() service this socket, poll its descriptor and apply the
  // idle time-out to the handshake.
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
    // A URL without a query makes this call fail, so no lone "?" is added.
    if (curl_url_get(url, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      target += std::string("?") + part;
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  // begin() took the brackets off an IPv6 host, but the Host header needs them: ::1 goes out as
  // [::1].
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  // begin() has already turned ws and wss into http and https, hence the names compared here. Port
  // 443 on https is left out of Host, while 8443 is written as ":8443".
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
    // The handshake's own headers are written above and must not appear twice. A line break in a
    // name or value, or a colon in a name, would change how the server splits the header lines, so
    // such fields are left out too.
    if (lower == "host" || lower == "upgrade" || lower == "connection" ||
        lower.rfind("sec-websocket-key", 0) == 0 || lower == "sec-websocket-version" ||
        value.find_first_of("\r\n") != std::string::npos ||
        name.find_first_of("\r\n:") != std::string::npos) {
      continue;
    }
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  // Frames given before the socket opens wait in queued, not here, so the request is the first
  // thing on the wire. It has no handler, as no caller waits for it.
  w.out.push_front({foundation::Data(text.begin(), text.end()), 0, nullptr});
  t.lastActivity = Clock::now();
}

// Sends what the socket takes, then reads what has arrived, without blocking. False means finish()
// has run and the transfer is gone, so the caller must not use t again.
bool TransferWorker::serviceWebSocket(Transfer& t) {
  auto& w = *t.ws;
  const std::string& url = t.task->originalRequest().url;
  while (!w.out.empty()) {
    auto& o = w.out.front();
    size_t n = 0;
    CURLcode rc = o.bytes.size() > o.sent
                      ? curl_easy_send(t.easy, o.bytes.data() + o.sent, o.bytes.size() - o.sent, &n)
                      : CURLE_OK;
    // The socket is full. The entry stays at the front with its count: if 4096 of 10000 bytes went
    // out, the next try starts at offset 4096. run() polls for writability as long as out is not
    // empty.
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
      // Success means the last byte was handed to the connection, not that the peer has read it.
      // The handler is copied because pop_front destroys the entry.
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
  // One call starts no further read once 262144 bytes (16 times 16384) are in, so a busy socket
  // cannot keep the worker from its other transfers.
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
    // The phase is looked at again for each read, since takeHandshake may open the socket within
    // this loop and later bytes are then frames.
    if (w.phase == WebSocketState::Phase::Handshake) {
      w.handshake.append(reinterpret_cast<const char*>(buffer), n);
      if (!takeHandshake(t)) {
        return false;
      }
    } else if (!takeFrames(t, buffer, n)) {
      return false;
    }
  }
  // Checked again because the server's close frame may just have been read. If our reply to it is
  // still in out, the socket lives on until a later pass has sent it.
  if (w.closeSent && w.closeReceived && w.out.empty()) {
    finish(t, std::nullopt);
    return false;
  }
  return true;
}

// Gathers bytes until the blank line that ends the head, then checks the answer and opens the
// socket. True means carry on, either still incomplete or now open; false means the transfer has
// been finished.
bool TransferWorker::takeHandshake(Transfer& t) {
  auto& w = *t.ws;
  const std::string& url = t.task->originalRequest().url;
  size_t end = w.handshake.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Bounds a head that never ends: past 64 KiB without a blank line, the answer counts as bad.
    if (w.handshake.size() > 65536) {
      finish(t, urlError(NSURLErrorBadServerResponse, url));
      return false;
    }
    return true;
  }
  std::string head = w.handshake.substr(0, end);
  // The server may send its first frames right behind the head, in the same read. They are kept
  // here and decoded once the socket is open.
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
  // The cut above removed the final line end, so the last header line is the one with no "\r\n"
  // after it. A head of only a status line skips the loop.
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
  // Recorded before the checks, so that a refused upgrade, say a 403, still leaves its response on
  // the task.
  t.response = response;
  {
    std::lock_guard<std::mutex> lock(t.task->mutex_);
    t.task->response_ = response;
  }
  auto accept = response.allHeaderFields.value("Sec-WebSocket-Accept");
  // The accept value must be the one derived from our key, which ties the answer to this very
  // request. An answer that names an extension is refused as well.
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
  // The job holds the session and task, not t, which may be gone when it runs. It is enqueued
  // before the frames in rest are taken, so ahead of any message handler.
  session->delegateQueue()->async([session, task, protocol] {
    if (auto delegate = session->delegate()) {
      delegate->didOpenWithProtocol(session, task, protocol);
    }
  });
  // Early frames move over in the order given. From here on webSocketSend appends to out directly,
  // so they stay ahead of later ones.
  for (auto& o : w.queued) {
    w.out.push_back(std::move(o));
  }
  w.queued.clear();
  if (!rest.empty()) {
    return takeFrames(t, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  }
  return true;
}

// One read may hold part of a frame or several frames; the decoder keeps its state between calls.
// Its verdict is looked at only after the loop, so events decoded before a fault are still
// handled.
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
        // Each message answers one receive call, the oldest first. Receivers and inbox are never
        // both filled: a message is stored only when nobody waits, and webSocketReceive empties
        // the inbox before it waits.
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
        // A pong carries the ping's payload back. After our close frame no further frame may be
        // sent.
        if (!w.closeSent) {
          w.out.push_back({websocket::encodeFrame(websocket::kPong, event.payload), 0, nullptr});
        }
        break;
      case websocket::Event::Kind::Pong:
        // Pongs are matched by order, not payload, as our pings carry none. One that arrives with
        // no handler waiting is ignored.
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
        // The server closes first: its code is echoed without a reason. If our close frame went
        // before, this one is the answer to it and nothing more is sent.
        if (!w.closeSent) {
          w.closeSent = true;
          w.out.push_back(
              {websocket::encodeFrame(websocket::kClose,
                                      websocket::closePayload(event.closeCode, foundation::Data())),
               0, nullptr});
        }
        w.phase = WebSocketState::Phase::Closing;
        // The shorter of the idle time-out and ten seconds: 60 s gives 10 s, 5 s gives 5 s. After
        // that run() ends the socket without an error.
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

// The work is posted, so the transfer's state is touched on the worker thread alone. The handler
// hears success from serviceWebSocket, or the error from finish() if the socket ends first.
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
    // Closing cannot reach the else branch, because closeSent is set whenever that phase is
    // entered; only a socket not yet open queues here.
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
    // The inbox comes before the check for closing, so messages received before the close can
    // still be fetched.
    if (t && t->ws && !t->ws->inbox.empty()) {
      auto message = std::move(t->ws->inbox.front());
      t->ws->inbox.pop_front();
      runOnQueue(task, [done, message = std::move(message)] { done(message, std::nullopt); });
      return;
    }
    // finish() moved unread messages to the task's leftovers, which outlive the transfer and are
    // guarded by the task's mutex.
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
    // The frame carries no handler, because the caller waits for the pong and not for the sending.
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
    // Before the socket is open there is no closing handshake to make, so the task ends as
    // cancelled. During Closing a second call changes nothing, and the first code stands.
    if (w.phase != WebSocketState::Phase::Open) {
      if (w.phase != WebSocketState::Phase::Closing) {
        finish(*t, urlError(NSURLErrorCancelled, task->originalRequest().url));
      }
      return;
    }
    w.closeSent = true;
    w.phase = WebSocketState::Phase::Closing;
    w.closeDeadline = Clock::now() + std::min<Clock::duration>(t->idle, std::chrono::seconds(10));
    // Queued behind the frames already in out, so earlier sends still reach the wire before the
    // close.
    w.out.push_back(
        {websocket::encodeFrame(websocket::kClose, websocket::closePayload(code, reason)), 0,
         nullptr});
  });
}

}  // namespace platform::net
