/*
 * Accepts connections on one thread and serves each on a worker thread of its own. A worker reads
 * a request head, records its line, may demand credentials, then connects upstream and copies
 * bytes until one side closes. It reads another request from the same connection only after a
 * challenge to a client that sent no credential. The mutex guards the request list, the open
 * sockets, the workers and the count of refusals left. Destruction shuts the open sockets down to
 * wake blocked threads, then joins them.
 */
#include "standins/http/ConnectProxy.h"

#include "platform/sys/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace standins::http {

namespace {

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return; otherwise SIGPIPE could end the whole test process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// Reads up to the end of the head; `rest` gets bytes read past it.
std::optional<std::string> readHead(int fd, std::string& rest) {
  std::string buffer;
  char chunk[4096];
  // Gives up once 64 KiB or more are buffered, so a head that never ends cannot grow the buffer
  // without limit.
  while (buffer.size() < 64 * 1024) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buffer.substr(end + 4);
      return buffer.substr(0, end + 4);
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// The first search ends at the CRLF of the request line, so that line is never taken for a header.
// Names match in any letter case, the first match wins, and a missing header gives an empty
// string.
std::string headerValue(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t colon = head.find(':', pos);
    size_t eol = head.find("\r\n", pos);
    if (colon == std::string::npos || eol == std::string::npos || colon > eol) {
      continue;
    }
    std::string key = head.substr(pos, colon - pos);
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      size_t start = head.find_first_not_of(' ', colon + 1);
      return head.substr(start, eol - start);
    }
  }
  return {};
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // Waits without a time limit. The destructor ends it by shutting the sockets down, which makes
  // recv() return 0 or an error.
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // The index 1 - i is the other side: what arrives on 0 goes to 1, and the reverse.
        if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) {
          return;
        }
      }
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(Options options) : options_(std::move(options)) {
  refusalsLeft_ = options_.refuseWithCredential;
  listener_ = platform::sys::listenOnLoopback(0, &port_);
  if (listener_ < 0) throw std::runtime_error("the test proxy cannot listen");
  // Started last, in the body, because the thread uses members declared after acceptor_, and a
  // throw above must not leave a running thread behind.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // Set before any socket is shut down, so that threads woken by the shutdown see it and leave.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no new worker can appear, so the swap below gets them all.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // The workers are joined outside the lock, since each needs the mutex in track() before it can
    // end.
    workers.swap(workers_);
  }
  for (auto& t : workers) {
    t.join();
  }
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// A socket must be taken off the list before it is closed. Its number may be reused at once, and
// the destructor would then shut down a stranger's socket.
void ConnectProxy::track(int fd, bool add) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (add) {
    open_.push_back(fd);
  } else {
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) {
        return;
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock, as the destructor may have begun while accept4() was
    // returning.
    if (stopping_) {
      ::close(client);
      return;
    }
    // Listed before its worker starts. The worker's own track() call waits for the mutex, so the
    // removal cannot come before the entry.
    open_.push_back(client);
    workers_.emplace_back([this, client] {
      serve(client);
      track(client, false);
      ::close(client);
    });
  }
}

void ConnectProxy::serve(int client) {
  std::string rest;
  while (auto head = readHead(client, rest)) {
    std::string line = head->substr(0, head->find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(line);
    }
    if (options_.drop) {
      return;
    }
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    if (options_.scheme) {
      bool proven = checkAuthorization(*options_.scheme, headerValue(*head, "Proxy-Authorization"),
                                       options_.credential, options_.realm, nonce_, method);
      bool refuse = !proven;
      if (proven) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Workers share this count, hence the lock. With refuseWithCredential at 1, the first
        // right credential gets 407 and a closed connection, and the next one passes.
        if (refusalsLeft_ > 0) {
          --refusalsLeft_;
          refuse = true;
        }
      }
      if (refuse) {
        ++challenges_;
        std::string body = "proxy authentication required";
        if (!sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                                 challengeHeader(*options_.scheme, options_.realm, nonce_) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                 body)) {
          return;
        }
        if (!headerValue(*head, "Proxy-Authorization").empty()) {
          return;  // a refused credential ends the connection
        }
        continue;  // the client may answer the challenge on the same connection
      }
    }
    std::string host;
    int port = 80;
    std::string forwardedHead;
    if (method == "CONNECT") {
      size_t colon = target.rfind(':');
      host = target.substr(0, colon);
      port = std::atoi(target.substr(colon + 1).c_str());
    } else {
      // http://host[:port]/path -> /path, with the connection closed after the answer.
      if (target.rfind("http://", 0) != 0) {
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      std::string rest0 = target.substr(7);
      size_t slash = rest0.find('/');
      std::string authority = rest0.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : rest0.substr(slash);
      size_t colon = authority.rfind(':');
      host = authority.substr(0, colon);
      if (colon != std::string::npos) {
        port = std::atoi(authority.substr(colon + 1).c_str());
      }
      forwardedHead = method + " " + path + line.substr(line.rfind(' ')) + "\r\n";
      size_t pos = line.size() + 2;
      // The head ends with an empty line, so stopping two bytes early leaves that line out. It is
      // written again after the proxy's own Connection header.
      while (pos < head->size() - 2) {
        size_t eol = head->find("\r\n", pos);
        std::string header = head->substr(pos, eol - pos);
        std::string lower = header;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Headers meant for the proxy stay here, the credential among them, and the client's
        // Connection header gives way to "close".
        if (lower.rfind("proxy-", 0) != 0 && lower.rfind("connection:", 0) != 0) {
          forwardedHead += header + "\r\n";
        }
        pos = eol + 2;
      }
      forwardedHead += "Connection: close\r\n\r\n";
    }
    int upstream = platform::sys::connectToHost(host, port);
    if (upstream < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    track(upstream, true);
    bool ok = true;
    if (method == "CONNECT") {
      ++tunnels_;
      ok = sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      ok = sendAll(upstream, forwardedHead);
    }
    if (ok && !rest.empty()) {
      // Bytes that came in the same read as the head, such as the start of a body, would be lost
      // to the upstream if not sent before the relay starts.
      ok = sendAll(upstream, rest);
    }
    // If the destructor went through the list before upstream was added, stopping_ is already set
    // and the relay is skipped.
    if (ok && !stopping_) {
      relay(client, upstream);
    }
    track(upstream, false);
    ::close(upstream);
    return;
  }
}

}  // namespace standins::http
