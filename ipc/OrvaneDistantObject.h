#pragma once

// The local representative of an object that another program of the product vends over
// distributed objects under a registered name. Every message of the named protocol is forwarded
// to the server's root proxy, connecting on first use, retried when asked, and no communication
// failure reaches the caller: a failed message answers nil and leaves its record in
// recentException(). The connection is dropped when the server announces its start or dies.
//
// Both ends attach a 16-byte token made from the boot time and a built-in table: this side sends
// the system token and accepts only answers carrying the client token (ZelConnectionAuthenticator
// is the vending side's counterpart).
//
// The time-outs of its connections and the pause between two tries are ipc::timing()'s (distant...
// fields), read each time a connection is made or a try waits.
//
// Used from one thread at a time by its owner; the notification observers run on the centers'
// delivery threads, so the connection state sits behind a lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/NSProtocolChecker.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/NSException.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/xpc/DistantProtocol.h"
#include "platform/xpc/NSConnection.h"

// The machine's boot time in whole seconds since 1970; -1.0 (after a line on standard error)
// when it cannot be read.
double systemBootTime();
// The 16-byte tokens of this boot.
platform::foundation::Data systemProfileData();
platform::foundation::Data clientProfileData();
// The tokens for a given boot time.
platform::foundation::Data systemProfileDataForBootTime(double bootTime);
platform::foundation::Data clientProfileDataForBootTime(double bootTime);

inline constexpr const char* OrvaneNilProxyException = "OrvaneNilProxyException";

// Made only through its factories (or a subclass's), owned by a shared_ptr: its connections hold
// it weakly as their delegate.
class OrvaneDistantObject : public platform::xpc::NSConnectionDelegate,
                            public std::enable_shared_from_this<OrvaneDistantObject> {
 protected:
  // Only the class and its subclasses make objects; `{}` cannot make one elsewhere.
  struct Key {
    explicit Key() = default;
  };

 public:
  // No name, no protocol, no notification: an object that finds no server.
  static std::shared_ptr<OrvaneDistantObject> init();
  static std::shared_ptr<OrvaneDistantObject> initWithName(
      const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
      const std::optional<std::string>& startUpNotificationName);
  // Sets both process-wide time-outs (distantRequestTimeout and distantReplyTimeout of
  // ipc::timing()) to 300 s first.
  static std::shared_ptr<OrvaneDistantObject> initWithName(
      const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
      const std::optional<std::string>& startUpNotificationName, bool retryAfterException);
  // Sets the process-wide reply time-out to replyTimeout seconds first (to the millisecond).
  static std::shared_ptr<OrvaneDistantObject> initWithName(
      const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
      const std::optional<std::string>& startUpNotificationName, bool retryAfterException,
      double replyTimeout);

  explicit OrvaneDistantObject(Key);
  OrvaneDistantObject(Key, const std::optional<std::string>& name,
                      const std::optional<std::string>& protocolName,
                      const std::optional<std::string>& startUpNotificationName);
  OrvaneDistantObject(Key, const std::optional<std::string>& name,
                      const std::optional<std::string>& protocolName,
                      const std::optional<std::string>& startUpNotificationName,
                      bool retryAfterException);
  OrvaneDistantObject(Key, const std::optional<std::string>& name,
                      const std::optional<std::string>& protocolName,
                      const std::optional<std::string>& startUpNotificationName,
                      bool retryAfterException, double replyTimeout);
  ~OrvaneDistantObject() override;
  OrvaneDistantObject(const OrvaneDistantObject&) = delete;
  OrvaneDistantObject& operator=(const OrvaneDistantObject&) = delete;

  // The held proxy, connecting first when there is none; nullptr when no server answers.
  std::shared_ptr<platform::xpc::NSDistantObject> rootProxy();
  void setRootProxy(std::shared_ptr<platform::xpc::NSDistantObject> proxy);
  bool isProxyValid();

  // The server started: drops the proxy and the connection.
  virtual void serverDidStart(const platform::notify::Notification& notification);
  // Drops the proxy and the connection when the dead connection is this object's.
  void connectionDidDieNotification(const platform::foundation::Notification& notification);

  std::shared_ptr<NSProtocolChecker> poser();

  // Sends a message: forwarded when the protocol declares it, else raised as unrecognised
  // (NSInvalidArgumentException). The result is in the invocation's return value; nil when
  // every try failed.
  virtual void forwardInvocation(platform::xpc::DistantInvocation& invocation);
  // The same, answering the result.
  std::optional<platform::foundation::Value> sendMessage(
      std::string selector, platform::foundation::Value::Array arguments);

  bool respondsToSelector(std::string_view selector) const;
  bool conformsToProtocol(std::string_view protocolName) const;
  // The declaration of a selector the object forwards; nullptr for any other.
  const platform::xpc::DistantProtocol::Operation* methodSignatureForSelector(
      std::string_view selector) const;

  // As the delegate of its connection: vends nothing, sends the system token, accepts the
  // client token only.
  bool connection(const std::shared_ptr<platform::xpc::NSConnection>& parent,
                  const std::shared_ptr<platform::xpc::NSConnection>& newConnection) override;
  std::optional<platform::foundation::Data> authenticationDataForComponents(
      const platform::foundation::Value::Array& components) override;
  bool authenticateComponents(const platform::foundation::Value::Array& components,
                              const std::optional<platform::foundation::Data>& data) override;

  const std::string& protocolName() const { return remoteProtocolString_; }
  const std::string& remoteServerName() const { return remoteServerName_; }
  const std::optional<std::string>& serverDidStartNotificationName() const {
    return serverDidStartNotificationName_;
  }
  std::shared_ptr<platform::xpc::NSConnection> connection();
  void setConnection(std::shared_ptr<platform::xpc::NSConnection> connection);
  std::optional<platform::foundation::NSException> recentException() const;
  void setRecentException(std::optional<platform::foundation::NSException> exception);
  bool shouldPersistConnection() const { return persistConnection_; }
  void setPersistConnection(bool persist) { persistConnection_ = persist; }
  bool retryAfterException() const { return retryAfterException_; }

 protected:
  // Selectors that a subclass implements itself; they are never forwarded.
  virtual bool implementsSelector(std::string_view) const { return false; }

 private:
  void setUp(const std::optional<std::string>& name, const std::optional<std::string>& protocolName,
             const std::optional<std::string>& startUpNotificationName);
  void dropConnection(bool invalidate);

  std::string remoteServerName_;
  std::string remoteProtocolString_;
  std::optional<std::string> serverDidStartNotificationName_;
  std::atomic<bool> persistConnection_{false};
  bool retryAfterException_ = false;
  bool observingStart_ = false;
  std::optional<platform::foundation::NotificationCenter::Token> deathObserver_;

  mutable std::mutex m_;
  std::shared_ptr<platform::xpc::NSDistantObject> rootProxy_;
  std::shared_ptr<platform::xpc::NSConnection> connection_;
  std::optional<platform::foundation::NSException> recentException_;
};
