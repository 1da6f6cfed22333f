#include "platform/xpc/XPCListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/log/Log.h"
#include "platform/sys/Paths.h"
#include "platform/xpc/LayerThreads.h"
#include "platform/xpc/Limits.h"
#include "platform/xpc/Socket.h"
#include "platform/xpc/XPCMessage.h"

namespace platform::xpc {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::FileDescriptor;

namespace {

const platform::log::Log& listenerLog() {
  static const platform::log::Log& log = platform::log::Log::create("com.orvane.platform", "xpc");
  return log;
}

bool validServiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool fail(Error* error, int code, const std::string& text) {
  listenerLog().error("XPC listener: %{public}@", text);
  if (error) *error = Error::posix(code, {{platform::foundation::NSLocalizedDescriptionKey, text}});
  return false;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The peer user's place among its accepted connections; nullptr (logged) when it has the most.
std::shared_ptr<void> userSlot(const platform::codesign::AuditToken& peer) {
  auto slot = detail::takeConnectionSlot(peer.uid);
  if (!slot) {
    listenerLog().error(
        "XPC listener: refused a connection of pid %d: uid %d has %lu connections already.",
        static_cast<int>(peer.pid), static_cast<int>(peer.uid),
        static_cast<unsigned long>(XPCConnection::connectionsPerUserLimit()));
  }
  return slot;
}

}  // namespace

std::string XPCListener::socketPathForService(const std::string& name) {
  return platform::sys::runtimeDirectory() + "/" + name;
}

std::shared_ptr<XPCListener> XPCListener::initWithMachServiceName(const std::string& name) {
  return std::make_shared<XPCListener>(Key{}, name, true);
}

std::shared_ptr<XPCListener> XPCListener::anonymousListener() {
  auto listener = std::make_shared<XPCListener>(Key{}, std::string(), false);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
    listener->socket_.reset(sv[0]);
    listener->far_.reset(sv[1]);
  } else {
    listenerLog().error("Cannot make an anonymous listener: %{public}@",
                        std::string(std::strerror(errno)));
    listener->state_ = State::Invalid;
  }
  return listener;
}

XPCListener::XPCListener(Key, std::string serviceName, bool named)
    : serviceName_(std::move(serviceName)), named_(named) {}

XPCListener::~XPCListener() = default;

void XPCListener::setDelegate(const std::shared_ptr<XPCListenerDelegate>& delegate) {
  std::lock_guard lock(m_);
  delegate_ = delegate;
}

std::shared_ptr<XPCListenerDelegate> XPCListener::delegate() const {
  std::lock_guard lock(m_);
  return delegate_.lock();
}

std::shared_ptr<XPCListenerEndpoint> XPCListener::endpoint() const {
  std::lock_guard lock(m_);
  if (named_ || state_ == State::Invalid || !far_) return nullptr;
  int fd = ::fcntl(far_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<XPCListenerEndpoint>(FileDescriptor(fd));
}

bool XPCListener::resume(Error* error) {
  std::lock_guard lock(m_);
  if (state_ == State::Active) return true;
  if (state_ == State::Invalid) return fail(error, EINVAL, "the listener was invalidated");
  if (named_) {
    if (!validServiceName(serviceName_))
      return fail(error, EINVAL, "invalid service name '" + serviceName_ + "'");
    std::string path;
    try {
      path = socketPathForService(serviceName_);
    } catch (const std::exception& e) {
      return fail(error, EACCES, std::string("no runtime directory: ") + e.what());
    }
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return fail(error, ENAMETOOLONG, "socket path too long: " + path);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return fail(error, errno, "socket: " + std::string(std::strerror(errno)));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
      if (errno != EADDRINUSE)
        return fail(error, errno, "bind " + path + ": " + std::strerror(errno));
      // A socket is there: live server, or left behind by one that died.
      FileDescriptor probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
          errno != ECONNREFUSED)
        return fail(error, EADDRINUSE, "another process serves '" + serviceName_ + "'");
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0)
        return fail(error, EADDRINUSE, "cannot replace " + path);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
        return fail(error, errno, "bind " + path + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), 0666);
    if (::listen(fd.get(), SOMAXCONN) < 0) {
      ::unlink(path.c_str());
      return fail(error, errno, "listen: " + std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      boundDevice_ = st.st_dev;
      boundInode_ = st.st_ino;
    }
    boundPath_ = path;
    socket_ = std::move(fd);
  }
  wake_ = detail::makeWakeDescriptor();
  std::weak_ptr<XPCListener> weak = weak_from_this();
  const bool started =
      detail::startLayerThread([self = shared_from_this(), socket = socket_.get(),
                                wake = wake_.get()] { self->acceptLoop(socket, wake); },
                               [weak] {
                                 if (auto l = weak.lock()) l->wakeForExit();
                               });
  if (!started) {
    state_ = State::Invalid;
    socket_.reset();
    far_.reset();
    wake_.reset();
    if (!boundPath_.empty()) ::unlink(boundPath_.c_str());
    return fail(error, ECANCELED, "the process is exiting");
  }
  state_ = State::Active;
  return true;
}

