#pragma once

// Statuses: the latest status of every application id, sent together as one statuses document
// with an HTTP PUT; a status is not sent again while unchanged and its previous sending has not
// expired (the message cache, which the owner keeps on the handler's behalf).
//
// Posting may happen on any thread; broker replies are processed on the main queue, so the
// owner's callbacks run on the main thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "YotClient/OVNYotAuthenticationProtocol.h"
#include "YotClient/OVNYotClock.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "platform/foundation/Value.h"

class OVNYotStatusBroker;
class OVNYotStatusHandler;
class OVNYotStatusMessageCache;

class OVNYotStatusMessageCacheDelegate {
 public:
  virtual ~OVNYotStatusMessageCacheDelegate() = default;
  // The cache dictionary itself: app id -> {"expiration": date, "hash": text}.
  virtual void statusMessageCacheWillSerializeStatusCache(
      OVNYotStatusMessageCache& cache,
      const platform::foundation::Value::Dictionary& cacheData) = 0;
};

class OVNYotStatusDelegate : public OVNYotAuthenticationProtocol {
 public:
  virtual void sendStatusDidComplete(OVNYotStatusBroker& broker) = 0;
  virtual void sendStatusDidFail(OVNYotStatusBroker& broker, bool needsReregistration) = 0;
};

class OVNYotStatusHandlerDelegate : public OVNYotAuthenticationProtocol,
                                    public OVNYotStatusMessageCacheDelegate {
 public:
  virtual void sendStatusDidFail(OVNYotStatusHandler& handler, bool needsReregistration) = 0;
  virtual void sendStatusDidComplete(OVNYotStatusHandler& handler) = 0;
};

// The duplicate test: SHA-1 of the body without its timestamps, per app id, with an expiry.
class OVNYotStatusMessageCache {
 public:
  OVNYotStatusMessageCache(std::weak_ptr<OVNYotStatusMessageCacheDelegate> delegate,
                           std::shared_ptr<OVNYotClock> clock);

  // Every "<creationTime>...</creationTime>" element and timestamp='...' / timestamp="..."
  // attribute removed (case-insensitive); nothing when the expression cannot be built.
  static std::optional<std::string> stripTimestamps(const std::string& text);
  // YES (and recorded as sent) for a new, changed or expired status; NO for a repeat.
  bool shouldSendStatus(const std::string& body, const std::string& appId);
  void updateSentMessagesCache(const std::optional<std::string>& appId,
                               const std::optional<std::string>& hash);
  void logStatusMsg(const std::string& text, const std::string& appId, const std::string& hash,
                    const std::string& adjudication);
  // The trail folder: YES when it is a folder or could be made.
  static bool createLogDir(const std::string& path);
  static std::string trailFolder();
  void clearStatusCache();
  void deserializeStatusCache(const std::optional<platform::foundation::Value::Dictionary>& cache);

  bool trails() const { return trails_; }
  void setTrails(bool value) { trails_ = value; }
  std::uint64_t lifetime() const { return lifetime_; }  // minutes
  void setLifetime(std::uint64_t minutes) { lifetime_ = minutes; }
  std::uint64_t ord() const { return ord_; }
  platform::foundation::Value::Dictionary sentMessageCache() const;

 private:
  std::weak_ptr<OVNYotStatusMessageCacheDelegate> delegate_;
  std::shared_ptr<OVNYotClock> clock_;
  std::atomic<bool> trails_{false};
  std::atomic<std::uint64_t> lifetime_{10080};
  std::atomic<std::uint64_t> ord_{1};
  mutable std::mutex mutex_;
  platform::foundation::Value::Dictionary sentMessageCache_;
};

// One PUT per send, following the version 1 conventions.
class OVNYotStatusBroker : public std::enable_shared_from_this<OVNYotStatusBroker> {
 public:
  enum State : std::int32_t { Idle = 0, Sending = 1, Completed = 2, Failed = 3 };

  static std::shared_ptr<OVNYotStatusBroker> initWithDelegate(
      std::weak_ptr<OVNYotStatusDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper);

  // No document: completion at once. Not idle: ignored, no callback.
  void sendStatusToServer(const std::string& server, const std::string& endpointId,
                          const std::string& password,
                          const std::optional<platform::foundation::Data>& statuses);
  void setIdleState();
  bool isSending() const { return currentState_ == Sending; }
  std::int32_t currentState() const { return currentState_; }
  std::int32_t httpStatus() const { return httpStatus_; }
  void setPersistMsgTrails(bool value) { persistMsgTrails_ = value; }
  void setShowCertsInMsgTrails(bool value) { showCertsInMsgTrails_ = value; }

 private:
  OVNYotStatusBroker() = default;
  void finish(bool needsReregistration);

  std::weak_ptr<OVNYotStatusDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::atomic<bool> persistMsgTrails_{false};
  std::atomic<bool> showCertsInMsgTrails_{false};
  std::atomic<std::int32_t> currentState_{Idle};
  std::atomic<std::int32_t> httpStatus_{0};
};

class OVNYotStatusHandler : public OVNYotStatusDelegate,
                            public std::enable_shared_from_this<OVNYotStatusHandler> {
 public:
  using Element = platform::foundation::Value::Dictionary;  // appId, creationTime, ttl, body

  static std::shared_ptr<OVNYotStatusHandler> initWithDelegate(
      std::weak_ptr<OVNYotStatusHandlerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper(),
      std::shared_ptr<OVNYotClock> clock = OVNYotClock::system());

  void setStatusMessageLifetime(std::uint64_t minutes);
  bool setPreferredServer(const std::optional<std::string>& server,
                          const std::optional<std::string>& endpointId,
                          const std::optional<std::string>& password);
  void enableStatusMessageCacheTrails(bool value);
  void enableMessageTrails(bool persist, bool showCerts);
  void sendStatus(const std::optional<std::string>& status,
                  const std::optional<std::string>& appId);
  void sendStatusesToServer();
  // The statuses document of the statuses being sent.
  platform::foundation::Data generateXmlData() const;
  void clearStatusCache();
  void deserializeStatusCache(const std::optional<platform::foundation::Value::Dictionary>& cache);

  std::shared_ptr<OVNYotStatusMessageCache> cache() const { return cache_; }
  std::shared_ptr<OVNYotStatusBroker> statusBroker() const { return statusBroker_; }
  std::map<std::string, Element> pendingStatusElements() const;
  std::map<std::string, Element> sentStatusElements() const;

  // OVNYotStatusDelegate
  void sendStatusDidComplete(OVNYotStatusBroker& broker) override;
  void sendStatusDidFail(OVNYotStatusBroker& broker, bool needsReregistration) override;
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) override;

 private:
  OVNYotStatusHandler() = default;
  platform::foundation::Data generateXmlDataLocked() const;

  std::weak_ptr<OVNYotStatusHandlerDelegate> delegate_;
  std::shared_ptr<OVNYotClock> clock_;
  std::shared_ptr<OVNYotStatusBroker> statusBroker_;
  std::shared_ptr<OVNYotStatusMessageCache> cache_;
  mutable std::mutex mutex_;  // the queues and the credentials
  std::map<std::string, Element> pendingStatusElements_;
  std::map<std::string, Element> sentStatusElements_;
  // A document is with the broker: the statuses in it stay as they are until its result is in
  // (the broker takes one upload at a time, and its success clears every status being sent).
  bool inFlight_ = false;
  std::optional<std::string> server_, endpointId_, password_;
};
