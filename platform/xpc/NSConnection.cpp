/*
 * Carries distributed objects messages over XPC, for both ends. On the sending side,
 * forwardInvocation checks the selector against the proxy's protocol, and sendInvocation passes it
 * to the wire proxy and waits for an Answer unless the message is one-way. On the vending side, a
 * listener delegate makes one child connection per accepted peer, and its endpoint authenticates
 * each message and runs it on the shared root object. The mutable state of a connection is guarded
 * by m_, and died() ends either side.
 */
#include "platform/xpc/NSConnection.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <utility>

#include "platform/dispatch/Group.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/log/Log.h"
#include "platform/xpc/XPC.h"

namespace platform::xpc {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::NotificationCenter;
using platform::foundation::NSException;
using platform::foundation::NSFailedAuthenticationException;
using platform::foundation::NSInvalidArgumentException;
using platform::foundation::NSObjectInaccessibleException;
using platform::foundation::NSPortTimeoutException;
using platform::foundation::Value;

namespace {
// The default for both timeouts; sendInvocation takes it to mean a wait without a deadline.
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

// The distributed objects log under the product's subsystem, in the "gantu" category.
const platform::log::Log& log() {
  static const platform::log::Log& handle =
      platform::log::Log::create("com.orvane.quarnel", "gantu");
  return handle;
}
}  // namespace

// One message over the XPC layer: the sender's authentication data, the selector and the
// arguments; the answer carries the receiver's data and either the result or an exception.
class NSConnectionWireProtocol {
 public:
  using Token = std::optional<Data>;
  using AnswerReply =
      Reply<Token, std::optional<Value>, std::optional<std::string>, std::optional<std::string>>;
  static constexpr const char* kProtocolName = "NSConnectionWireProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<NSConnectionWireProtocol>& table);

  virtual ~NSConnectionWireProtocol() = default;
  virtual void invokeWithToken(Token token, std::string selector, Value arguments,
                               AnswerReply reply) = 0;
  virtual void invokeOnewayWithToken(Token token, std::string selector, Value arguments) = 0;
};

namespace {
// The sender's side of the wire protocol: each call is packed under its selector. The strings must
// match those in describeOperations, or the receiver cannot tell which method is meant.
class NSConnectionWireProxy : public NSConnectionWireProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;
  void invokeWithToken(Token token, std::string selector, Value arguments,
                       AnswerReply reply) override {
    invoke("invokeWithToken:selector:arguments:withReply:", token, selector, arguments,
           std::move(reply));
  }
  void invokeOnewayWithToken(Token token, std::string selector, Value arguments) override {
    invoke("invokeOnewayWithToken:selector:arguments:", token, selector, arguments);
  }
};

std::shared_ptr<const XPCInterface> wireInterface() {
  // Allocated once and not destroyed, so connections still in use during exit can rely on it.
  // Senders and the vending side share this one description.
  static const auto& interface =
      *new auto(XPCInterface::interfaceWithProtocol<NSConnectionWireProtocol>());
  return interface;
}
}  // namespace

void NSConnectionWireProtocol::describeOperations(
    platform::xpc::ProtocolTable<NSConnectionWireProtocol>& table) {
  table
      .add("invokeWithToken:selector:arguments:withReply:",
           &NSConnectionWireProtocol::invokeWithToken)
      .add("invokeOnewayWithToken:selector:arguments:",
           &NSConnectionWireProtocol::invokeOnewayWithToken)
      .proxy<NSConnectionWireProxy>();
}

// The vending side of one child connection: checks the sender's data, runs the message on the
// vended object and answers with this side's data.
class NSConnectionWireEndpoint : public NSConnectionWireProtocol {
 public:
  // Held weakly because the connection owns the XPC connection that this endpoint is exported on;
  // a strong pointer could close a cycle.
  explicit NSConnectionWireEndpoint(std::weak_ptr<NSConnection> connection)
      : connection_(std::move(connection)) {}

