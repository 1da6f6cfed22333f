#pragma once

// Listeners. A named listener is a SOCK_SEQPACKET socket bound at <runtime dir>/<service name>
// (root folder 0755, socket 0666: who may talk is decided by the delegate's peer checks). An
// anonymous listener owns a rendezvous socket pair: its endpoint is the far end, handed out as a
// file descriptor; a client connects by sending it one end of a fresh socket pair.
//
// Every new connection goes to the delegate's shouldAcceptNewConnection before it carries any
// message. The delegate runs off the accepting thread, on a small pool of the listener's
// (kMaximumConcurrentOffers threads at most), so a slow peer check delays neither the accepting
// of other connections nor their checks: the delegate may be called for several connections at
// once. The pool is shared fairly between users (the peer's effective uid): each user's
// connections wait in a queue of their own, the users are served in turn, and at most
// kMaximumOffersPerUser of one user's connections are checked at once, so one user's slow checks
// leave threads for the others. At most kMaximumWaitingOffersPerUser connections of one user and
// kMaximumWaitingOffers of all users wait for the delegate; one more is refused with a log line.
// The delegate configures and resumes the connections it accepts; a refused connection is
// closed. The listener holds its delegate weakly.

#include <sys/un.h>

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListenerEndpoint.h"

namespace platform::xpc {

class XPCListener;

class XPCListenerDelegate {
 public:
  virtual ~XPCListenerDelegate() = default;
  virtual bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>& listener,
                                         const std::shared_ptr<XPCConnection>& newConnection) = 0;
};

class XPCListener : public std::enable_shared_from_this<XPCListener> {
  struct Key {};

 public:
  static constexpr std::size_t kMaximumConcurrentOffers = 4;
  static constexpr std::size_t kMaximumWaitingOffers = 256;
  static constexpr std::size_t kMaximumOffersPerUser = 2;
  static constexpr std::size_t kMaximumWaitingOffersPerUser = 64;

  // A listener for the named service; it binds at resume.
  static std::shared_ptr<XPCListener> initWithMachServiceName(const std::string& name);
  static std::shared_ptr<XPCListener> anonymousListener();

  XPCListener(Key, std::string serviceName, bool named);
  ~XPCListener();
  XPCListener(const XPCListener&) = delete;
  XPCListener& operator=(const XPCListener&) = delete;

  const std::string& serviceName() const { return serviceName_; }  // empty when anonymous

  void setDelegate(const std::shared_ptr<XPCListenerDelegate>& delegate);
  std::shared_ptr<XPCListenerDelegate> delegate() const;

  // Starts accepting. A named listener binds its socket now: false, with the reason, when the
  // name is not a valid service name, another live process serves it, or the socket cannot be
  // made (a stale socket of a dead server is replaced). A second resume does nothing.
  bool resume(platform::foundation::Error* error = nullptr);
  // Stops accepting and closes the socket (a named socket is removed); idempotent. Connections
  // accepted before stay open; endpoints handed out stop working.
  void invalidate();

  // A new endpoint of an anonymous listener (nullptr for a named one or after invalidate).
  std::shared_ptr<XPCListenerEndpoint> endpoint() const;

  // The socket path of a named service in the runtime directory under the root prefix (named
  // only: the folders are made by whoever binds it).
  static std::string socketPathForService(const std::string& name);

  // A job supervisor that starts this process on demand binds the service's socket itself and
  // hands it over: "<service>=<descriptor>[,...]" in this environment variable. A named
  // listener adopts its entry at resume (and takes it out of the variable) instead of binding.
  static constexpr const char* kInheritedSocketsVariable = "ORV_LAUNCHD_SOCKETS";

 private:
  enum class State { Created, Active, Invalid };
  bool bindNamedLocked(const std::string& path, const sockaddr_un& addr,
                       platform::foundation::Error* error);
  void acceptLoop(int socket, int wake);
  void offer(std::shared_ptr<XPCConnection> connection);
  void offerLoop();
  // The next waiting connection of the next user in turn who is below kMaximumOffersPerUser
  // (nullptr when there is none); counted as checked from then on. Under m_.
  std::shared_ptr<XPCConnection> takeNextOfferLocked(uid_t* user);
  bool anyOfferRunnableLocked() const;
  void ask(const std::shared_ptr<XPCConnection>& connection);
  void wakeForExit();

  const std::string serviceName_;
  const bool named_;
  mutable std::mutex m_;
  State state_ = State::Created;
  std::weak_ptr<XPCListenerDelegate> delegate_;
  platform::foundation::FileDescriptor socket_;  // listening socket, or the rendezvous end
  platform::foundation::FileDescriptor far_;     // the endpoint's end (anonymous)
  platform::foundation::FileDescriptor wake_;
  std::string boundPath_;
  dev_t boundDevice_ = 0;
  ino_t boundInode_ = 0;
  // Connections waiting for the delegate, per user, and the users' connections being checked.
  std::map<uid_t, std::deque<std::shared_ptr<XPCConnection>>> waitingOffers_;
  std::map<uid_t, std::size_t> offersInCheck_;
  std::size_t waitingOfferCount_ = 0;
  uid_t lastServedUser_ = 0;
  std::size_t offerThreads_ = 0;
};

}  // namespace platform::xpc
