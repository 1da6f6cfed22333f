/*
 * Accepts connections on a SOCK_SEQPACKET socket, named or anonymous, and lets a delegate accept
 * or refuse each one. resume obtains the socket and starts the thread of acceptLoop, which greets
 * a client, identifies it, takes its user's slot and calls offer. offer queues the connection
 * under its uid and, when needed, starts an offerLoop thread that hands queued connections to the
 * delegate through ask. m_ guards the state, the descriptors and the queues, and is not held while
 * the delegate runs. invalidate only signals a running accept thread; that thread closes the
 * socket and removes the file.
 */
#include "platform/xpc/XPCListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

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

// The name becomes the last component of the socket path, so a '/' or ".." would lead out of the
// folder, and a NUL would cut the C string short. "a/b" is refused, "a..b" passes.
bool validServiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Returns false in every case, so callers can write `return fail(...)`; the reason is logged even
// when the caller passed no Error.
bool fail(Error* error, int code, const std::string& text) {
  listenerLog().error("XPC listener: %{public}@", text);
  if (error) *error = Error::posix(code, {{platform::foundation::NSLocalizedDescriptionKey, text}});
  return false;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path as long as the array is refused too:
  // with the 108 bytes of Linux, 107 characters fit.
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

// The socket of `name` that the job supervisor bound and handed over when it started this
// process on demand: named in the environment variable kInheritedSocketsVariable as
// "<service>=<descriptor>" entries separated by ",". The entry is taken out of the variable on
// adoption (so a program this process starts does not inherit the claim); the descriptor must
// be a listening SOCK_SEQPACKET socket bound at the service's own path, else it is ignored.
FileDescriptor adoptInheritedSocket(const std::string& name, const std::string& path) {
  // Makes the read and rewrite of the variable one step for listeners that resume at the same
  // time. The mutex is never destroyed, so it can still be locked during static destruction.
  static std::mutex& m = *new std::mutex();
  std::lock_guard lock(m);
  const char* value = ::getenv(XPCListener::kInheritedSocketsVariable);
  if (!value) return {};
  std::string rest;
  int fd = -1;
  std::string list = value;
  std::size_t start = 0;
  // For "a=5,b=6" and the name "b", the first pass puts "a=5" in rest, the second sets fd to 6,
  // and start becomes 8, past the size of 7. A trailing comma gives an empty entry, which is
  // dropped.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    // The last '=' separates the descriptor, so a service name may contain one: "a=b=7" is
    // descriptor 7 of "a=b".
    std::size_t eq = entry.rfind('=');
    bool mine = false;
    if (fd < 0 && eq != std::string::npos && entry.substr(0, eq) == name) {
      try {
        std::size_t used = 0;
        int n = std::stoi(entry.substr(eq + 1), &used);
        // The number must fill the whole rest of the entry, so "7x" fails, and 0 to 2 are left to
        // the standard streams. Text that stoi cannot convert throws; such an entry stays in the
        // variable.
        if (used == entry.size() - eq - 1 && n > STDERR_FILENO) {
          fd = n;
          mine = true;
        }
      } catch (const std::exception&) {
      }
    }
    if (!mine && !entry.empty()) rest += (rest.empty() ? "" : ",") + entry;
    start = end + 1;
  }
  if (fd < 0) return {};
  // The entry goes before the descriptor is checked, so one that fails the checks below is not
  // tried again by a later resume.
  if (rest.empty())
    ::unsetenv(XPCListener::kInheritedSocketsVariable);
  else
    ::setenv(XPCListener::kInheritedSocketsVariable, rest.c_str(), 1);
  int listening = 0;
  socklen_t length = sizeof(listening);
  sockaddr_un bound{};
  socklen_t boundLength = sizeof(bound);
  // F_GETFD comes first to catch a number that is not open. strnlen bounds the read because
  // sun_path need not end in a NUL. On a mismatch the descriptor is not closed: ownership begins
  // only at the return below.
  if (::fcntl(fd, F_GETFD) < 0 || !detail::isSeqPacketSocket(fd) ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      bound.sun_family != AF_UNIX ||
      std::string(bound.sun_path, ::strnlen(bound.sun_path, sizeof(bound.sun_path))) != path) {
    listenerLog().error(
        "XPC listener: descriptor %d handed over for '%{public}@' is not its socket; "
        "binding anew.",
        fd, name);
    return {};
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return FileDescriptor(fd);
}

// The first message of every accepted connection. The client reads the kernel-attached
// credentials (SO_PASSCRED on its side) of this packet as the peer's identity.
bool sendHello(int fd) {
  Message hello;
  hello.kind = Message::Kind::Hello;
  auto bytes = encodeMessage(hello);
  std::string why;
  return bytes && detail::sendMessage(fd, *bytes, {}, &why);
}

}  // namespace

