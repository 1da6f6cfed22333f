#pragma once

// A connection to a peer: made by service name (a named listener's socket), through a listener
// endpoint, or handed to a listener's delegate. The process's read loop (ReadLoop.h) watches every
// connection's socket; a worker of the loop reads a connection with input, and its incoming calls,
// replies, error handlers and the interruption and invalidation handlers run on that worker, one
// at a time per connection, in order. One exception: a thread that has sent a call and waits
// on a dispatch group for its answer (outside any queue's block, and not itself in the middle
// of a connection's turn) reads that connection itself while no worker does, so the answer and
// whatever the connection holds before it are handled on the waiting thread, in the same
// order, one at a time as on a worker (readWhileWaiting).
//
// - Every call that wants a reply is answered exactly once: its reply block runs, or, when the
//   connection ends first, the proxy's error handler runs once instead.
// - The interruption handler runs when the peer of a connection made by service name goes away
//   (the next call connects again); at most once for each link lost. The invalidation handler
//   runs once when the connection can no longer be used: `invalidate`, an endpoint whose
//   listener is gone, a peer of an accepted connection gone, a protocol error. A handler cleared
//   before it would run does not run.
// - A malformed or oversized message, an unknown selector or arguments that do not decode end
//   the connection with a log line; nothing else in the process is touched.
// - The peer's pid, ids and audit token are taken when the connection is established.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/AuditToken.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCListenerEndpoint.h"
#include "platform/xpc/XPCMessage.h"

namespace platform::xpc::detail {
struct PeerCredentials;
}

