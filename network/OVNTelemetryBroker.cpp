/*
 * Turns a telemetry record into a JSON body, uploads it with a PUT and blocks the caller until the
 * outcome is known. sendTelemetry checks its input, stamps a copy of the record, builds the URL
 * from the same clock reading and hands the request to the URL broker. The completion block asks
 * resultOf for the verdict, runs the reply, posts the notification and then releases the waiting
 * caller through a dispatch group. start must run once the object is owned by a shared pointer,
 * because the challenge handler it installs refers back to the object weakly.
 */
#include "network/OVNTelemetryBroker.h"

#include "foundation/OVNDispatchExtensions.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "platform/dispatch/Group.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UUID.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

using platform::foundation::Data;
using platform::foundation::Date;
using platform::foundation::Error;
using platform::foundation::Value;

constexpr const char* kInvalidData = "The given data object is invalid";

struct Broken {
  std::tm utc{};
  int milliseconds = 0;
};

Broken brokenDown(const Date& date) {
  // Rounding down rather than toward zero keeps the milliseconds between 0 and 999 even before
  // 1970: 1.25 gives second 1 and 250 ms, while -0.25 gives second -1 and 750 ms.
  double seconds = std::floor(date.timeIntervalSince1970());
  Broken b;
  b.milliseconds = static_cast<int>(std::floor((date.timeIntervalSince1970() - seconds) * 1000));
  std::time_t t = static_cast<std::time_t>(seconds);
  gmtime_r(&t, &b.utc);
  return b;
}