// Joins the name unchecked; resume runs validServiceName before it uses the result for binding.
std::string XPCListener::socketPathForService(const std::string& name) {
  // Only named: a client that connects makes no folders; the listener that binds makes them.
  return platform::sys::path("/var/run/orvane") + "/" + name;
}

// The object must be owned by a shared_ptr, since resume calls shared_from_this, which throws
// otherwise. The name is not checked until resume.
std::shared_ptr<XPCListener> XPCListener::initWithMachServiceName(const std::string& name) {
  return std::make_shared<XPCListener>(Key{}, name, true);
}

// Keeps both ends: acceptLoop reads socket_, endpoint duplicates far_. Because far_ stays open
// here, the loss of all endpoints does not by itself end the stream. When the pair cannot be made,
// the caller still gets a listener, but an Invalid one, whose resume fails and whose endpoint is
// nullptr.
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

// Needs no shutdown of its own: the accept thread holds a strong reference while it runs. So
// dropping the last outside reference does not stop a resumed listener; invalidate does.
XPCListener::~XPCListener() = default;

void XPCListener::setDelegate(const std::shared_ptr<XPCListenerDelegate>& delegate) {
  std::lock_guard lock(m_);
  delegate_ = delegate;
}

// The strong reference keeps the delegate alive during the call in ask; nullptr means it was never
// set or is gone.
std::shared_ptr<XPCListenerDelegate> XPCListener::delegate() const {
  std::lock_guard lock(m_);
  return delegate_.lock();
}