namespace platform::xpc {

// Connection options.
inline constexpr std::uint64_t NSXPCConnectionPrivileged = 1 << 12;  // the server must be root

class XPCConnection : public platform::codesign::AuditedConnection,
                      public std::enable_shared_from_this<XPCConnection> {
  struct Key {};

 public:
  // To the named service `name` (its socket in the runtime directory). The peer is the process
  // that accepts, named by its hello (not the one that listens: a job supervisor may hold the
  // socket for a service it starts on demand). With NSXPCConnectionPrivileged the connection is
  // refused unless both run as root.
  static std::shared_ptr<XPCConnection> initWithMachServiceName(const std::string& name,
                                                                std::uint64_t options = 0);
  // Through an anonymous listener's endpoint (nullptr: a connection that is invalid at resume).
  static std::shared_ptr<XPCConnection> initWithListenerEndpoint(
      const std::shared_ptr<XPCListenerEndpoint>& endpoint);

  enum class Origin { MachService, Endpoint, Accepted };
  XPCConnection(Key, Origin origin, std::string serviceName, std::uint64_t options,
                platform::foundation::FileDescriptor socket,
                std::shared_ptr<XPCListenerEndpoint> endpoint);
  ~XPCConnection() override;
  XPCConnection(const XPCConnection&) = delete;
  XPCConnection& operator=(const XPCConnection&) = delete;

  // The service name of a connection made by name; empty otherwise.
  const std::string& serviceName() const { return serviceName_; }

  void setExportedInterface(std::shared_ptr<const XPCInterface> interface);
  std::shared_ptr<const XPCInterface> exportedInterface() const;
  void setExportedObject(ExportedObject object);
  template <class P>
  void setExportedObject(std::shared_ptr<P> object) {
    setExportedObject(ExportedObject::of<P>(std::move(object)));
  }
  void setRemoteObjectInterface(std::shared_ptr<const XPCInterface> interface);
  std::shared_ptr<const XPCInterface> remoteObjectInterface() const;

  // Proxies of the remote interface's protocol. Throws std::logic_error when no remote
  // interface is set or its protocol names no proxy class.
  std::shared_ptr<RemoteProxy> remoteObjectProxy();
  std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(ErrorHandler handler);
  // The same, seen as protocol P (nullptr when the remote interface is of another protocol).
  template <class P>
  std::shared_ptr<P> remoteObjectProxy() {
    return std::dynamic_pointer_cast<P>(remoteObjectProxy());
  }
  template <class P>
  std::shared_ptr<P> remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return std::dynamic_pointer_cast<P>(remoteObjectProxyWithErrorHandler(std::move(handler)));
  }

  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);
  std::function<void()> interruptionHandler() const;
  std::function<void()> invalidationHandler() const;

  // Connects (by name or endpoint) and starts reading; calls made before are sent then. A
  // second resume does nothing.
  void resume();
  // Ends the connection; idempotent. Pending calls fail, then the invalidation handler runs.
  void invalidate();
  // Drops the interruption and invalidation handlers, then ends the connection: for an owner
  // that closes a connection itself and wants no word of it.
  void invalidateQuietly();
  bool isValid() const;

  // The peer as it was when the connection was established (0 / empty before).
  pid_t processIdentifier() const override;
  uid_t effectiveUserIdentifier() const;
  gid_t effectiveGroupIdentifier() const;
  platform::codesign::AuditToken auditToken() const override;

  // "<XPCConnection name: ..., pid: N>" for logs.
  std::string description() const;

  // Layer internals (proxies and reply blocks).
  void sendCall(std::string_view selector, platform::foundation::Coder& arguments,
                std::size_t argumentCount, ReplyDecoder replyDecoder, ErrorHandler errorHandler);
  void sendReply(std::uint64_t id, platform::foundation::Coder& arguments);
  void sendError(std::uint64_t id, std::int64_t code, const std::string& description);
  // Sends never wait on the peer: what its socket cannot take at once waits in the connection's
  // send queue (at most kMaximumSendQueueBytes), finished by the layer's send thread. A peer
  // that takes nothing of it for slowPeerTimeout() (default 5 s), or lets the queue overflow,
  // has its connection closed, with a log line.
  static constexpr std::size_t kMaximumSendQueueBytes = 64u << 20;
  static std::chrono::milliseconds slowPeerTimeout();
  static void setSlowPeerTimeout(std::chrono::milliseconds timeout);
  // At most connectionsPerUserLimit() accepted connections per peer user in a process (default
  // 256); one more is refused with a log line, the others keep working.
  static constexpr std::size_t kDefaultConnectionsPerUser = 256;
  static std::size_t connectionsPerUserLimit();
  static void setConnectionsPerUserLimit(std::size_t count);
  // At most processBufferLimit() bytes of unfinished messages of more than one packet, all
  // connections of the process together (default 128 MiB); a packet that would pass it closes
  // its connection, with a log line. A message of one packet is never refused for it.
  static constexpr std::size_t kDefaultProcessBufferBytes = 128u << 20;
  static std::size_t processBufferLimit();
  static void setProcessBufferLimit(std::size_t bytes);

  // For the send thread.
  std::pair<int, std::chrono::steady_clock::time_point> queuedSendState();
  bool flushQueuedSends();  // true while something is left
  bool hasQueuedSends();
  bool sendStalledFor(std::chrono::milliseconds bound);
  void closeSlowPeer();

  // For the thread that sent call `id` and now waits for its answer (a group wait): reads the
  // connection itself, when no worker reads it now, until done() or the call is answered, or
  // the deadline passes. Handlers of this connection only run on it, in order, as on a worker.
  void readWhileWaiting(std::uint64_t id, const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline, int wake);

  // For a listener: the accepted peer, told before the delegate decides.
  static std::shared_ptr<XPCConnection> accepted(platform::foundation::FileDescriptor socket,
                                                 platform::codesign::AuditToken peer,
                                                 std::shared_ptr<void> userSlot = nullptr);

 private:
  struct Pending {
    std::string selector;
    ReplyDecoder replyDecoder;
    ErrorHandler errorHandler;
  };
  struct Outgoing {
    platform::foundation::Data bytes;
    std::vector<platform::foundation::FileDescriptor> descriptors;
  };
  enum class State { Created, Active, Interrupted, Invalid };

  bool connectLocked(std::string* why);
  void startReaderLocked();
  // Reading state of one link (from a connect or an accept to the link's end).
  struct Link;
  // False once the link has ended. A turn ends after a complete message (the socket may still
  // hold more: the one-shot watch, armed again, reports it at once). With `enough`, it goes on
  // until that answers true after a message (a caller that has its answer). `peerLivedAfterHead`:
  // the peer's pidfd was seen alive after the packet at the head of the socket was queued (the
  // caller's ppoll), which proves the sender of that first packet as the poll of fromPeer would.
  bool readSome(Link& link, const std::function<bool()>* enough = nullptr,
                bool peerLivedAfterHead = false);
  void endLink(Link& link, bool protocolError);
  bool fromPeer(const Link& link, const std::optional<detail::PeerCredentials>& credentials,
                bool firstPacket, bool peerKnownAlive, std::string* why);
  bool handleMessage(const platform::foundation::Data& bytes,
                     std::vector<platform::foundation::FileDescriptor> descriptors,
                     std::optional<platform::codesign::AuditToken> sender, std::string* why);
  void handleCall(Message& message, std::vector<platform::foundation::FileDescriptor> fds, bool* ok,
                  std::string* why);
  void linkEnded(std::uint64_t generation, bool protocolError);
  void failPending(std::vector<Pending> pending, std::int64_t code);
  // With sendMutex_ held: sends, or queues what the socket cannot take now.
  bool transmit(Outgoing out, std::string* why);
  void closeForSendQueueLocked(const std::string& why);
  void enqueue(Outgoing out, std::optional<std::pair<std::uint64_t, Pending>> pending);
  void scheduleFailure(ErrorHandler handler, std::int64_t code);

  const Origin origin_;
  const std::string serviceName_;
  const std::uint64_t options_;
  const std::shared_ptr<XPCListenerEndpoint> endpoint_;

  mutable std::mutex m_;
  State state_ = State::Created;
  std::shared_ptr<const XPCInterface> exportedInterface_;
  ExportedObject exportedObject_;
  std::shared_ptr<const XPCInterface> remoteInterface_;
  std::function<void()> interruptionHandler_;
  std::function<void()> invalidationHandler_;
  std::optional<platform::codesign::AuditToken> peer_;
  platform::foundation::FileDescriptor acceptedPeerProcess_;  // given to the link at resume
  platform::foundation::FileDescriptor socket_;
  std::uint64_t generation_ = 0;  // one per link
  std::shared_ptr<Link> link_;    // the link read now (for a caller that reads its reply)
  bool readerRunning_ = false;
  bool awaitingHello_ = false;
  std::atomic<std::uint64_t> nextId_{1};
  std::map<std::uint64_t, Pending> pending_;
  std::vector<Outgoing> outbox_;  // sent at resume
  bool invalidationFired_ = false;

  std::mutex sendMutex_;  // one message's packets go out together; guards the send queue
  struct Queued {
    Outgoing out;
    std::size_t packetsSent = 0;
  };
  std::deque<Queued> sendQueue_;
  std::shared_ptr<void> userSlot_;  // an accepted connection's place among its user's
  std::size_t queuedBytes_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace platform::xpc