  void invokeWithToken(Token token, std::string selector, Value arguments,
                       AnswerReply reply) override {
    auto connection = connection_.lock();
    if (!connection) {
      reply(std::nullopt, std::nullopt, std::string(NSObjectInaccessibleException),
            std::string("the connection is gone"));
      return;
    }
    bool gone = false;
    // A delegate that was set and has since been destroyed is told apart from one that was never
    // set. The first refuses the message, as its checks can no longer be made; the second lets it
    // run unchecked.
    const std::shared_ptr<NSConnectionDelegate> delegate = connection->delegateForUse(&gone);
    if (gone) {
      log().error("Refused message %{public}@: the connection's delegate is gone", selector);
      reply(std::nullopt, std::nullopt, std::string(NSFailedAuthenticationException),
            std::string("the connection's delegate is gone"));
      return;
    }
    Token answerToken;
    // Made from the selector alone. The sender verifies it with the same single component, so the
    // two places must change together.
    if (delegate) answerToken = delegate->authenticationDataForComponents({Value(selector)});
    std::string name, reason;
    std::optional<Value> result;
    if (perform(*connection, delegate.get(), token, selector, std::move(arguments), &result, &name,
                &reason)) {
      // Success is marked by the missing exception name, not by a result: a method that returns
      // nil answers with neither.
      reply(answerToken, result, std::nullopt, std::nullopt);
    } else {
      reply(answerToken, std::nullopt, name, reason);
    }
  }

  void invokeOnewayWithToken(Token token, std::string selector, Value arguments) override {
    auto connection = connection_.lock();
    if (!connection) return;
    bool gone = false;
    const std::shared_ptr<NSConnectionDelegate> delegate = connection->delegateForUse(&gone);
    if (gone) {
      log().error("Refused message %{public}@: the connection's delegate is gone", selector);
      return;
    }
    std::string name, reason;
    std::optional<Value> result;
    // The sender of a one-way message hears nothing back, so a failure leaves its only trace in
    // this log.
    if (!perform(*connection, delegate.get(), token, selector, std::move(arguments), &result, &name,
                 &reason))
      log().error("One-way message %{public}@ failed: %{public}@ %{public}@", selector, name,
                  reason);
  }

 private:
  // Returns true with the result set, or false with name and reason set for the sender to throw.
  // Authentication comes before the root object is looked up.
  static bool perform(NSConnection& connection, NSConnectionDelegate* delegate, const Token& token,
                      const std::string& selector, Value arguments, std::optional<Value>* result,
                      std::string* name, std::string* reason) {
    const Value::Array* args = arguments.asArray();
    // A value that is not an array counts as an empty argument list.
    DistantInvocation invocation{selector, args ? *args : Value::Array{}, std::nullopt};
    // The components are the selector and the argument array, the same two the sender computed its
    // data from in sendInvocation.
    if (delegate &&
        !delegate->authenticateComponents({Value(selector), Value(invocation.arguments)}, token)) {
      log().error("Refused message %{public}@: authentication failed", selector);
      *name = NSFailedAuthenticationException;
      *reason = "the message's authentication data was refused";
      return false;
    }
    std::shared_ptr<DistantTarget> root;
    {
      // The lock covers just the copy. The target runs without it and may therefore use the
      // connection itself.
      std::lock_guard lock(connection.m_);
      root = connection.root_;
    }
    if (!root) {
      *name = NSObjectInaccessibleException;
      *reason = "nothing is vended on this connection";
      return false;
    }
    try {
      *result = root->performInvocation(invocation);
      return true;
    } catch (const NSException& e) {
      *name = e.name();
      *reason = e.reason();
    } catch (const std::exception& e) {
      *name = "NSGenericException";
      *reason = e.what();
    }
    return false;
  }

  std::weak_ptr<NSConnection> connection_;
};

// Accepts the programs that look a vended name up: one child connection each.
class NSConnectionListenerDelegate : public platform::xpc::XPCListenerDelegate {
 public:
  NSConnectionListenerDelegate(std::weak_ptr<NSConnection> parent,
                               std::shared_ptr<DistantTarget> root)
      : parent_(std::move(parent)), root_(std::move(root)) {}

  bool shouldAcceptNewConnection(const std::shared_ptr<XPCListener>&,
                                 const std::shared_ptr<XPCConnection>& xpc) override {
    auto parent = parent_.lock();
    // A name whose connection has ended takes no more peers, even if the listener still delivers
    // one.
    if (!parent || !parent->isValid()) return false;
    // Every child vends the same root. It starts without a delegate of its own; the parent's
    // delegate receives it below and can set one before any message is served.
    auto child = NSConnection::make(xpc, root_);
    xpc->setExportedInterface(wireInterface());
    xpc->setExportedObject<NSConnectionWireProtocol>(
        std::make_shared<NSConnectionWireEndpoint>(child));
    bool gone = false;
    // Without a delegate the peer is accepted. With one, its connection() decides, and a delegate
    // that has gone away counts as a refusal.
    if (const std::shared_ptr<NSConnectionDelegate> delegate = parent->delegateForUse(&gone);
        gone || (delegate && !delegate->connection(parent, child))) {
      log().error("Refused a new connection to a vended object");
      return false;
    }
    // The handler belongs to the XPC connection that the child owns, so a strong pointer in it
    // would keep the child alive.
    std::weak_ptr<NSConnection> weakChild = child;
    std::weak_ptr<NSConnection> weakParent = parent;
    xpc->setInvalidationHandler([weakChild, weakParent] {
      auto c = weakChild.lock();
      if (!c) return;
      // Called before the parent's lock is taken, so the two connections' locks are not held
      // together. If the parent has died meanwhile, its list is already empty and the erase finds
      // nothing.
      c->died();
      if (auto p = weakParent.lock()) {
        std::lock_guard lock(p->m_);
        std::erase(p->children_, c);
      }
    });
    {
      // The endpoint knows the child only weakly, so the parent's list must hold it before
      // messages can arrive.
      std::lock_guard lock(parent->m_);
      parent->children_.push_back(child);
    }
    // Comes last: the interface, the exported object and the handler must be in place when the
    // first message is read.
    xpc->resume();
    return true;
  }