std::string lowered(std::string s) {
  for (auto& c : s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

std::string OVNTelemetryBroker::datetimeText(const Date& date) {
  Broken b = brokenDown(date);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. A date 1.25 seconds after the
  // epoch gives "1970-01-01T00:00:01.250000".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000", b.utc.tm_year + 1900,
                b.utc.tm_mon + 1, b.utc.tm_mday, b.utc.tm_hour, b.utc.tm_min, b.utc.tm_sec,
                b.milliseconds);
  return text;
}

std::string OVNTelemetryBroker::objectURL(const std::string& server, const Date& date,
                                          const std::string& uuid) {
  Broken b = brokenDown(date);
  char path[64];
  std::snprintf(path, sizeof path, "/%04lu/%02lu/%02lu/%02lu/",
                static_cast<unsigned long>(b.utc.tm_year + 1900),
                static_cast<unsigned long>(b.utc.tm_mon + 1),
                static_cast<unsigned long>(b.utc.tm_mday),
                static_cast<unsigned long>(b.utc.tm_hour));
  // The path brings its own leading slash, so the server text is expected without a trailing one.
  // Server "s", uuid "AB" and the epoch give "s/1970/01/01/00/ab.json".
  return server + path + lowered(uuid) + ".json";
}

std::shared_ptr<OVNTelemetryBroker> OVNTelemetryBroker::initWithDomain(
    const std::optional<std::string>& domain) {
  return initWithDomain(domain, Environment{});
}

std::shared_ptr<OVNTelemetryBroker> OVNTelemetryBroker::initWithDomain(
    const std::optional<std::string>& domain, Environment environment) {
  auto broker = std::make_shared<OVNTelemetryBroker>(Key{}, domain, std::move(environment));
  // This cannot move into the constructor: weak_from_this yields an empty pointer until
  // make_shared has taken ownership of the object.
  broker->start();
  return broker;
}

OVNTelemetryBroker::OVNTelemetryBroker(Key, std::optional<std::string> domain,
                                       Environment environment)
    : telemetryURL_(std::move(domain)),
      environment_(std::move(environment)),
      serverAuthenticator_(std::make_shared<OVNServerAuthenticator>()) {
  urlBroker_ = environment_.handler ? std::make_shared<OVNURLBroker>(environment_.handler)
                                    : std::make_shared<OVNURLBroker>();
}

OVNTelemetryBroker::~OVNTelemetryBroker() {
  // setUrlBroker can leave this pointer null, so it is tested before the stop.
  if (urlBroker_) {
    urlBroker_->stop();
  }
}

void OVNTelemetryBroker::start() {
  // The broker's handler outlives nothing: it holds this object weakly.
  std::weak_ptr<OVNTelemetryBroker> weak = weak_from_this();
  // The handler shares ownership of the authenticator, so it can still judge a challenge when the
  // weak pointer to this object has expired.
  auto authenticator = serverAuthenticator_;
  // The handler is installed only on the URL broker held at this moment; one passed later to
  // setUrlBroker does not get it from here.
  urlBroker_->startWithAuthHandler(
      [weak, authenticator](const platform::net::URLAuthenticationChallenge& challenge,
                            const platform::net::URLRequest&) -> OVNAuthenticationAnswer {
        auto credential = authenticator->verifyServerAuthenticationForChallenge(challenge);
        if (credential) {
          return OVNAuthenticationAnswer::use(*credential);
        }
        OrvaneLogger::telemetry().error("Connection did cancel authentication challenge");
        Value::Dictionary info;
        info.set(kOVNTelemetryBrokerSendDataResultKey,
                 std::string("Connection did cancel authentication challenge"));
        // This goes through the in-process notification center, unlike the upload's outcome, which
        // is posted to the distributed one. The sender is null if this object is already gone.
        platform::foundation::NotificationCenter::defaultCenter().postNotificationName(
            kOVNTelemetryBrokerSentDataNotification, weak.lock(), info);
        return OVNAuthenticationAnswer::refuse();
      });
}

platform::net::URLRequest OVNTelemetryBroker::requestFor(const std::string& url,
                                                         const Data& body) const {
  platform::net::URLRequest request(url);
  request.httpMethod = "PUT";
  request.cachePolicy = platform::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = 60;
  request.setValueForHTTPHeaderField("application/json", "Content-Type");
  request.setValueForHTTPHeaderField("application/vnd.error+json,application/json", "Accept");
  // This S3 header grants the bucket's owner full control of the new object, even when another
  // account uploads it.
  request.setValueForHTTPHeaderField("bucket-owner-full-control", "x-amz-acl");
  request.httpBody = body;
  return request;
}

void OVNTelemetryBroker::sendTelemetry(const std::optional<Dictionary>& record,
                                       const std::string& type, const Reply& reply) {
  const auto& log = OrvaneLogger::telemetry();
  // The reply may be an empty function, and calling one would throw, hence the test.
  auto answer = [&](std::optional<std::string> text) {
    if (reply) {
      reply(std::move(text));
    }
  };
  // The address is checked before the record, so without a server even an invalid record is
  // answered with the "disabled" text. These early returns run the reply but post no notification.
  if (!telemetryURL_ || telemetryURL_->empty()) {
    answer("No telemetry server address specified. Telemetry disabled.");
    return;
  }
  if (!record || record->empty()) {
    log.error("%{public}@", std::string(kInvalidData));
    answer(kInvalidData);
    return;
  }
  // The clock is read once, so the "datetime" value and the hour in the object's URL always agree.
  const Date now = environment_.now ? environment_.now() : Date::now();
  Dictionary upload = *record;
  upload.set("telemetry-type", type);
  upload.set("datetime", datetimeText(now));
  Error error("", 0);
  std::optional<Data> body;
  // The validity test comes first because Foundation's serializer raises an exception for an
  // object it cannot represent, instead of filling in the error. The body stays empty if either
  // step fails.
  if (platform::foundation::JSONSerialization::isValidJSONObject(Value(upload))) {
    body = platform::foundation::JSONSerialization::dataWithJSONObject(Value(upload), 0, &error);
  }
  if (!body) {
    log.error("%{public}@", std::string(kInvalidData));
    // An empty domain means the error is still the blank one made above, as when the validity test
    // failed, so the fixed text is used instead.
    answer(error.domain().empty() ? std::string(kInvalidData) : error.localizedDescription());
    return;
  }
  const std::string uuid =
      environment_.uuid ? environment_.uuid() : platform::foundation::UUID().UUIDString();
  const std::string url = objectURL(*telemetryURL_, now, uuid);
  log.log("Send %lu bytes of data: %{public}@", static_cast<unsigned long>(body->size()), url);

  auto group = std::make_shared<platform::dispatch::Group>();
  // Entering before the upload starts ensures that the wait below cannot find the group empty and
  // return early.
  dispatch_group_safe_enter(group);
  auto self = shared_from_this();
  // The block holds the reply by reference, which is valid only because this call stays in the
  // wait below until the block leaves the group. Holding self keeps the broker alive for resultOf.
  urlBroker_->uploadWithRequest(
      requestFor(url, *body), *body,
      [self, group, type, &reply](std::shared_ptr<OVNURLResponse> response, std::optional<Data>) {
        std::string notice;
        std::optional<std::string> result = self->resultOf(response, type, &notice);
        if (reply) {
          reply(result);
        }
        OVNDistributedNotificationCenter::UserInfo info;
        // A failure is announced with the same text the reply received; a success, where the reply
        // got nothing, is announced with the notice.
        info.set(kOVNTelemetryBrokerSendDataResultKey, result ? *result : notice);
        OVNDistributedNotificationCenter::postNotificationName(
            kOVNTelemetryBrokerSentDataNotification, info);
        // Leaving must come last: it lets the caller return, after which the referenced reply may
        // no longer exist.
        dispatch_group_safe_leave(group);
      });
  // There is no time limit here, so a thread that the completion block needs must not be the one
  // waiting.
  group->wait(platform::dispatch::DISPATCH_TIME_FOREVER);
}

// Returns nothing on success and fills in the notice; on failure it returns the text and leaves
// the notice untouched.
std::optional<std::string> OVNTelemetryBroker::resultOf(
    const std::shared_ptr<OVNURLResponse>& record, const std::string& type,
    std::string* notice) const {
  const auto& log = OrvaneLogger::telemetry();
  auto final = record ? record->finalResponse() : std::nullopt;
  // Without a final response every lookup gives null, so the status becomes 0 and the upload
  // counts as failed.
  auto entry = [&](const char* key) -> const Value* { return final ? final->find(key) : nullptr; };
  std::string errorText = "(null)";
  if (const Value* e = entry("error")) {
    if (auto error = e->asObject<Error>()) {
      errorText = error->description();
    }
  }
  std::string route = "(null)";
  if (const Value* r = entry("proxyUsageDescription"); r && r->asString()) {
    route = *r->asString();
  }
  const Value* success = entry("httpStatusSuccess");
  if (!success || success->integerValue() == 0) {
    // Logged only: the reply gets the upload's result below, once.
    std::string message = "Unable to connect to " + telemetryURL_.value_or("(null)") +
                          " server through proxy: " + route + "; error: " + errorText;
    log.error("%{public}@", message);
  }
  log.log("Proxy Usage description: %{public}@",
          record ? record->compactDescription() : std::string("(null)"));
  const Value* statusValue = entry("statusCode");
  std::int64_t status = statusValue ? statusValue->integerValue() : 0;
  // The status code alone decides the outcome: 204 passes, 304 fails. A missing
  // "httpStatusSuccess" only adds a log line.
  if (status < 200 || status > 299) {
    log.error("Broker encountered connection error: %{public}@ | proxy: %{public}@", errorText,
              route);
    std::string failure = "Failed to upload the '" + type +
                          "' telemetry (status code: " + std::to_string(status) +
                          "); error: " + errorText;
    log.error("%{public}@", failure);
    return failure;
  }
  log.log("Successful connection for status via: %{public}@", route);
  *notice = "'" + type + "' telemetry was successfully uploaded to " + *telemetryURL_ +
            " (status code: " + std::to_string(status) + ").";
  OrvaneLogger::automation().log("%{public}@", *notice);
  log.log("%{public}@", *notice);
  return std::nullopt;
}

void OVNTelemetryBroker::sendData(const std::optional<Dictionary>& record, const std::string& type,
                                  const std::optional<std::string>& server, const Reply& reply) {
  sendData(record, type, server, reply, Environment{});
}

void OVNTelemetryBroker::sendData(const std::optional<Dictionary>& record, const std::string& type,
                                  const std::optional<std::string>& server, const Reply& reply,
                                  Environment environment) {
  auto broker = initWithDomain(server, std::move(environment));
  // The broker can be a local because sendTelemetry returns only when the upload is over.
  broker->sendTelemetry(record, type, reply);
}