void XPCListener::wakeForExit() {
  std::lock_guard lock(m_);
  if (wake_) detail::signalWake(wake_.get());
}

void XPCListener::invalidate() {
  std::lock_guard lock(m_);
  if (state_ == State::Invalid) return;
  bool running = state_ == State::Active;
  state_ = State::Invalid;
  far_.reset();
  if (running) {
    // The accept thread closes the socket when it sees the wake.
    detail::signalWake(wake_.get());
  } else {
    socket_.reset();
  }
}

void XPCListener::acceptLoop(int socket, int wake) {
  const bool named = named_;
  detail::PacketBuffer packet;
  for (;;) {
    if (!detail::waitReadable(socket, wake) || detail::layerExiting()) break;
    if (named) {
      int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      FileDescriptor connection(fd);
      auto token = platform::codesign::AuditToken::forSocketPeer(fd);
      if (!token) continue;  // the client is gone already
      auto slot = userSlot(*token);
      if (!slot) continue;
      offer(XPCConnection::accepted(std::move(connection), *token, std::move(slot)));
      continue;
    }
    std::vector<FileDescriptor> descriptors;
    std::string why;
    auto result = detail::receivePacket(socket, packet, descriptors, nullptr, &why);
    if (result == detail::ReceiveResult::WouldBlock) continue;
    if (result == detail::ReceiveResult::Closed) break;
    if (descriptors.size() != 1 || !detail::isSeqPacketSocket(descriptors[0].get())) {
      listenerLog().error("XPC listener: ignored a connection request without a socket.");
      continue;
    }
    FileDescriptor connection = std::move(descriptors[0]);
    Message hello;
    hello.kind = Message::Kind::Hello;
    auto bytes = encodeMessage(hello);
    if (!bytes || !detail::sendMessage(connection.get(), *bytes, {}, &why))
      continue;  // the client is gone already
    auto token = platform::codesign::AuditToken::forSocketPeer(connection.get());
    if (!token) continue;
    auto slot = userSlot(*token);
    if (!slot) continue;
    offer(XPCConnection::accepted(std::move(connection), *token, std::move(slot)));
  }
  std::lock_guard lock(m_);
  socket_.reset();
  wake_.reset();
  if (!boundPath_.empty()) {
    // Remove the socket only while it is still ours.
    struct stat st {};
    if (::lstat(boundPath_.c_str(), &st) == 0 && st.st_dev == boundDevice_ &&
        st.st_ino == boundInode_)
      ::unlink(boundPath_.c_str());
  }
}

void XPCListener::offer(std::shared_ptr<XPCConnection> connection) {
  {
    std::lock_guard lock(m_);
    if (waitingOffers_.size() < kMaximumWaitingOffers) {
      waitingOffers_.push_back(std::move(connection));
      if (offerThreads_ >= kMaximumConcurrentOffers) return;
      ++offerThreads_;
    }
  }
  if (connection) {
    listenerLog().error(
        "XPC listener %{public}@: too many connections wait for their check; "
        "refused the connection of pid %d.",
        serviceName_, static_cast<int>(connection->processIdentifier()));
    connection->invalidate();
    return;
  }
  bool started = false;
  try {
    started = detail::startLayerThread([self = shared_from_this()] { self->offerLoop(); }, [] {});
  } catch (const std::exception& e) {
    listenerLog().fault("XPC listener: no thread for peer checks: %{public}@", e);
  }
  if (!started) {
    // Exiting, or no thread: nothing will ask the delegate, so what waits is closed.
    std::deque<std::shared_ptr<XPCConnection>> refused;
    {
      std::lock_guard lock(m_);
      --offerThreads_;
      if (offerThreads_ == 0) refused.swap(waitingOffers_);
    }
    for (auto& c : refused) c->invalidate();
  }
}

void XPCListener::offerLoop() {
  for (;;) {
    std::shared_ptr<XPCConnection> next;
    {
      std::lock_guard lock(m_);
      if (waitingOffers_.empty()) {
        --offerThreads_;
        return;
      }
      next = std::move(waitingOffers_.front());
      waitingOffers_.pop_front();
    }
    ask(next);
  }
}

void XPCListener::ask(const std::shared_ptr<XPCConnection>& connection) {
  // Once the process is exiting, the delegate is not asked any more.
  auto delegate = detail::layerExiting() ? nullptr : this->delegate();
  bool accept = false;
  if (delegate) {
    try {
      accept = delegate->shouldAcceptNewConnection(shared_from_this(), connection);
    } catch (const std::exception& e) {
      listenerLog().fault("XPC listener delegate threw: %{public}@", e);
    }
  }
  if (!accept) connection->invalidate();
}

}  // namespace platform::xpc