 private:
  std::weak_ptr<NSConnection> parent_;
  std::shared_ptr<DistantTarget> root_;
};

// The three defaults accept every connection, send no authentication data and accept whatever data
// arrives. A delegate overrides those it wants to decide.
bool NSConnectionDelegate::connection(const std::shared_ptr<NSConnection>&,
                                      const std::shared_ptr<NSConnection>&) {
  return true;
}

std::optional<Data> NSConnectionDelegate::authenticationDataForComponents(const Value::Array&) {
  return std::nullopt;
}

bool NSConnectionDelegate::authenticateComponents(const Value::Array&, const std::optional<Data>&) {
  return true;
}

// A connection made by name has an XPC connection and no root, a vending parent has a root and no
// XPC connection, and a child has both.
NSConnection::NSConnection(Key, std::shared_ptr<XPCConnection> xpc,
                           std::shared_ptr<DistantTarget> root)
    : xpc_(std::move(xpc)),
      root_(std::move(root)),
      requestTimeout_(kUnlimited),
      replyTimeout_(kUnlimited) {}

// Does not go through died(), which needs shared_from_this() and would throw here. The handlers
// are cleared first, so invalidating does not call back into a connection that is being destroyed.
NSConnection::~NSConnection() {
  if (xpc_) {
    xpc_->setInterruptionHandler(nullptr);
    xpc_->setInvalidationHandler(nullptr);
    xpc_->invalidate();
  }
  if (listener_) listener_->invalidate();
  for (auto& child : children_) child->invalidate();
}

// Connections must be owned by a shared pointer, because rootProxy() and died() call
// shared_from_this().
std::shared_ptr<NSConnection> NSConnection::make(std::shared_ptr<XPCConnection> xpc,
                                                 std::shared_ptr<DistantTarget> root) {
  return std::make_shared<NSConnection>(Key{}, std::move(xpc), std::move(root));
}

const platform::codesign::AuditedConnection* NSConnection::peer() const { return xpc_.get(); }

// Both the vending and the looking-up side go through this, so "viewer" is registered and found as
// "do.viewer".
std::string NSConnection::serviceNameForRegisteredName(const std::string& name) {
  return "do." + name;
}

std::shared_ptr<NSConnection> NSConnection::connectionWithRegisteredName(
    const std::string& name, const std::optional<std::string>& host) {
  // Names are looked up on this machine alone: a host that is missing or empty is fine, any other
  // gives nullptr.
  if (name.empty() || (host && !host->empty())) return nullptr;
  auto xpc = XPCConnection::initWithMachServiceName(serviceNameForRegisteredName(name));
  xpc->setRemoteObjectInterface(wireInterface());
  auto connection = make(xpc, nullptr);
  std::weak_ptr<NSConnection> weak = connection;
  // A vended object's program that went away does not come back on the same connection.
  auto dead = [weak] {
    if (auto c = weak.lock()) c->died();
  };
  // Interruption is treated like invalidation, so either one ends the connection for good; died()
  // ignores the second if both come.
  xpc->setInterruptionHandler(dead);
  xpc->setInvalidationHandler(dead);
  xpc->resume();
  if (!xpc->isValid()) {
    std::lock_guard lock(connection->m_);
    connection->valid_ = false;
    return nullptr;
  }
  return connection;
}