// Works before resume as well: requests sent by then wait in the socket until acceptLoop reads
// them. Each endpoint owns its own duplicate, so closing one leaves the others open.
std::shared_ptr<XPCListenerEndpoint> XPCListener::endpoint() const {
  std::lock_guard lock(m_);
  if (named_ || state_ == State::Invalid || !far_) return nullptr;
  int fd = ::fcntl(far_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<XPCListenerEndpoint>(FileDescriptor(fd));
}

// Holds m_ throughout, so two calls at once start one accept thread. A failure over the name, path
// or bind leaves the state Created and resume may be called again; a failure to start the thread
// is final.
bool XPCListener::resume(Error* error) {
  std::lock_guard lock(m_);
  if (state_ == State::Active) return true;
  if (state_ == State::Invalid) return fail(error, EINVAL, "the listener was invalidated");
  if (named_) {
    if (!validServiceName(serviceName_))
      return fail(error, EINVAL, "invalid service name '" + serviceName_ + "'");
    std::string path;
    try {
      platform::sys::runtimeDirectory();
      path = socketPathForService(serviceName_);
    } catch (const std::exception& e) {
      return fail(error, EACCES, std::string("no runtime directory: ") + e.what());
    }
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return fail(error, ENAMETOOLONG, "socket path too long: " + path);
    // A socket handed over by the job supervisor is used as it is; its path stays the
    // supervisor's, so it is not removed when this listener ends.
    if (FileDescriptor adopted = adoptInheritedSocket(serviceName_, path)) {
      // boundPath_ stays empty here, and that is what makes the cleanup skip the unlink.
      socket_ = std::move(adopted);
    } else if (!bindNamedLocked(path, addr, error)) {
      return false;
    }
  }
  wake_ = detail::makeWakeDescriptor();
  std::weak_ptr<XPCListener> weak = weak_from_this();
  // The thread gets the descriptor numbers by value and reads them without m_. They stay valid
  // because, once it runs, only the end of acceptLoop resets socket_ and wake_. The exit hook
  // holds a weak reference, so it does not prolong the listener's life.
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

// Binds first and looks for a stale file only on EADDRINUSE. After a crash the probe's connect
// gives ECONNREFUSED, the old file is unlinked and the second bind succeeds; any other outcome of
// the probe counts as a live server. socket_ and boundPath_ are set last, so a failure leaves them
// as they were. The caller holds m_.
bool XPCListener::bindNamedLocked(const std::string& path, const sockaddr_un& addr, Error* error) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fail(error, errno, "socket: " + std::string(std::strerror(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
    if (errno != EADDRINUSE)
      return fail(error, errno, "bind " + path + ": " + std::strerror(errno));
    // A socket is there: live server, or left behind by one that died.
    FileDescriptor probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ||
        errno != ECONNREFUSED)
      return fail(error, EADDRINUSE, "another process serves '" + serviceName_ + "'");
    struct stat st {};
    // lstat does not follow a symbolic link, so a link or an ordinary file at the path is
    // reported, not deleted.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0)
      return fail(error, EADDRINUSE, "cannot replace " + path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0)
      return fail(error, errno, "bind " + path + ": " + std::strerror(errno));
  }
  ::chmod(path.c_str(), 0666);
  // Clients cannot connect before this call, so the mode set above is in place for the first of
  // them.
  if (::listen(fd.get(), SOMAXCONN) < 0) {
    ::unlink(path.c_str());
    return fail(error, errno, "listen: " + std::string(std::strerror(errno)));
  }
  // Device and inode identify this very file, so that acceptLoop can recognise it when it cleans
  // up.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    boundDevice_ = st.st_dev;
    boundInode_ = st.st_ino;
  }
  boundPath_ = path;
  socket_ = std::move(fd);
  return true;
}

// Run by the exit hook. acceptLoop may have reset wake_ already, hence the check under m_.
void XPCListener::wakeForExit() {
  std::lock_guard lock(m_);
  if (wake_) detail::signalWake(wake_.get());
}

// Does not wait for the accept thread, so the socket may still be open on return. Connections
// already queued are left to the offer threads.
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
    // Never resumed, so no accept thread exists that would close it.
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
      // The client learns who accepted from this hello's credentials: the socket's own
      // credentials name whoever called listen(), which for a service started on demand is
      // the job supervisor, not this process.
      if (!sendHello(connection.get())) continue;  // the client is gone already
      auto token = platform::codesign::AuditToken::forSocketPeer(fd);
      if (!token) continue;  // the client is gone already
      // On refusal the connection is closed at the end of this pass, so the client sees a hello
      // and then the end of the stream.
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
    // A request is one packet with exactly one descriptor, the client's end of a new pair; its
    // bytes are not looked at. Descriptors of a rejected request close with the vector.
    if (descriptors.size() != 1 || !detail::isSeqPacketSocket(descriptors[0].get())) {
      listenerLog().error("XPC listener: ignored a connection request without a socket.");
      continue;
    }
    FileDescriptor connection = std::move(descriptors[0]);
    if (!sendHello(connection.get())) continue;  // the client is gone already
    // Asks the received socket, not the rendezvous, whose two ends were both made by this process.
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

// Queues the connection, or refuses it when 256 wait in all or 64 of this user: with 64 waiting,
// the test 64 < 64 fails. push_back moves the pointer away, so a connection that is still set
// after the locked block was not queued.
void XPCListener::offer(std::shared_ptr<XPCConnection> connection) {
  const uid_t user = connection->effectiveUserIdentifier();
  std::size_t waitingOfUser = 0;
  {
    std::lock_guard lock(m_);
    auto& queue = waitingOffers_[user];
    waitingOfUser = queue.size();
    if (waitingOfferCount_ < kMaximumWaitingOffers &&
        waitingOfUser < kMaximumWaitingOffersPerUser) {
      queue.push_back(std::move(connection));
      ++waitingOfferCount_;
      // No thread is added when nothing could run. If a user has two checks running and a third
      // connection arrives, the thread that ends one of those checks takes it.
      if (offerThreads_ >= kMaximumConcurrentOffers || !anyOfferRunnableLocked()) return;
      ++offerThreads_;
    } else if (queue.empty()) {
      // operator[] made this queue just now; erasing it keeps empty queues out of the map.
      waitingOffers_.erase(user);
    }
  }
  if (connection) {
    listenerLog().error(
        "XPC listener %{public}@: too many connections wait for their check (%lu of uid %d); "
        "refused the connection of pid %d.",
        serviceName_, static_cast<unsigned long>(waitingOfUser), static_cast<int>(user),
        static_cast<int>(connection->processIdentifier()));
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
    std::vector<std::shared_ptr<XPCConnection>> refused;
    {
      std::lock_guard lock(m_);
      --offerThreads_;
      // Other offer threads, if there are some, will still take what waits. Only when none is left
      // is everything closed, and that happens after m_ is released.
      if (offerThreads_ == 0) {
        for (auto& [uid, queue] : waitingOffers_)
          for (auto& c : queue) refused.push_back(std::move(c));
        waitingOffers_.clear();
        waitingOfferCount_ = 0;
      }
    }
    for (auto& c : refused) c->invalidate();
  }
}

// Must use the same condition as takeNextOfferLocked, or threads would start for nothing or
// connections would wait with no thread.
bool XPCListener::anyOfferRunnableLocked() const {
  for (const auto& [user, queue] : waitingOffers_) {
    auto checking = offersInCheck_.find(user);
    if (!queue.empty() &&
        (checking == offersInCheck_.end() || checking->second < kMaximumOffersPerUser))
      return true;
  }
  return false;
}

std::shared_ptr<XPCConnection> XPCListener::takeNextOfferLocked(uid_t* user) {
  if (waitingOffers_.empty()) return nullptr;
  // The users in turn: the first one after the last served (by uid, wrapping around) who has a
  // connection waiting and is below the bound of checks at once.
  auto runnable = [this](const auto& entry) {
    auto checking = offersInCheck_.find(entry.first);
    return !entry.second.empty() &&
           (checking == offersInCheck_.end() || checking->second < kMaximumOffersPerUser);
  };
  // With 501, 502 and 503 waiting and 502 served last, the search starts at 503; after 503 it
  // finds the end and wraps to 501. The second search covers the last served user too, so a lone
  // user is served again.
  auto it =
      std::find_if(waitingOffers_.upper_bound(lastServedUser_), waitingOffers_.end(), runnable);
  if (it == waitingOffers_.end())
    it = std::find_if(waitingOffers_.begin(), waitingOffers_.end(), runnable);
  if (it == waitingOffers_.end()) return nullptr;
  *user = it->first;
  lastServedUser_ = it->first;
  auto next = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) waitingOffers_.erase(it);
  --waitingOfferCount_;
  // Counted under the same lock as the removal, so two threads cannot both take a user's last free
  // check.
  ++offersInCheck_[*user];
  return next;
}

// A thread stays while it finds work. It lowers offerThreads_ under the lock in which it found
// none, so offer never relies on a thread that is about to leave.
void XPCListener::offerLoop() {
  for (;;) {
    std::shared_ptr<XPCConnection> next;
    uid_t user = 0;
    {
      std::lock_guard lock(m_);
      next = takeNextOfferLocked(&user);
      if (!next) {
        --offerThreads_;
        return;
      }
    }
    ask(next);
    // Dropped before locking, so that if this is the last reference the connection is destroyed
    // without m_ held.
    next.reset();
    std::lock_guard lock(m_);
    auto checking = offersInCheck_.find(user);
    if (checking != offersInCheck_.end() && --checking->second == 0) offersInCheck_.erase(checking);
  }
}

// Refusal is the default: no delegate, an exiting process or an exception all close the
// connection. The exception is caught here so that offerLoop goes on to lower the user's count. m_
// is free during the call, so the delegate may call the listener's methods.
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
