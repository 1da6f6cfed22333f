#pragma once

// Uploads one telemetry record (a JSON object) to the telemetry store: an HTTP PUT of a new,
// uniquely named object "<server>/<yyyy>/<MM>/<dd>/<HH>/<uuid>.json" (UTC), through a URL broker
// of its own with its own server-trust check. The caller waits for the upload and is answered
// once: nothing on success, else the failure text; the outcome is also announced to the
// product's other processes ("com.orvane.telemetrybroker.sent.data").

#include "network/OVNServerAuthenticator.h"
#include "network/OVNURLBroker.h"
#include "network/OVNURLSessionHandler.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr const char* kOVNTelemetryBrokerSentDataNotification =
    "com.orvane.telemetrybroker.sent.data";
inline constexpr const char* kOVNTelemetryBrokerSendDataResultKey = "TelemetryBrokerSendDataResult";

class OVNTelemetryBroker : public std::enable_shared_from_this<OVNTelemetryBroker> {
 public:
  using Reply = std::function<void(std::optional<std::string>)>;
  using Dictionary = platform::foundation::Value::Dictionary;

  // What tests replace: the clock, the object names and the session handler of the broker.
  struct Environment {
    std::function<platform::foundation::Date()> now;  // Date::now when empty
    std::function<std::string()> uuid;                // a new random UUID when empty
    std::shared_ptr<OVNURLSessionHandler> handler;    // the process-wide handler when null
  };

  // The telemetry server's base URL; the broker starts with the default route configuration.
  static std::shared_ptr<OVNTelemetryBroker> initWithDomain(
      const std::optional<std::string>& domain);
  static std::shared_ptr<OVNTelemetryBroker> initWithDomain(
      const std::optional<std::string>& domain, Environment environment);
  // Stops its URL broker.
  ~OVNTelemetryBroker();

  // Uploads `record` with "telemetry-type" and "datetime" added (replacing keys of those names)
  // and returns once the reply has run. Never call it on the broker's queues.
  void sendTelemetry(const std::optional<Dictionary>& record, const std::string& type,
                     const Reply& reply);
  // A broker for that server, one upload, released.
  static void sendData(const std::optional<Dictionary>& record, const std::string& type,
                       const std::optional<std::string>& server, const Reply& reply);
  static void sendData(const std::optional<Dictionary>& record, const std::string& type,
                       const std::optional<std::string>& server, const Reply& reply,
                       Environment environment);

  const std::shared_ptr<OVNServerAuthenticator>& serverAuthenticator() const {
    return serverAuthenticator_;
  }
  std::shared_ptr<OVNURLBroker> urlBroker() const { return urlBroker_; }
  void setUrlBroker(std::shared_ptr<OVNURLBroker> broker) { urlBroker_ = std::move(broker); }
  const std::optional<std::string>& telemetryURL() const { return telemetryURL_; }

  // "yyyy-MM-dd'T'HH:mm:ss.SSSSSS" in UTC: milliseconds, then "000" (the platform's formatter
  // has millisecond precision and pads the six digits).
  static std::string datetimeText(const platform::foundation::Date& date);
  // "<server>/<yyyy>/<MM>/<dd>/<HH>/<uuid in lower case>.json" for the UTC hour of `date`.
  static std::string objectURL(const std::string& server, const platform::foundation::Date& date,
                               const std::string& uuid);

  struct Key {};
  OVNTelemetryBroker(Key, std::optional<std::string> domain, Environment environment);

 private:
  void start();
  platform::net::URLRequest requestFor(const std::string& url,
                                       const platform::foundation::Data& body) const;
  std::optional<std::string> resultOf(const std::shared_ptr<OVNURLResponse>& record,
                                      const std::string& type, std::string* notice) const;

  const std::optional<std::string> telemetryURL_;
  const Environment environment_;
  std::shared_ptr<OVNServerAuthenticator> serverAuthenticator_;
  std::shared_ptr<OVNURLBroker> urlBroker_;
};