std::shared_ptr<NSConnection> NSConnection::serviceConnectionWithName(
    const std::string& name, std::shared_ptr<DistantTarget> root,
    std::weak_ptr<NSConnectionDelegate> delegate) {
  if (name.empty()) return nullptr;
  // This parent has no XPC connection, so it cannot send messages itself: sendInvocation throws on
  // it.
  auto connection = make(nullptr, root);
  // Set before the listener starts, so that the first peer already meets the delegate's decision.
  connection->setDelegate(std::move(delegate));
  auto listener = XPCListener::initWithMachServiceName(serviceNameForRegisteredName(name));
  auto listenerDelegate = std::make_shared<NSConnectionListenerDelegate>(connection, root);
  listener->setDelegate(listenerDelegate);
  // The connection owns the listener and its delegate, while that delegate points back weakly, so
  // they do not keep each other alive.
  connection->listener_ = listener;
  connection->listenerDelegate_ = listenerDelegate;
  // On failure the caller gets nullptr. valid_ is cleared directly and not through died(), so no
  // notification is posted for a connection nobody has received.
  if (!listener->resume()) {
    log().error("Cannot register the vended object's name %{public}@", name);
    std::lock_guard lock(connection->m_);
    connection->valid_ = false;
    return nullptr;
  }
  return connection;
}

void NSConnection::setRequestTimeout(double seconds) {
  std::lock_guard lock(m_);
  requestTimeout_ = seconds;
}

double NSConnection::requestTimeout() const {
  std::lock_guard lock(m_);
  return requestTimeout_;
}

void NSConnection::setReplyTimeout(double seconds) {
  std::lock_guard lock(m_);
  replyTimeout_ = seconds;
}

double NSConnection::replyTimeout() const {
  std::lock_guard lock(m_);
  return replyTimeout_;
}

void NSConnection::setDelegate(std::weak_ptr<NSConnectionDelegate> delegate) {
  // A weak pointer to an object already destroyed still orders apart from an empty one. Passing
  // such a pointer therefore counts as a delegate that is gone, not as having none.
  const std::weak_ptr<NSConnectionDelegate> none;
  std::lock_guard lock(m_);
  // Empty (never pointed at an object) unless it orders apart from an empty one.
  hasDelegate_ = delegate.owner_before(none) || none.owner_before(delegate);
  delegate_ = std::move(delegate);
}

std::shared_ptr<NSConnectionDelegate> NSConnection::delegate() const {
  std::lock_guard lock(m_);
  return delegate_.lock();
}

// Three outcomes: a live delegate, nullptr with gone false when none was set, and nullptr with
// gone true when the one set no longer exists. The returned pointer keeps the delegate alive while
// it is used.
std::shared_ptr<NSConnectionDelegate> NSConnection::delegateForUse(bool* gone) const {
  std::lock_guard lock(m_);
  auto delegate = delegate_.lock();
  *gone = hasDelegate_ && !delegate;
  return delegate;
}

std::shared_ptr<NSDistantObject> NSConnection::rootProxy() {
  if (!isValid()) throw NSException(NSObjectInaccessibleException, "the connection is invalid");
  return std::make_shared<NSDistantObject>(shared_from_this());
}

bool NSConnection::isValid() const {
  std::lock_guard lock(m_);
  return valid_;
}

void NSConnection::invalidate() { died(); }

// The first caller clears valid_ and takes the children; later calls return at once, so the
// notification is posted one time.
void NSConnection::died() {
  std::shared_ptr<XPCConnection> xpc;
  std::shared_ptr<XPCListener> listener;
  std::vector<std::shared_ptr<NSConnection>> children;
  {
    std::lock_guard lock(m_);
    if (!valid_) return;
    valid_ = false;
    xpc = xpc_;
    listener = listener_;
    children.swap(children_);
  }
  // Done after the lock is released, because invalidating can run handlers that call died() again
  // or take this connection's lock to remove a child.
  if (xpc) xpc->invalidate();
  if (listener) listener->invalidate();
  for (auto& child : children) child->invalidate();
  NotificationCenter::defaultCenter().postNotificationName(NSConnectionDidDieNotification,
                                                           shared_from_this());
}

namespace {
// The answer of one message, filled on the XPC thread, awaited on the sender's.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Data> token;
  std::optional<Value> result;
  std::optional<std::string> exceptionName;
  std::string reason;

  void set(std::optional<Data> t, std::optional<Value> r, std::optional<std::string> name,
           std::string why) {
    std::lock_guard lock(m);
    // The first outcome wins. An error that arrives after the reply, or the reverse, must not
    // change what the waiting thread is about to read.
    if (done) return;
    done = true;
    token = std::move(t);
    result = std::move(r);
    exceptionName = std::move(name);
    reason = std::move(why);
    cv.notify_all();
  }
};
}  // namespace

