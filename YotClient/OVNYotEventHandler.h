#pragma once

// Events: every event is delivered, in order, and survives a restart. It is first written to a
// file of its own in the event cache folder, then queued in memory, sent in batches with an HTTP
// POST, and its file is deleted only once the batch that carried it was accepted.
//
// Posting may happen on any thread (the queues change under the handler's lock); the
// persistence calls its delegate synchronously on the posting thread; broker replies are
// processed on the main queue, so the owner's callbacks run on the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotAuthenticationProtocol.h"
#include "YotClient/OVNYotClock.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "platform/foundation/Value.h"

class OVNYotEventBroker;
class OVNYotEventHandler;
class OVNYotEventPersistence;

class OVNYotEventDelegate : public OVNYotAuthenticationProtocol {
 public:
  virtual void sendEventDidComplete(OVNYotEventBroker& broker) = 0;
  virtual void sendEventDidFail(OVNYotEventBroker& broker, bool needsReregistration) = 0;
};

class OVNYotEventHandlerDelegate : public OVNYotAuthenticationProtocol {
 public:
  virtual void sendEventDidFail(OVNYotEventHandler& handler, bool needsReregistration) = 0;
  virtual void sendEventDidComplete(OVNYotEventHandler& handler) = 0;
};

class OVNYotEventPersistenceDelegate {
 public:
  virtual ~OVNYotEventPersistenceDelegate() = default;
  virtual void eventPersistenceEvent(OVNYotEventPersistence& persistence, const std::string& event,
                                     const std::string& appId, const std::string& token) = 0;
};

// Lengths of event texts in UTF-16 code units, as the service counts them.
std::size_t OVNYotUTF16Length(const std::string& text);

// The event files: one per event, named "<appId>-<UPPER-CASE UUID>", with their expiry (14 days
// from creation) and size limit (102,400 bytes) applied at start.
class OVNYotEventPersistence {
 public:
  static constexpr double kExpiry = 1209600;              // seconds
  static constexpr std::uintmax_t kMaxFileSize = 102400;  // bytes

  // The delegate is not owned (the handler owns the persistence).
  OVNYotEventPersistence(std::string location, OVNYotEventPersistenceDelegate* delegate,
                         std::shared_ptr<OVNYotClock> clock);

  // Something that is not a folder exists there.
  static bool fileExistsAtPath(const std::string& path);
  std::string pathToToken(const std::string& token) const;
  void addEvent(const std::string& event, const std::string& appId);
  // The app id a token names (the text before its first "-", decoded).
  static std::string getAppIdFromToken(const std::string& token);
  // The token's first part for an app id: an app id is encoded so that it names a file in the
  // folder and its own "-" cannot be taken for the separator.
  static std::string tokenPrefixForAppId(const std::string& appId);
  bool isItemStillValid(const std::string& path) const;
  bool isItemValidSize(const std::string& path) const;
  void resendEvents();
  void tokenDelivered(const std::string& token);
  void purgePersistedEvents();

  const std::optional<std::string>& location() const { return location_; }

 private:
  OVNYotEventPersistenceDelegate* delegate_;
  std::optional<std::string> location_;
  std::shared_ptr<OVNYotClock> clock_;
};

// One POST per batch, following the version 1 conventions.
class OVNYotEventBroker : public std::enable_shared_from_this<OVNYotEventBroker> {
 public:
  enum State : std::int32_t { Idle = 0, Sending = 1, Completed = 2, Failed = 3 };

  static std::shared_ptr<OVNYotEventBroker> initWithDelegate(
      std::weak_ptr<OVNYotEventDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper);

  // Not idle: ignored, no callback.
  void sendEventsToServer(const std::string& server, const std::string& endpointId,
                          const std::string& password, const platform::foundation::Data& events);
  void setIdleState();
  bool isSending() const { return currentState_ == Sending; }
  std::int32_t currentState() const { return currentState_; }
  void setPersistMsgTrails(bool value) { persistMsgTrails_ = value; }

 private:
  OVNYotEventBroker() = default;
  void finish(bool needsReregistration);

  std::weak_ptr<OVNYotEventDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::atomic<bool> persistMsgTrails_{false};
  std::atomic<std::int32_t> currentState_{Idle};
  std::atomic<std::int32_t> httpStatus_{0};
};

class OVNYotEventHandler : public OVNYotEventDelegate,
                           public OVNYotEventPersistenceDelegate,
                           public std::enable_shared_from_this<OVNYotEventHandler> {
 public:
  using Record = platform::foundation::Value::Dictionary;

  static constexpr std::size_t kDiscardLength = 250000;    // UTF-16 units
  static constexpr std::size_t kOversizedLength = 100000;  // UTF-16 units
  static constexpr std::uint64_t kBatchSizeMark = 149999;  // UTF-16 units
  static constexpr std::size_t kMaxBatchCount = 128;

  // The folder "/Library/Caches/com.orvane.yot/events" under the root prefix.
  static std::string eventsFolder();

  static std::shared_ptr<OVNYotEventHandler> initWithDelegate(
      std::weak_ptr<OVNYotEventHandlerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper(),
      std::shared_ptr<OVNYotClock> clock = OVNYotClock::system());

  bool setPreferredServer(const std::optional<std::string>& server,
                          const std::optional<std::string>& endpointId,
                          const std::optional<std::string>& password);
  void enableMessageTrails(bool value);
  void startHandlingEvents();
  void sendEvent(const std::string& event, const std::string& appId);
  void sendEventInternal(const std::string& event, const std::string& appId,
                         const std::string& token);
  void sendEventsToServer();
  platform::foundation::Data generateXmlData(std::vector<Record> records) const;
  void purgeEvents();

  std::size_t pendingCount() const;
  std::size_t sentCount() const;
  std::uint64_t sendingSize() const;
  OVNYotEventPersistence& eventPersistence() { return *eventPersistence_; }

  // OVNYotEventPersistenceDelegate
  void eventPersistenceEvent(OVNYotEventPersistence& persistence, const std::string& event,
                             const std::string& appId, const std::string& token) override;
  // OVNYotEventDelegate
  void sendEventDidComplete(OVNYotEventBroker& broker) override;
  void sendEventDidFail(OVNYotEventBroker& broker, bool needsReregistration) override;
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) override;

 private:
  OVNYotEventHandler() = default;

  std::weak_ptr<OVNYotEventHandlerDelegate> delegate_;
  std::shared_ptr<OVNYotClock> clock_;
  std::shared_ptr<OVNYotEventBroker> eventBroker_;
  std::unique_ptr<OVNYotEventPersistence> eventPersistence_;
  mutable std::recursive_mutex mutex_;  // the handler's lock: queues, batch and credentials
  std::vector<Record> pendingEvents_, sentEvents_;
  std::vector<std::string> pendingTokens_, sentTokens_;
  std::uint64_t sendingSize_ = 0;
  // A batch is with the broker: it is neither grown nor sent again until its result is in (the
  // broker takes one upload at a time and its completion marks every batched event delivered).
  bool inFlight_ = false;
  std::optional<std::string> server_, endpointId_, password_;
};
