/*
 * Requests a JSON web token for a registered endpoint and hands the decoded reply to a weakly held
 * delegate. The shared helper builds the request and reads the reply record, while the network
 * callback decides between completion and failure. A successful status counts as completion even
 * when the body holds no usable token, so the delegate must still check for an empty result.
 */
#include "YotClient/OVNYotJWTokenBroker.h"

#include "YotClient/OVNYotMessageTrails.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/JSON.h"

using platform::foundation::Data;
using platform::foundation::Value;

// The constructor is private, so the object is built with new here. It must be owned by a
// shared_ptr because request() calls weak_from_this().
std::shared_ptr<OVNYotJWTokenBroker> OVNYotJWTokenBroker::initWithDelegate(
    std::weak_ptr<OVNYotJWTokenDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper) {
  std::shared_ptr<OVNYotJWTokenBroker> broker(new OVNYotJWTokenBroker());
  broker->delegate_ = std::move(delegate);
  broker->helper_ = std::move(helper);
  return broker;
}

// Missing data, a body that is not a JSON object and an empty object all come back as nullopt:
// "[1]" fails the dictionary test, and "{}" is dropped without a log line.
std::optional<Value::Dictionary> OVNYotJWTokenBroker::extractTokenInfo(
    const std::optional<Data>& data) {
  if (!data) {
    OrvaneDiagnostics("jwtoken", "Broker received nil token data");
    return std::nullopt;
  }
  auto json = platform::foundation::JSONSerialization::JSONObjectWithData(*data);
  if (!json || !json->asDictionary()) {
    OrvaneDiagnostics("jwtoken", "Broker received invalid token format");
    return std::nullopt;
  }
  if (json->asDictionary()->empty()) return std::nullopt;
  return *json->asDictionary();
}

void OVNYotJWTokenBroker::request(const std::string& server, const std::string& endpointId,
                                  const std::string& password) {
  // Encoding the id keeps it inside one path segment: "a/b" gives
  // "/authenticate/endpoint/a%2Fb/role/endpoint/".
  const std::string path =
      "/authenticate/endpoint/" + OVNYotPathSegment(endpointId) + "/role/endpoint/";
  OrvaneDiagnostics("jwtoken", "Requesting JWT token: %@", server + path);
  auto request = helper_->makeRequest(server, path, "POST", endpointId, password);
  // No request is built for a server that is not https. The delegate then hears of the failure on
  // the caller's thread, before request() returns.
  if (!request) {
    OrvaneDiagnostics("jwtoken proxy", "%@ | Proxying via: %@",
                      std::string("Broker encountered error state: the server address is not an "
                                  "https URL"),
                      std::string());
    failure(false);
    return;
  }
  request->setValueForHTTPHeaderField("application/json", "Accept");
  // A pending request does not keep the broker alive; if the broker is gone when the reply
  // arrives, the reply is dropped.
  std::weak_ptr<OVNYotJWTokenBroker> weak = weak_from_this();
  helper_->sessionBroker()->dataWithRequest(
      *request, [weak](std::shared_ptr<OVNURLResponse> response, std::optional<Data> body) {
        auto self = weak.lock();
        if (!self) return;
        // readReply resets the helper's reregistration flag, so the value for this reply must be
        // taken from the record.
        OVNYotReply reply =
            self->helper_->readReply(response, "JWT token broker: set-cookie header found = %@");
        const auto status = static_cast<std::int32_t>(reply.status);
        std::string result;
        bool completed = false;
        // Both tests must hold. A 204 without a body still completes, with a nullopt token.
        if (reply.reachedServer && OVNYotHttpStatus::isSuccess(status)) {
          auto token = extractTokenInfo(body);
          if (auto delegate = self->delegate_.lock()) {
            delegate->tokenHandlerDidCompleteTokenRequest(*self, token);
          }
          completed = true;
          result = "Successful connection for jwtoken";
        } else {
          result = "Broker encountered error state: " +
                   (reply.error ? reply.error->localizedDescription() : std::string());
          self->helper_->resetSession();
        }
        // Runs for successful and failed replies alike, provided there is a body.
        if (self->persistMsgTrails_ && body) {
          // The token never reaches the disk: a body that is no JSON object is masked whole.
          std::string trail = "******";
          if (auto json = platform::foundation::JSONSerialization::JSONObjectWithData(*body);
              json && json->asDictionary()) {
            Value::Dictionary masked = *json->asDictionary();
            if (masked.contains("access_token")) masked.set("access_token", Value("******"));
            trail = platform::foundation::JSONSerialization::stringWithJSONObject(Value(masked))
                        .value_or("******");
          }
          OVNYotMessageTrails().persistMessage(Data(trail.begin(), trail.end()), "jwtoken");
        }
        OrvaneDiagnostics("jwtoken proxy", "%@ | Proxying via: %@", result, reply.proxyText);
        OrvaneDiagnostics("jwtoken proxy", "Proxy Usage description: %@", reply.compactDescription);
        OrvaneDiagnostics("jwtoken", "JWToken request finished. Status code: %lu",
                          static_cast<unsigned long>(reply.status));
        // Failure is reported last, after the session reset, the trail and the logs.
        if (!completed) self->failure(reply.needsReregistration);
      });
}

void OVNYotJWTokenBroker::failure(bool needsReregistration) {
  if (auto delegate = delegate_.lock()) delegate->tokenHandlerDidFail(*this, needsReregistration);
}
