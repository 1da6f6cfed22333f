// The facade's JSON web token and the token service it offers to the product's other processes.

#include "YotClient/OVNYotClient.h"

#include "YotClient/OVNYotClientInternal.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNXPCServiceHelper.h"

using platform::foundation::Date;
using platform::foundation::Value;

namespace {

// Hands the facade's token service calls on while the facade lives: the service helper keeps its
// handler object, and must not keep the facade alive.
class TokenServiceForwarder : public OVNYotJWTokenXPCProtocol {
 public:
  explicit TokenServiceForwarder(std::weak_ptr<OVNYotClient> client) : client_(std::move(client)) {}
  // The caller gets an answer even when the client is gone: an empty one, sent at once. While the
  // call runs, the locked pointer keeps the client alive.
  void requestJWToken(platform::xpc::Reply<std::optional<Value>> reply) override {
    if (auto client = client_.lock()) {
      client->requestJWToken(std::move(reply));
    } else if (reply) {
      reply(std::nullopt);
    }
  }
  void requestJWTokenRefresh(platform::xpc::Reply<> reply) override {
    if (auto client = client_.lock()) {
      client->requestJWTokenRefresh(std::move(reply));
    } else if (reply) {
      reply();
    }
  }

 private:
  std::weak_ptr<OVNYotClient> client_;
};

}  // namespace

using OVNYotClientDetail::hasContent;
using OVNYotClientDetail::kPushTag;
using OVNYotClientDetail::kYot;
using OVNYotClientDetail::triggerSeconds;

// The token

void OVNYotClient::tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenHandler& handler,
                                                       const std::string& token,
                                                       const std::string& device,
                                                       const std::string& tenant,
                                                       const Date& expiry) {
  (void)handler;
  {
    // All four values change under one lock, so requestJWToken cannot pair a new token with an old
    // device or tenant id.
    std::lock_guard lock(mutex_);
    jwtToken_ = token;
    jwtTokenTriggerDate_ = expiry;
    deviceId_ = device;
    tenantId_ = tenant;
  }
  // The helper gets the new values before triggerWorker runs the next step.
  helper_->setJwtToken(token);
  helper_->setDeviceId(device);
  helper_->setTenantId(tenant);
  phase_ = OVNYotPhasePushCheck;
  triggerWorker();
  if (auto d = delegate()) d->setJwtTokenAvailability(true);
}

void OVNYotClient::tokenHandlerExpiredToken(OVNYotJWTokenHandler& handler) {
  (void)handler;
  {
    std::lock_guard lock(mutex_);
    // With the token already gone the delegate is not told again, so repeated reports of one
    // expiry give one notice. The phase is not touched; the next Token step finds no token and
    // requests one.
    if (!jwtToken_) return;
    jwtToken_.reset();
  }
  OrvaneDiagnostics("jwtoken", "JWT token has expired. Request new one in the next polling cycle.");
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

void OVNYotClient::tokenHandlerDidFail(OVNYotJWTokenHandler& handler, bool needsReregistration) {
  (void)handler;
  flagReregistration(needsReregistration, "Re-registration has been set by OVNYotJWTokenHandler.");
  OrvaneDiagnostics("jwtoken", "Failed to receive jwt token, notifying communications trigger");
  {
    std::lock_guard lock(mutex_);
    // Dropped before the cycle ends, so the next Token step asks for a new token instead of going
    // on with the old one.
    jwtToken_.reset();
  }
  endCycleWithError();
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

// Clears both copies, the client's own under the lock and the helper's after it.
void OVNYotClient::dropToken() {
  {
    std::lock_guard lock(mutex_);
    jwtToken_.reset();
  }
  helper_->setJwtToken(std::nullopt);
}

void OVNYotClient::requestTokenRefresh() {
  OrvaneDiagnostics("jwtoken",
                    "Token needs refresh, it will be fetched in the next polling cycle.");
  // Sends no request itself: the empty token makes the next Token step of the cycle do so.
  dropToken();
  if (auto d = delegate()) d->setJwtTokenAvailability(false);
}

// The token service

void OVNYotClient::startYotJWTokenXPCService() {
  OrvaneLogger::xpc().log("Starting yot JWToken service");
  serviceHelper_->startService<OVNYotJWTokenXPCProtocol>(
      kOVNYotJWTokenServiceName, std::make_shared<TokenServiceForwarder>(weak_from_this()));
  // Tells stopYotJWTokenXPCService that there is a service to stop.
  tokenServiceStarted_ = true;
}

void OVNYotClient::stopYotJWTokenXPCService() {
  // Reads and clears the mark in one atomic step, so of two stops at the same time only one
  // reaches the helper, and a stop without a start does nothing.
  if (!tokenServiceStarted_.exchange(false)) return;
  OrvaneLogger::xpc().log("Stopping yot JWToken service");
  serviceHelper_->stopService(kOVNYotJWTokenServiceName);
}

void OVNYotClient::requestJWToken(platform::xpc::Reply<std::optional<Value>> reply) {
  // Copied together under the lock, so the reply is built and sent without holding it.
  std::optional<std::string> token, device, tenant;
  {
    std::lock_guard lock(mutex_);
    token = jwtToken_;
    device = deviceId_;
    tenant = tenantId_;
  }
  std::optional<Value> answer;
  // Token, device id and tenant id are all required. The first one missing is logged and the
  // answer stays empty; a partial dictionary is never sent.
  if (!hasContent(token)) {
    OrvaneLogger::xpc().log("JWToken is nil or empty");
  } else if (!hasContent(device)) {
    OrvaneLogger::xpc().log("Device id is nil or empty");
  } else if (!hasContent(tenant)) {
    OrvaneLogger::xpc().log("Tenant id is nil or empty");
  } else {
    Dictionary values;
    values.set(kOVNYotJWTokenKey, Value(*token));
    values.set(kOVNYotJWTokenDeviceIdKey, Value(*device));
    values.set(kOVNYotJWTokenTenantIdKey, Value(*tenant));
    answer = Value(std::move(values));
  }
  if (reply) reply(std::move(answer));
}

void OVNYotClient::requestJWTokenRefresh(platform::xpc::Reply<> reply) {
  // The reply means that the old token is dropped, not that a new one is there.
  // purgeDataForMigration passes no reply, hence the test below.
  requestTokenRefresh();
  if (reply) reply();
}
