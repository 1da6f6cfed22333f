#include "platform/xpc/XPCConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"
#include "platform/sys/Process.h"
#include "platform/xpc/LayerThreads.h"
#include "platform/xpc/Limits.h"
#include "platform/xpc/ReadLoop.h"
#include "platform/xpc/SendWatcher.h"
#include "platform/xpc/Socket.h"
#include "platform/xpc/XPCError.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCMessage.h"

namespace platform::xpc {

using platform::codesign::AuditToken;
using platform::foundation::Coder;
using platform::foundation::Data;
using platform::foundation::Decoder;
using platform::foundation::Error;
using platform::foundation::FileDescriptor;

namespace {

const platform::log::Log& xpcLog() {
  static const platform::log::Log& log = platform::log::Log::create("com.orvane.platform", "xpc");
  return log;
}

std::shared_ptr<platform::dispatch::Queue> callbackQueue() {
  return platform::dispatch::Queue::global();
}

// A pidfd of the process the token names, or none when that process is gone (or its pid names
// another process already). Opened before the start time is compared, so it pins the process
// that was compared.
FileDescriptor pinProcess(const AuditToken& token) {
  if (token.pid <= 0) return {};
  FileDescriptor pidfd(platform::sys::pidfdOpen(token.pid));
  if (!pidfd || platform::codesign::processStartTime(token.pid) != token.startTime) return {};
  return pidfd;
}

// Set for the thread that sent a call with a reply: its next group wait may read the reply
// itself (XPCConnection::readWhileWaiting). One per thread, with the thread's wake descriptor,
// pointed at each call in turn.
class ReplyWaitAssist final : public platform::dispatch::WaitAssist {
 public:
  ReplyWaitAssist() : wake_(detail::makeWakeDescriptor()) {}

  void pointAt(std::weak_ptr<XPCConnection> connection, std::uint64_t id) {
    connection_ = std::move(connection);
    id_ = id;
  }

  void assist(const std::function<bool()>& done, platform::dispatch::Time deadline) override {
    // Copied first: a reply block run below may send a call of its own from this thread.
    const std::uint64_t id = id_;
    auto connection = connection_.lock();
    connection_.reset();
    if (connection) connection->readWhileWaiting(id, done, deadline, wake_.get());
  }

  void wake() override { detail::signalWake(wake_.get()); }

