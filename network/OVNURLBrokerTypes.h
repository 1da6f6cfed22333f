#pragma once

// The reply and handler types that the URL broker, the session handler, the route container and
// the push and web-socket channels share.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "network/OVNURLResponse.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLRequest.h"

// dataWithRequest / uploadWithRequest: the response record and the body (nil when none).
using OVNURLBrokerDataReply =
    std::function<void(std::shared_ptr<OVNURLResponse>, std::optional<platform::foundation::Data>)>;
// downloadWithRequest: the response record (the file's path is in it).
using OVNURLBrokerDownloadReply = std::function<void(std::shared_ptr<OVNURLResponse>)>;
// What a call of a push handler reports. Established and the end of the chain can carry the same
// record (one entry, a 2xx status, no data, no error: a later route took the stream over, or the
// last route's stream ended cleanly), so each call says which it is.
enum class OVNURLBrokerPushEvent {
  // A route answered with a success status: the first one, or a later one that took the stream
  // over after the previous route's stream ended.
  Established,
  // A piece of the response body.
  Data,
  // Every route has been tried: the last route's record, and its error (nil when its stream ended
  // without one).
  Exhausted,
  // The broker's chain was rebuilt: no record, the configuration-change error.
  ConfigurationChanged,
};

// connectToPushServer: the event, response record or nil, data or nil, error or nil.
using OVNURLBrokerPushHandler = std::function<void(
    OVNURLBrokerPushEvent, std::shared_ptr<OVNURLResponse>,
    std::optional<platform::foundation::Data>, std::optional<platform::foundation::Error>)>;
// connectToWebSocketServer: event 1 to 4, response record or nil, text or nil, data or nil,
// error or nil.
using OVNURLBrokerWebSocketHandler = std::function<void(
    std::uint64_t, std::shared_ptr<OVNURLResponse>, std::optional<std::string>,
    std::optional<platform::foundation::Data>, std::optional<platform::foundation::Error>)>;
// send: error or nil.
using OVNURLBrokerSendCompletion = std::function<void(std::optional<platform::foundation::Error>)>;

// What an authentication handler answers: a credential (use it), the null object (go on without
// a credential) or nil (refuse: the challenge is cancelled).
struct OVNAuthenticationAnswer {
  enum class Kind { Refuse, WithoutCredential, UseCredential };
  Kind kind = Kind::Refuse;
  std::optional<platform::net::URLCredential> credential;

  static OVNAuthenticationAnswer refuse() { return {}; }
  static OVNAuthenticationAnswer nullObject() { return {Kind::WithoutCredential, std::nullopt}; }
  static OVNAuthenticationAnswer use(platform::net::URLCredential credential) {
    return {Kind::UseCredential, std::move(credential)};
  }
  bool isNil() const { return kind == Kind::Refuse; }
};

// The authentication handler of startWithConfiguration:andAuthHandler:: the challenge and the
// task's original request.
using OVNURLBrokerAuthenticationHandler = std::function<OVNAuthenticationAnswer(
    const platform::net::URLAuthenticationChallenge&, const platform::net::URLRequest&)>;
