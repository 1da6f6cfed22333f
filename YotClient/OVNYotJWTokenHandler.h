#pragma once

// The JSON web token of the endpoint: asks the token broker for one with the endpoint's
// credentials, checks the reply, stores the token's lifetime in the configuration daemon
// ("OVNYotJWTokenLifetime" of the Yot domain, notify YES) and runs a one-shot expiry timer on the
// main run loop. The timer is restarted at every new token (twice: after the write, and at the
// daemon's change notification) and at every change of the stored lifetime; a replaced timer's
// firing is ignored.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "YotClient/OVNYotClock.h"
#include "YotClient/OVNYotJWTokenBroker.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNXPCClientHelper.h"

class OVNYotJWTokenHandler;

class OVNYotJWTokenHandlerDelegate {
 public:
  virtual ~OVNYotJWTokenHandlerDelegate() = default;
  virtual void tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenHandler& handler,
                                                   const std::string& token,
                                                   const std::string& deviceId,
                                                   const std::string& tenantId,
                                                   const platform::foundation::Date& expiry) = 0;
  virtual void tokenHandlerExpiredToken(OVNYotJWTokenHandler& handler) = 0;
  virtual void tokenHandlerDidFail(OVNYotJWTokenHandler& handler, bool needsReregistration) = 0;
};

inline constexpr const char* kOVNYotJWTokenLifetimeKey = "OVNYotJWTokenLifetime";

class OVNYotJWTokenHandler : public OVNYotJWTokenDelegate,
                             public std::enable_shared_from_this<OVNYotJWTokenHandler> {
 public:
  // The bounded waits on the configuration daemon (seconds): safety nets, the daemon answers at
  // once when it is there.
  struct Timing {
    double configServiceWait = 5;
  };
  static void setTiming(Timing timing);
  static Timing timing();

  static std::shared_ptr<OVNYotJWTokenHandler> initWithDelegate(
      std::weak_ptr<OVNYotJWTokenHandlerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper(),
      std::shared_ptr<OVNYotClock> clock = OVNYotClock::system());
  ~OVNYotJWTokenHandler() override;

  bool setPreferredServer(const std::optional<std::string>& server,
                          const std::optional<std::string>& endpointId,
                          const std::optional<std::string>& password);
  void enableMessageTrails(bool value);
  // Waits (bounded) for the configuration service, then asks the broker.
  void request();

  // OVNYotJWTokenDelegate
  void tokenHandlerDidCompleteTokenRequest(
      OVNYotJWTokenBroker& broker,
      const std::optional<platform::foundation::Value::Dictionary>& token) override;
  void tokenHandlerDidFail(OVNYotJWTokenBroker& broker, bool needsReregistration) override;

  // Stores the lifetime (bounded wait), then queues the timer's restart on the main queue.
  void setLifetime(double seconds);
  // The stored lifetime; 0 when missing, not above 0, or the daemon did not answer in time.
  double getLifetime();
  // On the main thread: the stored lifetime when above 0, else the argument; a new one-shot
  // timer when that is above 0.
  void resetExpirationTimerToInterval(double seconds);
  // A timer's firing: ignored unless it is the current expiry timer.
  void expirationTimerFired(const std::shared_ptr<OVNYotTimer>& timer);
  void handleGlobalSettingsDidChange(const OVNDistributedNotificationCenter::Notification& note);

  std::shared_ptr<OVNYotTimer> expirationTimer() const;
  std::shared_ptr<OVNYotJWTokenBroker> tokenBroker() const { return tokenBroker_; }

 private:
  OVNYotJWTokenHandler() = default;

  std::weak_ptr<OVNYotJWTokenHandlerDelegate> delegate_;
  std::shared_ptr<OVNYotClock> clock_;
  std::shared_ptr<OVNYotJWTokenBroker> tokenBroker_;
  std::unique_ptr<OVNXPCClientHelper> xpcClientHelper_;
  mutable std::mutex mutex_;
  std::optional<std::string> server_, endpointId_, password_;
  std::shared_ptr<OVNYotTimer> expirationTimer_;
};
