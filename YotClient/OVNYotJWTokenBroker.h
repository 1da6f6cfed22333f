#pragma once

// The JSON web token of a registered endpoint: one request per call, the decoded reply to the
// delegate. Every request ends in exactly one of the two callbacks.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "YotClient/OVNYotHttpHelper.h"
#include "platform/foundation/Value.h"

class OVNYotJWTokenBroker;

class OVNYotJWTokenDelegate {
 public:
  virtual ~OVNYotJWTokenDelegate() = default;
  // The reply's JSON object (nil for an empty, unusable or missing body).
  virtual void tokenHandlerDidCompleteTokenRequest(
      OVNYotJWTokenBroker& broker,
      const std::optional<platform::foundation::Value::Dictionary>& token) = 0;
  virtual void tokenHandlerDidFail(OVNYotJWTokenBroker& broker, bool needsReregistration) = 0;
};

// The bootstrap daemon's protocol, which the broker adopts.
class JWTokenBrokering {
 public:
  virtual ~JWTokenBrokering() = default;
  virtual void request(const std::string& server, const std::string& endpointId,
                       const std::string& password) = 0;
};

class OVNYotJWTokenBroker : public JWTokenBrokering,
                            public std::enable_shared_from_this<OVNYotJWTokenBroker> {
 public:
  static std::shared_ptr<OVNYotJWTokenBroker> initWithDelegate(
      std::weak_ptr<OVNYotJWTokenDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper());

  void request(const std::string& server, const std::string& endpointId,
               const std::string& password) override;
  static std::optional<platform::foundation::Value::Dictionary> extractTokenInfo(
      const std::optional<platform::foundation::Data>& data);

  bool persistMsgTrails() const { return persistMsgTrails_; }
  void setPersistMsgTrails(bool value) { persistMsgTrails_ = value; }

 private:
  OVNYotJWTokenBroker() = default;
  void failure(bool needsReregistration);

  std::weak_ptr<OVNYotJWTokenDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::atomic<bool> persistMsgTrails_{false};
};
