#pragma once

// Distributed objects between the product's programs on one machine. A program vends a root
// object under a registered name; another looks the name up, gets a proxy of that root object and
// sends it messages (selector and property-list arguments), which run in the vending program and
// answer their result. The transport is the XPC layer: a registered name is a named service at
// "<runtime dir>/do.<name>", each looking-up program gets its own child connection on the vending
// side, and each message is one call answered exactly once.
//
// Both ends may attach authentication data to every message and check the other end's through
// their connection's delegate. A message whose data the receiver refuses fails with
// NSFailedAuthenticationException on the sending side.
//
// A connection that dies (the peer went away, or invalidate) posts
// "NSConnectionDidDieNotification" with itself as object in the process's notification center,
// once. Communication failures raise NSException: NSPortTimeoutException when no answer came in
// time, NSObjectInaccessibleException when the connection is gone, and whatever the vended object
// raised.
//
// Thread-safe. The delegate is held weakly (its owner keeps it alive) and locked for each use, so
// a connection that outlives its delegate never calls it. Such a connection fails closed, as if
// the delegate refused everything: it accepts no new child connection, refuses the messages it
// receives and sends none (NSFailedAuthenticationException). Only a connection that never had a
// delegate (or had it cleared with setDelegate({})) runs without checks.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/AuditToken.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/NSException.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/DistantProtocol.h"

namespace platform::xpc {

class XPCConnection;
class XPCListener;

inline constexpr const char* NSConnectionDidDieNotification = "NSConnectionDidDieNotification";

class NSConnection;
class NSDistantObject;

// Every operation is optional: the defaults accept every new connection, send no authentication
// data and accept any.
class NSConnectionDelegate {
 public:
  virtual ~NSConnectionDelegate() = default;
  // Vending side: a new child connection for a program that looked the name up; NO refuses it.
  virtual bool connection(const std::shared_ptr<NSConnection>& parent,
                          const std::shared_ptr<NSConnection>& newConnection);
  // The data to attach to a message made of components.
  virtual std::optional<platform::foundation::Data> authenticationDataForComponents(
      const platform::foundation::Value::Array& components);
  // Whether the peer's data (nil when it sent none) is acceptable for the components.
  virtual bool authenticateComponents(const platform::foundation::Value::Array& components,
                                      const std::optional<platform::foundation::Data>& data);
};

// The vended root object: performs a message and answers its result (nil for none). Raises an
// NSException to fail it; the sender sees the same name and reason.
class DistantTarget {
 public:
  virtual ~DistantTarget() = default;
  virtual std::optional<platform::foundation::Value> performInvocation(
      const DistantInvocation& invocation) = 0;
};

class NSConnection : public std::enable_shared_from_this<NSConnection> {
  struct Key {};

 public:
  // A connection to the object vended under name on this machine (host nil or empty); nullptr
  // when no program vends that name, or for another host.
  static std::shared_ptr<NSConnection> connectionWithRegisteredName(
      const std::string& name, const std::optional<std::string>& host);
  // Vends root under name; nullptr when the name cannot be registered (in use, or not a valid
  // name). The connection stays registered until invalidate.
  static std::shared_ptr<NSConnection> serviceConnectionWithName(
      const std::string& name, std::shared_ptr<DistantTarget> root,
      std::weak_ptr<NSConnectionDelegate> delegate = {});
  // The socket name of a registered name in the runtime directory.
  static std::string serviceNameForRegisteredName(const std::string& name);

  NSConnection(Key, std::shared_ptr<platform::xpc::XPCConnection> xpc,
               std::shared_ptr<DistantTarget> root);
  ~NSConnection();
  NSConnection(const NSConnection&) = delete;
  NSConnection& operator=(const NSConnection&) = delete;

  // Seconds. A message fails with NSPortTimeoutException when its answer has not come within
  // the smaller of the two. Both are unlimited until set.
  void setRequestTimeout(double seconds);
  double requestTimeout() const;
  void setReplyTimeout(double seconds);
  double replyTimeout() const;

  void setDelegate(std::weak_ptr<NSConnectionDelegate> delegate);
  // The delegate while it lives, else nullptr.
  std::shared_ptr<NSConnectionDelegate> delegate() const;
  // The delegate for one use; *gone is set when one was set and no longer lives.
  std::shared_ptr<NSConnectionDelegate> delegateForUse(bool* gone) const;

  // The peer process of a connection to or from another program (null for a vending one).
  const platform::codesign::AuditedConnection* peer() const;

  // A proxy of the peer's root object. Raises NSObjectInaccessibleException on an invalid
  // connection.
  std::shared_ptr<NSDistantObject> rootProxy();

  // Ends the connection (and a vended name's registration); idempotent. Posts the death
  // notification when the connection was valid.
  void invalidate();
  bool isValid() const;

  // Sends a message to the peer's root object and waits for its result (a one-way message does
  // not wait and answers nil). Raises as described above.
  std::optional<platform::foundation::Value> sendInvocation(const DistantInvocation& invocation,
                                                            bool oneway);

 private:
  friend class NSConnectionListenerDelegate;
  friend class NSConnectionWireEndpoint;
  static std::shared_ptr<NSConnection> make(std::shared_ptr<platform::xpc::XPCConnection> xpc,
                                            std::shared_ptr<DistantTarget> root);
  void died();

  mutable std::mutex m_;
  std::shared_ptr<platform::xpc::XPCConnection> xpc_;
  std::shared_ptr<platform::xpc::XPCListener> listener_;  // a vending connection's
  std::shared_ptr<void> listenerDelegate_;
  std::vector<std::shared_ptr<NSConnection>> children_;
  std::shared_ptr<DistantTarget> root_;  // what this connection vends (may be null)
  std::weak_ptr<NSConnectionDelegate> delegate_;
  bool hasDelegate_ = false;  // delegate_ was set to an object (it may be gone since)
  double requestTimeout_;
  double replyTimeout_;
  bool valid_ = true;
};

// The local stand-in of a peer's root object. With a protocol set, only messages the protocol
// declares are sent; others raise NSInvalidArgumentException without reaching the peer.
class NSDistantObject {
 public:
  explicit NSDistantObject(std::shared_ptr<NSConnection> connection)
      : connection_(std::move(connection)) {}

  void setProtocolForProxy(std::shared_ptr<const DistantProtocol> protocol);
  const std::shared_ptr<NSConnection>& connectionForProxy() const { return connection_; }

  // Sends the message and stores its result in the invocation's return value.
  void forwardInvocation(DistantInvocation& invocation);

 private:
  std::shared_ptr<NSConnection> connection_;
  std::mutex m_;
  std::shared_ptr<const DistantProtocol> protocol_;
};

}  // namespace platform::xpc