 private:
  FileDescriptor wake_;
  std::weak_ptr<XPCConnection> connection_;
  std::uint64_t id_ = 0;
};

// Points this thread's next group wait at the answer of call `id`. Not on a thread in the middle
// of a connection's turn: a handler that waits reads nothing itself.
void assistNextWait(const std::shared_ptr<XPCConnection>& connection, std::uint64_t id) {
  if (detail::inReadTurn()) return;
  thread_local std::shared_ptr<ReplyWaitAssist> assist;
  try {
    if (!assist) assist = std::make_shared<ReplyWaitAssist>();
  } catch (const std::exception&) {
    return;  // no descriptor: the wait sleeps as usual
  }
  assist->pointAt(connection, id);
  platform::dispatch::setNextWaitAssist(assist);
}

}  // namespace

Error connectionError(std::int64_t code, const std::string& serviceName) {
  std::string text;
  std::string who = serviceName.empty() ? "the peer" : "the service '" + serviceName + "'";
  switch (code) {
    case NSXPCConnectionInterrupted:
      text = "The connection to " + who + " was interrupted.";
      break;
    case NSXPCConnectionInvalid:
      text = "The connection to " + who + " was invalidated.";
      break;
    case NSXPCConnectionReplyInvalid:
      text = "The reply from " + who + " was invalid.";
      break;
    default:
      text = "The connection to " + who + " failed.";
      break;
  }
  return Error(platform::foundation::NSCocoaErrorDomain, code,
               {{platform::foundation::NSLocalizedDescriptionKey, text}});
}

// ---------------------------------------------------------------------------------------------
// Reply blocks and proxies

std::string argumentKey(std::size_t index) { return std::to_string(index); }

ReplyContext::ReplyContext(std::weak_ptr<XPCConnection> connection, std::uint64_t id,
                           std::string selector)
    : connection_(std::move(connection)), id_(id), selector_(std::move(selector)) {}

ReplyContext::~ReplyContext() {
  if (sent_) return;
  if (auto c = connection_.lock()) {
    xpcLog().error("Reply block of '%{public}@' was dropped without a reply.", selector_);
    c->sendError(id_, NSXPCConnectionReplyInvalid, "The reply block was released unanswered.");
  }
}

void ReplyContext::send(Coder& coder) {
  {
    std::lock_guard lock(m_);
    if (sent_) {
      xpcLog().error("Reply block of '%{public}@' called more than once; ignored.", selector_);
      return;
    }
    sent_ = true;
  }
  if (auto c = connection_.lock()) c->sendReply(id_, coder);
}

const XPCInterface::Operation* XPCInterface::operation(std::string_view selector) const {
  auto it = operations_.find(selector);
  return it == operations_.end() ? nullptr : &it->second;
}

std::vector<std::string> XPCInterface::selectors() const {
  std::vector<std::string> out;
  for (const auto& [name, op] : operations_) out.push_back(name);
  return out;
}

void XPCInterface::addOperation(Operation operation) {
  std::string name = operation.selector;
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

void XPCInterface::setClasses(platform::foundation::AllowedClasses classes,
                              const std::string& selector, std::size_t index, bool ofReply) {
  classes_.insert_or_assign(std::make_tuple(selector, index, ofReply), std::move(classes));
}

const platform::foundation::AllowedClasses* XPCInterface::classesFor(std::string_view selector,
                                                                     std::size_t index,
                                                                     bool ofReply) const {
  if (classes_.empty()) return nullptr;
  auto it = classes_.find(std::make_tuple(std::string(selector), index, ofReply));
  return it == classes_.end() ? nullptr : &it->second;
}

std::shared_ptr<RemoteProxy> XPCInterface::makeProxy(std::shared_ptr<XPCConnection> connection,
                                                     ErrorHandler errorHandler) const {
  if (!proxyFactory_) return nullptr;
  return proxyFactory_(std::move(connection), std::move(errorHandler));
}

RemoteProxy::RemoteProxy(std::shared_ptr<XPCConnection> connection, ErrorHandler errorHandler)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

std::string RemoteProxy::description() const {
  auto interface = connection_->remoteObjectInterface();
  return "<" + (interface ? interface->protocolName() : std::string("?")) + " proxy of " +
         connection_->description() + ">";
}

void RemoteProxy::send(std::string_view selector, Coder& arguments, std::size_t argumentCount,
                       ReplyDecoder replyDecoder) {
  connection_->sendCall(selector, arguments, argumentCount, std::move(replyDecoder), errorHandler_);
}

// ---------------------------------------------------------------------------------------------
// Connection

std::shared_ptr<XPCConnection> XPCConnection::initWithMachServiceName(const std::string& name,
                                                                      std::uint64_t options) {
  return std::make_shared<XPCConnection>(Key{}, Origin::MachService, name, options,
                                         FileDescriptor(), nullptr);
}

std::shared_ptr<XPCConnection> XPCConnection::initWithListenerEndpoint(
    const std::shared_ptr<XPCListenerEndpoint>& endpoint) {
  return std::make_shared<XPCConnection>(Key{}, Origin::Endpoint, std::string(), 0,
                                         FileDescriptor(), endpoint);
}

std::shared_ptr<XPCConnection> XPCConnection::accepted(FileDescriptor socket, AuditToken peer,
                                                       std::shared_ptr<void> userSlot) {
  // Every message carries its sender's credentials, checked against the peer (readSome).
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  auto c = std::make_shared<XPCConnection>(Key{}, Origin::Accepted, std::string(), 0,
                                           std::move(socket), nullptr);
  c->peer_ = peer;
  c->acceptedPeerProcess_ = pinProcess(peer);
  c->userSlot_ = std::move(userSlot);
  return c;
}

XPCConnection::XPCConnection(Key, Origin origin, std::string serviceName, std::uint64_t options,
                             FileDescriptor socket, std::shared_ptr<XPCListenerEndpoint> endpoint)
    : origin_(origin),
      serviceName_(std::move(serviceName)),
      options_(options),
      endpoint_(std::move(endpoint)),
      socket_(std::move(socket)) {}

XPCConnection::~XPCConnection() {
  // Calls queued on a connection that never ran still get their one answer.
  std::vector<Pending> pending;
  for (auto& [id, p] : pending_) pending.push_back(std::move(p));
  for (auto& p : pending) scheduleFailure(std::move(p.errorHandler), NSXPCConnectionInvalid);
}

void XPCConnection::setExportedInterface(std::shared_ptr<const XPCInterface> interface) {
  std::lock_guard lock(m_);
  exportedInterface_ = std::move(interface);
}

std::shared_ptr<const XPCInterface> XPCConnection::exportedInterface() const {
  std::lock_guard lock(m_);
  return exportedInterface_;
}

void XPCConnection::setExportedObject(ExportedObject object) {
  std::lock_guard lock(m_);
  std::swap(exportedObject_, object);  // the old one goes after the lock: it may use us
}

void XPCConnection::setRemoteObjectInterface(std::shared_ptr<const XPCInterface> interface) {
  std::lock_guard lock(m_);
  remoteInterface_ = std::move(interface);
}

std::shared_ptr<const XPCInterface> XPCConnection::remoteObjectInterface() const {
  std::lock_guard lock(m_);
  return remoteInterface_;
}

std::shared_ptr<RemoteProxy> XPCConnection::remoteObjectProxy() {
  return remoteObjectProxyWithErrorHandler(nullptr);
}

std::shared_ptr<RemoteProxy> XPCConnection::remoteObjectProxyWithErrorHandler(
    ErrorHandler handler) {
  auto interface = remoteObjectInterface();
  if (!interface) throw std::logic_error("XPC connection has no remote object interface");
  auto proxy = interface->makeProxy(shared_from_this(), std::move(handler));
  if (!proxy)
    throw std::logic_error("protocol " + interface->protocolName() + " names no proxy class");
  return proxy;
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(m_);
  std::swap(interruptionHandler_, handler);
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(m_);
  std::swap(invalidationHandler_, handler);
}

std::function<void()> XPCConnection::interruptionHandler() const {
  std::lock_guard lock(m_);
  return interruptionHandler_;
}

std::function<void()> XPCConnection::invalidationHandler() const {
  std::lock_guard lock(m_);
  return invalidationHandler_;
}

bool XPCConnection::isValid() const {
  std::lock_guard lock(m_);
  return state_ != State::Invalid;
}

pid_t XPCConnection::processIdentifier() const {
  std::lock_guard lock(m_);
  return peer_ ? peer_->pid : 0;
}

uid_t XPCConnection::effectiveUserIdentifier() const {
  std::lock_guard lock(m_);
  return peer_ ? peer_->uid : 0;
}

gid_t XPCConnection::effectiveGroupIdentifier() const {
  std::lock_guard lock(m_);
  return peer_ ? peer_->gid : 0;
}

AuditToken XPCConnection::auditToken() const {
  std::lock_guard lock(m_);
  return peer_ ? *peer_ : AuditToken{};
}

std::string XPCConnection::description() const {
  std::lock_guard lock(m_);
  std::string d = "<XPCConnection";
  if (!serviceName_.empty()) d += " name: " + serviceName_ + ",";
  d += origin_ == Origin::Endpoint ? " endpoint," : origin_ == Origin::Accepted ? " accepted," : "";
  d += " pid: " + std::to_string(peer_ ? peer_->pid : 0) + ">";
  return d;
}

bool XPCConnection::connectLocked(std::string* why) {
  if (origin_ == Origin::MachService) {
    std::string path = XPCListener::socketPathForService(serviceName_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
      *why = "service socket path too long";
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
      *why = std::strerror(errno);
      return false;
    }
    // On before connect: the hello may be sent the moment the server accepts, and only a
    // socket that asks for credentials when a packet is sent gets them.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    int r;
    do {
      r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      *why = std::string("cannot reach the service: ") + std::strerror(errno);
      return false;
    }
    // SO_PEERCRED names the process that called listen(): the server itself, or the job
    // supervisor that holds the socket for a service it starts on demand. The peer is the
    // process that accepts, which names itself with its hello (kernel-checked credentials).
    auto listenerToken = AuditToken::forSocketPeer(fd.get());
    if (!listenerToken) {
      *why = "the server's identity cannot be read";
      return false;
    }
    if ((options_ & NSXPCConnectionPrivileged) && listenerToken->uid != 0) {
      *why = "the server does not run as root";
      return false;
    }
    peer_.reset();
    awaitingHello_ = true;
    socket_ = std::move(fd);
    return true;
  }
  if (origin_ == Origin::Endpoint) {
    if (!endpoint_) {
      *why = "no endpoint";
      return false;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
      *why = std::strerror(errno);
      return false;
    }
    FileDescriptor mine(sv[0]);
    std::vector<FileDescriptor> theirs;
    theirs.emplace_back(sv[1]);
    // The listener answers with a hello whose credentials name it.
    int on = 1;
    ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    // Never waits: a listener that does not take connection requests (its queue full) is
    // treated as gone.
    if (!detail::sendPackets(endpoint_->descriptor(), {Data{0}}, theirs, why, false)) {
      *why = (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? "the endpoint's listener does not take connections"
                 : "the endpoint's listener is gone (" + *why + ")";
      return false;
    }
    awaitingHello_ = true;
    socket_ = std::move(mine);
    return true;
  }
  return socket_.valid();
}

struct XPCConnection::Link {
  std::uint64_t generation = 0;
  int fd = -1;
  std::atomic<std::uint64_t> watch{0};
  bool expectHello = false;
  MessageAssembler assembler;
  std::vector<FileDescriptor> descriptors;
  std::optional<AuditToken> sender;
  detail::BufferedBytes buffered;  // of a message of more than one packet, until handled
  // The checked peer of this link (from the accept, or from the hello) and a pidfd of its
  // process, taken once: every later packet is checked against them without reading /proc.
  std::optional<AuditToken> peer;
  FileDescriptor peerProcess;
};

void XPCConnection::startReaderLocked() {
  auto link = std::make_shared<Link>();
  link->generation = ++generation_;
  link->fd = socket_.get();
  link->expectHello = awaitingHello_;
  if (!awaitingHello_ && peer_) {
    link->peer = peer_;
    link->peerProcess = std::move(acceptedPeerProcess_);
  }
  // The process's read loop watches the socket; no reader once the process is exiting (nothing
  // would be handled any more).
  const std::uint64_t watch =
      detail::watchReadable(link->fd, [self = shared_from_this(), link](std::uint64_t watch) {
        link->watch = watch;
        return self->readSome(*link);
      });
  readerRunning_ = watch != 0;
  if (readerRunning_) {
    link->watch = watch;
    link_ = std::move(link);
  }
}

void XPCConnection::resume() {
  std::vector<Outgoing> outbox;
  std::unique_lock send(sendMutex_);
  {
    std::lock_guard lock(m_);
    if (state_ != State::Created) return;
    std::string why;
    if (!connectLocked(&why)) {
      xpcLog().error("Cannot open XPC connection %{public}@: %{public}@", serviceName_, why);
      state_ = State::Invalid;
    } else {
      state_ = State::Active;
      outbox = std::move(outbox_);
      outbox_.clear();
      startReaderLocked();
    }
  }
  if (!isValid()) {
    send.unlock();
    linkEnded(0, false);
    return;
  }
  for (auto& out : outbox) {
    std::string why;
    if (!transmit(std::move(out), &why)) break;  // the reader sees the end and fails what waits
  }
}

void XPCConnection::invalidateQuietly() {
  setInterruptionHandler(nullptr);
  setInvalidationHandler(nullptr);
  invalidate();
}

void XPCConnection::invalidate() {
  bool readerRunning;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Invalid) return;
    state_ = State::Invalid;
    readerRunning = readerRunning_;
    if (readerRunning) {
      // Shutting the socket down wakes the reader, which ends the link and runs the handlers
      // on its thread.
      ::shutdown(socket_.get(), SHUT_RDWR);
    }
  }
  if (!readerRunning) linkEnded(0, false);
}

void XPCConnection::linkEnded(std::uint64_t generation, bool protocolError) {
  (void)protocolError;
  std::vector<Pending> pending;
  std::function<void()> handler;
  bool interrupted = false;
  bool fromReader = generation != 0;
  {
    std::lock_guard send(sendMutex_);
    std::lock_guard lock(m_);
    if (fromReader) {
      if (generation != generation_) return;
      readerRunning_ = false;
    }
    // What the link could not send goes with it; the waiting calls fail below.
    sendQueue_.clear();
    queuedBytes_ = 0;
    socket_.reset();
    link_.reset();
    userSlot_.reset();
    interrupted = origin_ == Origin::MachService && state_ == State::Active && !protocolError;
    state_ = interrupted ? State::Interrupted : State::Invalid;
    for (auto& [id, p] : pending_) pending.push_back(std::move(p));
    pending_.clear();
    if (interrupted) {
      handler = interruptionHandler_;
    } else if (!invalidationFired_) {
      invalidationFired_ = true;
      handler = invalidationHandler_;
      outbox_.clear();
    }
  }
  auto finish = [self = shared_from_this(), pending = std::move(pending), handler, interrupted,
                 fromReader]() mutable {
    // Once the process is exiting, nothing is told any more.
    std::optional<detail::LayerCallbackScope> scope;
    if (!fromReader) scope.emplace();
    if (fromReader ? !detail::layerExiting() : bool(*scope)) {
      self->failPending(std::move(pending),
                        interrupted ? NSXPCConnectionInterrupted : NSXPCConnectionInvalid);
      if (handler) handler();
    }
    if (!interrupted) {
      // An ended connection lets go of what it held, so cycles through it break. They go
      // outside the lock: their destructors may use the connection (a reply block answers).
      ExportedObject object;
      std::function<void()> interruption;
      std::function<void()> invalidation;
      {
        std::lock_guard lock(self->m_);
        std::swap(object, self->exportedObject_);
        std::swap(interruption, self->interruptionHandler_);
        std::swap(invalidation, self->invalidationHandler_);
      }
    }
  };
  if (fromReader) {
    finish();
  } else {
    callbackQueue()->async(std::move(finish));
  }
}

void XPCConnection::failPending(std::vector<Pending> pending, std::int64_t code) {
  for (auto& p : pending) {
    if (!p.errorHandler) continue;
    try {
      p.errorHandler(connectionError(code, serviceName_));
    } catch (const std::exception& e) {
      xpcLog().fault("Error handler of '%{public}@' threw: %{public}@", p.selector, e);
    }
  }
}

void XPCConnection::scheduleFailure(ErrorHandler handler, std::int64_t code) {
  if (!handler || detail::layerExiting()) return;
  callbackQueue()->async([handler = std::move(handler), code, name = serviceName_] {
    detail::LayerCallbackScope scope;
    if (!scope) return;
    handler(connectionError(code, name));
  });
}

namespace {
std::atomic<std::int64_t> slowPeerTimeoutMilliseconds{5000};
}  // namespace

std::chrono::milliseconds XPCConnection::slowPeerTimeout() {
  return std::chrono::milliseconds(slowPeerTimeoutMilliseconds.load());
}

void XPCConnection::setSlowPeerTimeout(std::chrono::milliseconds timeout) {
  slowPeerTimeoutMilliseconds = timeout.count();
}

bool XPCConnection::transmit(Outgoing out, std::string* why) {
  int fd;
  {
    std::lock_guard lock(m_);
    fd = socket_.get();
  }
  if (fd < 0) {
    *why = "not connected";
    return false;
  }
  if (!sendQueue_.empty()) {
    // Behind what waits already, in order.
    if (queuedBytes_ + out.bytes.size() > kMaximumSendQueueBytes) {
      closeForSendQueueLocked("its send queue is full");
      *why = "the peer does not take its data";
      errno = EPIPE;
      return false;
    }
    queuedBytes_ += out.bytes.size();
    sendQueue_.push_back(Queued{std::move(out), 0});
    return true;
  }
  std::size_t sent = 0;
  switch (detail::sendMessageFrom(fd, out.bytes, out.descriptors, &sent, why)) {
    case detail::SendResult::Done:
      return true;
    case detail::SendResult::Failed:
      return false;
    case detail::SendResult::WouldBlock:
      break;
  }
  queuedBytes_ += out.bytes.size();
  sendQueue_.push_back(Queued{std::move(out), sent});
  lastProgress_ = std::chrono::steady_clock::now();
  detail::watchSends(shared_from_this());
  return true;
}

void XPCConnection::closeForSendQueueLocked(const std::string& why) {
  xpcLog().error("Closing %{public}@: the peer does not take its data (%{public}@).", description(),
                 why);
  sendQueue_.clear();
  queuedBytes_ = 0;
  std::lock_guard lock(m_);
  // The reader sees the end and ends the link as for a peer gone.
  if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
}

std::pair<int, std::chrono::steady_clock::time_point> XPCConnection::queuedSendState() {
  std::lock_guard send(sendMutex_);
  std::lock_guard lock(m_);
  return {sendQueue_.empty() ? -1 : socket_.get(), lastProgress_};
}

bool XPCConnection::flushQueuedSends() {
  std::lock_guard send(sendMutex_);
  int fd;
  {
    std::lock_guard lock(m_);
    fd = socket_.get();
  }
  if (fd < 0) {
    sendQueue_.clear();
    queuedBytes_ = 0;
    return false;
  }
  while (!sendQueue_.empty()) {
    auto& front = sendQueue_.front();
    const std::size_t before = front.packetsSent;
    std::string why;
    auto result = detail::sendMessageFrom(fd, front.out.bytes, front.out.descriptors,
                                          &front.packetsSent, &why);
    if (front.packetsSent != before) lastProgress_ = std::chrono::steady_clock::now();
    if (result == detail::SendResult::WouldBlock) return true;
    queuedBytes_ -= front.out.bytes.size();
    sendQueue_.pop_front();
    if (result == detail::SendResult::Failed) {
      // The reader notices a peer that went away and fails what waits.
      sendQueue_.clear();
      queuedBytes_ = 0;
      return false;
    }
  }
  return false;
}

bool XPCConnection::hasQueuedSends() {
  std::lock_guard send(sendMutex_);
  return !sendQueue_.empty();
}

bool XPCConnection::sendStalledFor(std::chrono::milliseconds bound) {
  std::lock_guard send(sendMutex_);
  return !sendQueue_.empty() && std::chrono::steady_clock::now() - lastProgress_ >= bound;
}

void XPCConnection::closeSlowPeer() {
  std::lock_guard send(sendMutex_);
  if (sendQueue_.empty()) return;
  closeForSendQueueLocked("nothing taken for " + std::to_string(slowPeerTimeout().count()) + " ms");
}

void XPCConnection::enqueue(Outgoing out,
                            std::optional<std::pair<std::uint64_t, Pending>> pending) {
  std::unique_lock send(sendMutex_);
  std::optional<std::uint64_t> id;
  {
    std::unique_lock lock(m_);
    if (state_ == State::Interrupted) {
      // A connection made by name connects again on the next message.
      std::string why;
      if (connectLocked(&why)) {
        state_ = State::Active;
        startReaderLocked();
      } else {
        xpcLog().error("Cannot reconnect XPC connection %{public}@: %{public}@", serviceName_, why);
        state_ = State::Invalid;
        lock.unlock();
        send.unlock();
        if (pending)
          scheduleFailure(std::move(pending->second.errorHandler), NSXPCConnectionInvalid);
        linkEnded(0, false);
        return;
      }
    }
    if (state_ == State::Invalid) {
      lock.unlock();
      send.unlock();
      if (pending) scheduleFailure(std::move(pending->second.errorHandler), NSXPCConnectionInvalid);
      return;
    }
    if (pending) {
      id = pending->first;
      pending_.emplace(pending->first, std::move(pending->second));
    }
    if (state_ == State::Created) {
      outbox_.push_back(std::move(out));
      return;
    }
  }
  std::string why;
  if (!transmit(std::move(out), &why)) {
    int err = errno;
    // A peer that went away is noticed by the reader, which fails every waiting call; anything
    // else failed this message alone.
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return;
    xpcLog().error("Cannot send XPC message on %{public}@: %{public}@", serviceName_, why);
    if (id) {
      std::optional<Pending> p;
      {
        std::lock_guard lock(m_);
        auto it = pending_.find(*id);
        if (it != pending_.end()) {
          p = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (p) scheduleFailure(std::move(p->errorHandler), NSXPCConnectionInvalid);
    }
  }
}

void XPCConnection::sendCall(std::string_view selector, Coder& arguments, std::size_t argumentCount,
                             ReplyDecoder replyDecoder, ErrorHandler errorHandler) {
  auto interface = remoteObjectInterface();
  const XPCInterface::Operation* op = interface ? interface->operation(selector) : nullptr;
  if (!op || op->argumentCount != argumentCount || op->hasReply != bool(replyDecoder)) {
    xpcLog().error("Call of '%{public}@' does not match the remote interface.",
                   std::string(selector));
    scheduleFailure(std::move(errorHandler), NSXPCConnectionInvalid);
    return;
  }
  Error error("", 0);
  auto bytes = arguments.encodedData(&error);
  auto descriptors = arguments.takeAttachments();
  if (!bytes || descriptors.size() > kMaximumDescriptorsPerMessage) {
    xpcLog().error("Arguments of '%{public}@' cannot be encoded.", std::string(selector));
    scheduleFailure(std::move(errorHandler), NSXPCConnectionInvalid);
    return;
  }
  Message m;
  m.kind = Message::Kind::Call;
  m.id = nextId_++;
  m.selector = std::string(selector);
  m.arguments = std::move(*bytes);
  m.wantsReply = bool(replyDecoder);
  const std::uint64_t id = m.id;
  auto encoded = encodeMessage(std::move(m));
  if (!encoded) {
    xpcLog().error("Message of '%{public}@' is too large.", std::string(selector));
    scheduleFailure(std::move(errorHandler), NSXPCConnectionInvalid);
    return;
  }
  std::optional<std::pair<std::uint64_t, Pending>> pending;
  if (replyDecoder) {
    pending.emplace(id, Pending{std::string(selector), std::move(replyDecoder), errorHandler});
  } else {
    // A call without reply still learns that it could not be sent.
    std::lock_guard lock(m_);
    if (state_ == State::Invalid) {
      scheduleFailure(std::move(errorHandler), NSXPCConnectionInvalid);
      return;
    }
  }
  const bool wantsReply = pending.has_value();
  enqueue(Outgoing{std::move(*encoded), std::move(descriptors)}, std::move(pending));
  if (wantsReply) assistNextWait(shared_from_this(), id);
}

void XPCConnection::readWhileWaiting(std::uint64_t id, const std::function<bool()>& done,
                                     std::chrono::steady_clock::time_point deadline, int wake) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(m_);
    if (state_ != State::Active || !pending_.count(id)) return;
    link = link_;
  }
  if (!link || !detail::takeTurn(link->watch)) return;  // a worker reads it now: it answers
  // As a handler on a worker: none starts once the process is exiting, and the exit waits for
  // this one (the exit shuts every watched socket down, which wakes the poll below).
  detail::LayerCallbackScope scope;
  // The call answered (its group may wait for something else too), or the group done.
  const std::function<bool()> answered = [&] {
    {
      std::lock_guard lock(m_);
      if (!pending_.count(id)) return true;
    }
    return done();
  };
  while (scope && !answered()) {
    timespec timeout{};
    const timespec* limit = nullptr;
    if (deadline != platform::dispatch::DISPATCH_TIME_FOREVER) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &timeout;
    }
    // The peer's pidfd is polled too, after the socket (ppoll looks at them in this order in
    // the pass it returns from): a packet queued when the socket was seen readable was sent
    // while the peer, alive after it, held its pid, so its pid names the peer (what the
    // sender check's own poll of the pidfd proves, without a system call of its own). Until
    // the hello, and without a pidfd, nothing is proved this way.
    const int pidfd = link->expectHello ? -1 : link->peerProcess.get();
    pollfd fds[3] = {{link->fd, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int r = ::ppoll(fds, pidfd >= 0 ? 3 : 2, limit, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (fds[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof(count));
    }
    const bool peerLivedAfterHead = pidfd >= 0 && fds[2].revents == 0;
    if (fds[0].revents && !readSome(*link, &answered, peerLivedAfterHead))
      break;  // ended: not watched any more
  }
  detail::returnTurn(link->watch);
}

void XPCConnection::sendReply(std::uint64_t id, Coder& arguments) {
  auto bytes = arguments.encodedData();
  auto descriptors = arguments.takeAttachments();
  if (!bytes || descriptors.size() > kMaximumDescriptorsPerMessage) {
    xpcLog().error("Reply cannot be encoded; answering with an error.");
    sendError(id, NSXPCConnectionReplyInvalid, "The reply could not be encoded.");
    return;
  }
  Message m;
  m.kind = Message::Kind::Reply;
  m.id = id;
  m.arguments = std::move(*bytes);
  auto encoded = encodeMessage(std::move(m));
  if (!encoded) {
    sendError(id, NSXPCConnectionReplyInvalid, "The reply is too large.");
    return;
  }
  enqueue(Outgoing{std::move(*encoded), std::move(descriptors)}, std::nullopt);
}

void XPCConnection::sendError(std::uint64_t id, std::int64_t code, const std::string& description) {
  Message m;
  m.kind = Message::Kind::Error;
  m.id = id;
  m.errorCode = code;
  m.errorDescription = description;
  if (auto encoded = encodeMessage(std::move(m)))
    enqueue(Outgoing{std::move(*encoded), {}}, std::nullopt);
}

bool XPCConnection::fromPeer(const Link& link,
                             const std::optional<detail::PeerCredentials>& credentials,
                             bool firstPacket, bool peerKnownAlive, std::string* why) {
  const auto& peer = link.peer;
  if (!credentials || !peer) {
    *why = "a packet without its sender's credentials";
    return false;
  }
  if (credentials->pid != peer->pid) {
    *why = "a packet from pid " + std::to_string(credentials->pid) + ", not from the peer (pid " +
           std::to_string(peer->pid) + ")";
    return false;
  }
  // Same pid: the peer itself while its process lives (the pidfd pins it, so its pid cannot
  // name another process), which one poll tells. Only once it has ended (its last messages may
  // still be queued) is its start time compared: its pid may name another process by now.
  if (firstPacket && !peerKnownAlive &&
      (!link.peerProcess || platform::sys::pidfdExited(link.peerProcess.get())) &&
      peer->startTime != 0) {
    auto started = platform::codesign::processStartTime(peer->pid);
    if (started && *started != peer->startTime) {
      *why = "a packet from pid " + std::to_string(peer->pid) + ", which names another process now";
      return false;
    }
  }
  return true;
}

bool XPCConnection::readSome(Link& link, const std::function<bool()>* enough,
                             bool peerLivedAfterHead) {
  // A few messages per turn, so that a busy peer does not keep its worker from the others.
  constexpr int kPacketsPerTurn = 64;
  thread_local detail::PacketBuffer packet;
  for (int turn = 0; turn < kPacketsPerTurn; ++turn) {
    std::optional<detail::PeerCredentials> credentials;
    std::string why;
    auto result =
        detail::receivePacket(link.fd, packet, link.descriptors, &credentials, &why, false);
    if (result == detail::ReceiveResult::WouldBlock) return true;
    if (result == detail::ReceiveResult::Closed) {
      endLink(link, false);
      return false;
    }
    if (result == detail::ReceiveResult::Packet && credentials && link.expectHello &&
        !link.sender) {
      link.sender = AuditToken{credentials->pid, credentials->uid, credentials->gid,
                               platform::codesign::processStartTime(credentials->pid).value_or(0)};
    }
    // Every packet after the hello must come from the peer the connection was checked as: a
    // duplicate of the socket in another process (handed on, or kept across an exec) is not it.
    if (result == detail::ReceiveResult::Packet && !link.expectHello &&
        !fromPeer(link, credentials, link.assembler.empty(), turn == 0 && peerLivedAfterHead,
                  &why)) {
      xpcLog().error("Sender check failed on %{public}@: %{public}@. Closing the connection.",
                     description(), why);
      endLink(link, true);
      return false;
    }
    // A message of more than one packet counts against the process's bound from its first packet
    // on: peers that each hold an unfinished message cannot make the process buffer without end.
    if (result == detail::ReceiveResult::Packet && packet.size() > 0 &&
        (!link.assembler.empty() || packet.data()[0] != 0) && !link.buffered.take(packet.size())) {
      xpcLog().error(
          "Closing %{public}@: unfinished messages of this process hold the most it buffers "
          "(%{public}@ bytes).",
          description(), std::to_string(processBufferLimit()));
      endLink(link, true);
      return false;
    }
    if (result == detail::ReceiveResult::Failed ||
        !link.assembler.add(packet.data(), packet.size(), &why) ||
        link.descriptors.size() > kMaximumDescriptorsPerMessage) {
      if (why.empty()) why = "too many descriptors";
      xpcLog().error("Protocol error on %{public}@: %{public}@. Closing the connection.",
                     description(), why);
      endLink(link, true);
      return false;
    }
    if (!link.assembler.complete()) continue;
    Data bytes = link.assembler.take();
    if (detail::layerExiting()) {  // the process is ending: nothing more is handled
      endLink(link, false);
      return false;
    }
    if (!handleMessage(bytes, std::move(link.descriptors), link.sender, &why)) {
      xpcLog().error("Protocol error on %{public}@: %{public}@. Closing the connection.",
                     description(), why);
      endLink(link, true);
      return false;
    }
    link.buffered.release();
    link.descriptors.clear();
    if (link.expectHello) {
      // The hello named the peer: held for the link's life.
      link.peer = link.sender;
      link.peerProcess = pinProcess(*link.sender);
    }
    link.sender.reset();
    link.expectHello = false;
    // A worker's turn ends with the message: reading on until the socket is empty would cost an
    // empty read per turn, and the watch, armed again, reports at once what is queued still.
    if (!enough || (*enough)()) return true;  // what is left wakes a worker once given back
  }
  return true;  // more may wait: the loop looks again
}

void XPCConnection::endLink(Link& link, bool protocolError) {
  // Not watched any more before the socket closes (linkEnded closes it).
  detail::unwatchReadable(link.watch);
  link.buffered.release();
  link.descriptors.clear();
  if (protocolError) {
    std::lock_guard lock(m_);
    state_ = State::Invalid;
  }
  linkEnded(link.generation, protocolError);
}

bool XPCConnection::handleMessage(const Data& bytes, std::vector<FileDescriptor> descriptors,
                                  std::optional<AuditToken> sender, std::string* why) {
  auto message = decodeMessage(bytes, why);
  if (!message) return false;
  bool expectHello;
  {
    std::lock_guard lock(m_);
    expectHello = awaitingHello_;
  }
  if (expectHello != (message->kind == Message::Kind::Hello)) {
    *why = expectHello ? "no hello from the listener" : "unexpected hello";
    return false;
  }
  switch (message->kind) {
    case Message::Kind::Hello: {
      if (!sender || sender->pid <= 0) {
        *why = "hello without credentials";
        return false;
      }
      std::lock_guard lock(m_);
      if (origin_ == Origin::MachService && (options_ & NSXPCConnectionPrivileged) &&
          sender->uid != 0) {
        *why = "the process that accepted (pid " + std::to_string(sender->pid) +
               ") does not run as root";
        return false;
      }
      awaitingHello_ = false;
      peer_ = sender;
      return true;
    }
    case Message::Kind::Call: {
      bool ok = true;
      handleCall(*message, std::move(descriptors), &ok, why);
      return ok;
    }
    case Message::Kind::Reply:
    case Message::Kind::Error: {
      std::optional<Pending> p;
      std::shared_ptr<const XPCInterface> interface;
      {
        std::lock_guard lock(m_);
        auto it = pending_.find(message->id);
        if (it != pending_.end()) {
          p = std::move(it->second);
          pending_.erase(it);
        }
        interface = remoteInterface_;
      }
      if (!p) {
        *why = "answer to an unknown call";
        return false;
      }
      try {
        if (message->kind == Message::Kind::Error) {
          if (p->errorHandler) {
            p->errorHandler(Error(
                platform::foundation::NSCocoaErrorDomain, message->errorCode,
                {{platform::foundation::NSLocalizedDescriptionKey, message->errorDescription}}));
          }
          return true;
        }
        Error error("", 0);
        auto decoder =
            Decoder::forReadingFromData(message->arguments, &error, std::move(descriptors));
        if (decoder && p->replyDecoder(*decoder, interface.get())) return true;
        if (p->errorHandler)
          p->errorHandler(connectionError(NSXPCConnectionReplyInvalid, serviceName_));
      } catch (const std::exception& e) {
        xpcLog().fault("Reply handler of '%{public}@' threw: %{public}@", p->selector, e);
        return true;
      }
      *why = "undecodable reply to '" + p->selector + "'";
      return false;
    }
  }
  return false;
}

void XPCConnection::handleCall(Message& message, std::vector<FileDescriptor> descriptors, bool* ok,
                               std::string* why) {
  std::shared_ptr<const XPCInterface> interface;
  ExportedObject object;
  {
    std::lock_guard lock(m_);
    interface = exportedInterface_;
    object = exportedObject_;
  }
  if (!interface || !object || interface->protocolType() != object.type()) {
    *why = "no exported object for '" + message.selector + "'";
    *ok = false;
    return;
  }
  const XPCInterface::Operation* op = interface->operation(message.selector);
  if (!op) {
    *why = "unknown operation '" + message.selector + "'";
    *ok = false;
    return;
  }
  if (op->hasReply != message.wantsReply) {
    *why = "reply expectation of '" + message.selector + "' does not match";
    *ok = false;
    return;
  }
  Error error("", 0);
  auto decoder = Decoder::forReadingFromData(message.arguments, &error, std::move(descriptors));
  if (!decoder) {
    *why = "undecodable arguments of '" + message.selector + "'";
    *ok = false;
    return;
  }
  std::shared_ptr<ReplyContext> reply;
  if (message.wantsReply)
    reply = std::make_shared<ReplyContext>(weak_from_this(), message.id, message.selector);
  try {
    if (!op->invoke(object.get(), *decoder, *interface, reply)) {
      *why = "arguments of '" + message.selector + "' do not decode";
      *ok = false;
    }
  } catch (const std::exception& e) {
    xpcLog().fault("Exported object threw in '%{public}@': %{public}@", message.selector, e);
  }
}

}  // namespace platform::xpc