// Throws NSException for an invalid connection, a vanished delegate, a timeout, a refused answer
// and whatever the receiver reports. A nil return is a nil result or a one-way message.
std::optional<Value> NSConnection::sendInvocation(const DistantInvocation& invocation,
                                                  bool oneway) {
  std::shared_ptr<XPCConnection> xpc;
  std::shared_ptr<NSConnectionDelegate> delegate;  // held for this message
  bool gone = false;
  double limit;
  {
    // Everything the message needs is copied under one lock, so a change of delegate or timeout
    // during the wait does not affect it.
    std::lock_guard lock(m_);
    if (!valid_ || !xpc_)
      throw NSException(NSObjectInaccessibleException, "the connection is invalid");
    xpc = xpc_;
    delegate = delegate_.lock();
    gone = hasDelegate_ && !delegate;
    // Sending and answering share a single wait, so the shorter timeout applies to both: 5 seconds
    // for requests and 60 for replies gives 5 in all.
    limit = std::min(requestTimeout_, replyTimeout_);
  }
  if (gone) throw NSException(NSFailedAuthenticationException, "the connection's delegate is gone");
  const Value arguments(invocation.arguments);
  std::optional<Data> token;
  // Covers the selector and the arguments, in the order the receiver passes them to
  // authenticateComponents.
  if (delegate)
    token = delegate->authenticationDataForComponents({Value(invocation.selector), arguments});

  // Shared with both callbacks, since one may still run after a timeout has thrown and this frame
  // is gone.
  auto answer = std::make_shared<Answer>();
  auto proxy =
      xpc->remoteObjectProxyWithErrorHandler<NSConnectionWireProtocol>([answer](const Error& e) {
        answer->set(std::nullopt, std::nullopt, std::string(NSObjectInaccessibleException),
                    e.localizedDescription());
      });
  // Returns without looking at the answer, so a delivery error for a one-way message is not
  // reported to the caller.
  if (oneway) {
    proxy->invokeOnewayWithToken(token, invocation.selector, arguments);
    return std::nullopt;
  }
  proxy->invokeWithToken(token, invocation.selector, arguments,
                         [answer](std::optional<Data> t, std::optional<Value> r,
                                  std::optional<std::string> name, std::optional<std::string> why) {
                           answer->set(std::move(t), std::move(r), std::move(name),
                                       why.value_or(""));
                         });
  // The answer is waited for below, on a condition: the thread's next group wait must not take
  // this call's connection to read it (see platform::dispatch::setNextWaitAssist).
  platform::dispatch::setNextWaitAssist(nullptr);
  {
    std::unique_lock lock(answer->m);
    auto ready = [&] { return answer->done; };
    // Written as a negation so that infinity and NaN both wait without a deadline; converting such
    // a value to a clock duration would not work. A limit of 30 waits 30 seconds, and a negative
    // one is raised to 0.
    if (!(limit < 1e9)) {
      answer->cv.wait(lock, ready);
    } else if (!answer->cv.wait_for(lock, std::chrono::duration<double>(std::max(limit, 0.0)),
                                    ready)) {
      // The connection stays valid after a timeout, and a late reply lands in an Answer that
      // nobody reads.
      throw NSException(NSPortTimeoutException, "connection timeout: did not receive reply");
    }
  }
  // Delivery errors and exceptions from the receiver arrive in the same field, so the caller sees
  // both as an NSException with its original name.
  if (answer->exceptionName) throw NSException(*answer->exceptionName, answer->reason);
  if (delegate && !delegate->authenticateComponents({Value(invocation.selector)}, answer->token))
    throw NSException(NSFailedAuthenticationException,
                      "the answer's authentication data was refused");
  return answer->result;
}

// Without a protocol, selectors are not checked and every message waits for its answer.
void NSDistantObject::setProtocolForProxy(std::shared_ptr<const DistantProtocol> protocol) {
  std::lock_guard lock(m_);
  protocol_ = std::move(protocol);
}

void NSDistantObject::forwardInvocation(DistantInvocation& invocation) {
  std::shared_ptr<const DistantProtocol> protocol;
  {
    // Copied so that the lock is free while the message is under way, which may take as long as
    // the timeouts allow.
    std::lock_guard lock(m_);
    protocol = protocol_;
  }
  bool oneway = false;
  if (protocol) {
    const auto* op = protocol->operation(invocation.selector);
    // An undeclared selector fails here, before anything is sent.
    if (!op)
      throw NSException(NSInvalidArgumentException,
                        invocation.selector + " is not declared by " + protocol->name());
    oneway = op->oneway;
  }
  // If sending throws, the assignment does not happen and the invocation keeps its earlier return
  // value. A one-way message sets it to nil.
  invocation.returnValue = connection_->sendInvocation(invocation, oneway);
}

}  // namespace platform::xpc
