/*
 * Gathers the latest status of each application id and uploads them together as one XML document.
 * A posted status waits in a pending map; a send moves it to the map being sent, unless the
 * message cache finds it unchanged and not yet expired, and the broker uploads the resulting
 * document. The result returns through the handler, which updates its maps and then tells the
 * owner. The handler and the cache each have a mutex, taken in that order when both are needed.
 */
#include "YotClient/OVNYotStatusHandler.h"

#include <sys/stat.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <filesystem>

#include "YotClient/OVNYotMessageTrails.h"
#include "YotClient/OVNYotNamespaces.h"
#include "foundation/NSData+Orvane.h"
#include "foundation/NSDate+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileIO.h"
#include "platform/sys/Paths.h"

using platform::foundation::Data;
using platform::foundation::Value;

namespace {

constexpr const char* kTag = "status";
constexpr const char* kCacheTag = "status cache";

std::string textOf(const Value* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

}  // namespace

// ---- message cache ------------------------------------------------------------------------

OVNYotStatusMessageCache::OVNYotStatusMessageCache(
    std::weak_ptr<OVNYotStatusMessageCacheDelegate> delegate, std::shared_ptr<OVNYotClock> clock)
    : delegate_(std::move(delegate)), clock_(std::move(clock)) {}

// Makes two sendings of the same status comparable: bodies that differ just in timestamp="10:00"
// and timestamp="10:05" come out equal. The element form needs at least one character between its
// tags, so an empty creationTime element stays in the text.
std::optional<std::string> OVNYotStatusMessageCache::stripTimestamps(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(
      "<creationTime>[^<]+</creationTime>|timestamp=\"[^\"']*\"|timestamp='[^\"']*'");
  // The matcher keeps a reference to its input.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::RegexMatcher matcher(pattern, input, UREGEX_CASE_INSENSITIVE, status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

// Ends in a slash, because logStatusMsg appends the file name directly.
std::string OVNYotStatusMessageCache::trailFolder() {
  return OVNYotMessageTrails::trailsFolder() + "cache/";
}

bool OVNYotStatusMessageCache::createLogDir(const std::string& path) {
  // The trails' own rule: a private folder, never a link.
  return OVNYotMessageTrails().createMessageTrailDir(path);
}

Value::Dictionary OVNYotStatusMessageCache::sentMessageCache() const {
  std::lock_guard lock(mutex_);
  return sentMessageCache_;
}

// The delegate is not called, so a copy it stored earlier is not refreshed until the next status
// is recorded.
void OVNYotStatusMessageCache::clearStatusCache() {
  std::lock_guard lock(mutex_);
  sentMessageCache_ = Value::Dictionary{};
}

void OVNYotStatusMessageCache::deserializeStatusCache(
    const std::optional<Value::Dictionary>& cache) {
  std::lock_guard lock(mutex_);
  sentMessageCache_ = cache.value_or(Value::Dictionary{});
}

// Compares the hash of the stripped body with the entry recorded for the application id. A true
// answer also records the status as sent, before its upload has run; after a failed upload the
// handler therefore resends from its own map.
bool OVNYotStatusMessageCache::shouldSendStatus(const std::string& body, const std::string& appId) {
  const std::string stripped = stripTimestamps(body).value_or("");
  const std::string hash = NSData::sha1Hash(Data(stripped.begin(), stripped.end()));
  std::optional<Value::Dictionary> entry;
  {
    // The entry is copied out and the lock dropped, because updateSentMessagesCache takes the same
    // mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    if (const Value* found = sentMessageCache_.find(appId); found && found->asDictionary()) {
      entry = *found->asDictionary();
    }
  }
  if (!entry) {
    OrvaneDiagnostics(kCacheTag, "No previous status sent for %@, sending", appId);
    updateSentMessagesCache(appId, hash);
    if (trails_) logStatusMsg(stripped, appId, hash, "sent");
    return true;
  }
  const Value* expiration = entry->find("expiration");
  const auto expires = expiration ? expiration->asDate() : std::nullopt;
  // An entry without a readable date counts as expired. The comparison is strict: with an expiry
  // at second 604800, a repeat at 604800 is still held back and one at 604801 goes out.
  if (!expires || expires->timeIntervalSince1970() < clock_->now().timeIntervalSince1970()) {
    OrvaneDiagnostics(kCacheTag, "Previous status sent and has expired %@, sending", appId);
    updateSentMessagesCache(appId, hash);
    if (trails_) logStatusMsg(stripped, appId, hash, "sent");
    return true;
  }
  // A repeat leaves the entry as it is, so the expiry keeps counting from the last recorded
  // sending and is not pushed back.
  if (textOf(entry->find("hash")) == hash) {
    OrvaneDiagnostics(kCacheTag, "Not sending %@ message, sent same message already", appId);
    if (trails_) logStatusMsg(stripped, appId, hash, "notSent");
    return false;
  }
  OrvaneDiagnostics(kCacheTag, "New status message of type %@, sending", appId);
  updateSentMessagesCache(appId, hash);
  if (trails_) logStatusMsg(stripped, appId, hash, "sent");
  return true;
}

void OVNYotStatusMessageCache::updateSentMessagesCache(const std::optional<std::string>& appId,
                                                       const std::optional<std::string>& hash) {
  if (!appId || !hash) {
    OrvaneDiagnostics(kCacheTag,
                      "Unable to add sent message to cache:appId(%@) or hash(%@) are nil",
                      appId.value_or("(null)"), hash.value_or("(null)"));
    return;
  }
  Value::Dictionary snapshot;
  {
    std::lock_guard lock(mutex_);
    Value::Dictionary entry;
    // Minutes become seconds: the default lifetime gives 10080 * 60 = 604800 seconds, or seven
    // days. The expiry is fixed here, so a later change of lifetime does not touch entries already
    // recorded.
    entry.set("expiration", Value(clock_->now() + static_cast<double>(lifetime_.load()) * 60.0));
    entry.set("hash", Value(*hash));
    sentMessageCache_.set(*appId, Value(std::move(entry)));
    snapshot = sentMessageCache_;
  }
  // Called with a snapshot after the cache's lock is released, so the delegate can read the cache.
  // During a send the handler's mutex is still held, so the delegate must not call handler methods
  // that take it.
  if (auto d = delegate_.lock()) d->statusMessageCacheWillSerializeStatusCache(*this, snapshot);
}

// The number leads the file name, padded to eight digits so that names sort in the order written:
// number 7, let through, gives 00000007, the hash, the encoded application id and sent.xml, joined
// by underscores.
void OVNYotStatusMessageCache::logStatusMsg(const std::string& text, const std::string& appId,
                                            const std::string& hash,
                                            const std::string& adjudication) {
  const std::string folder = trailFolder();
  if (!createLogDir(folder)) return;
  char number[32];
  std::snprintf(number, sizeof number, "%08lu", static_cast<unsigned long>(ord_.load()));
  // The app id comes from the posting component: encoded, so it names a file in the folder.
  const std::string name = std::string(number) + "_" + hash + "_" + OVNYotPathSegment(appId) + "_" +
                           adjudication + ".xml";
  platform::foundation::AtomicWriteOptions options;
  options.mode = 0600;
  platform::foundation::Error error("", 0);
  if (!platform::foundation::writeFileAtomically(
          folder + name,
          [&](int fd) {
            return platform::foundation::writeAll(
                fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
          },
          options, &error)) {
    OrvaneDiagnostics(kCacheTag, "Error writing log file:%@", error.localizedDescription());
  }
  // Counts up after a failed write too; a folder that could not be made returns earlier and uses
  // up no number.
  ++ord_;
}

// ---- broker -------------------------------------------------------------------------------

std::shared_ptr<OVNYotStatusBroker> OVNYotStatusBroker::initWithDelegate(
    std::weak_ptr<OVNYotStatusDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper) {
  std::shared_ptr<OVNYotStatusBroker> broker(new OVNYotStatusBroker());
  broker->delegate_ = std::move(delegate);
  broker->helper_ = std::move(helper);
  broker->setIdleState();
  return broker;
}

// Also wipes the HTTP status, so finish evaluates it before calling this, and the callbacks made
// from there see httpStatus() as 0.
void OVNYotStatusBroker::setIdleState() {
  OrvaneDiagnostics(kTag, "Broker now idle");
  currentState_ = Idle;
  httpStatus_ = 0;
}

void OVNYotStatusBroker::sendStatusToServer(const std::string& server,
                                            const std::string& endpointId,
                                            const std::string& password,
                                            const std::optional<Data>& statuses) {
  // Comes before the state check: with nothing to upload the delegate is answered at once, on the
  // caller's thread, and the broker's state stays untouched.
  if (!statuses) {
    if (auto d = delegate_.lock()) d->sendStatusDidComplete(*this);
    return;
  }
  std::int32_t idle = Idle;
  // Test and change are one atomic step, so two threads cannot both move the broker from Idle to
  // Sending.
  if (!currentState_.compare_exchange_strong(idle, Sending)) return;
  auto request = helper_->makeRequest(server, "/statuses/endpoint/" + OVNYotPathSegment(endpointId),
                                      "PUT", endpointId, password);
  std::weak_ptr<OVNYotStatusBroker> weak = weak_from_this();
  // Serves both outcomes below. It holds the broker weakly: if the broker is released during the
  // upload, the late reply is dropped without a callback.
  auto process = [weak](std::shared_ptr<OVNURLResponse> response, bool reached) {
    auto self = weak.lock();
    if (!self) return;
    OVNYotReply reply =
        self->helper_->readReply(response, "Status broker: set-cookie header found = %@");
    if (!reached) reply.reachedServer = false;
    self->httpStatus_ = static_cast<std::int32_t>(reply.status);
    std::string message;
    if (reply.reachedServer && OVNYotHttpStatus::isSuccess(self->httpStatus_)) {
      message = "Successful connection for status";
    } else {
      message = "Broker encountered error state: " +
                (reply.error ? reply.error->localizedDescription() : std::string());
      self->helper_->resetSession();
      self->currentState_ = Failed;
    }
    OrvaneDiagnostics("status proxy", "%@ | Proxying via: %@", message, reply.proxyText);
    OrvaneDiagnostics("status proxy", "Proxy Usage description: %@", reply.compactDescription);
    self->finish(reply.needsReregistration);
  };
  if (!request) {
    // Only TLS is pinned: a plain server address fails like a transport error, before any
    // credential is built.
    platform::dispatch::Queue::main()->async([process] { process(nullptr, false); });
    // Queued rather than called directly, so this failure also reaches the delegate on the main
    // queue.
    return;
  }
  helper_->sessionBroker()->uploadWithRequest(
      *request, *statuses,
      [process](std::shared_ptr<OVNURLResponse> response, std::optional<Data>) {
        platform::dispatch::Queue::main()->async([process, response] { process(response, true); });
      });
  if (persistMsgTrails_) {
    OVNYotMessageTrails().persistMessage(*statuses, "status", showCertsInMsgTrails_);
  }
}

// State and status are tested before setIdleState wipes them. Going idle before the callback lets
// the delegate start the next send from inside it; in the other order that send would be ignored
// because the broker is not idle.
void OVNYotStatusBroker::finish(bool needsReregistration) {
  auto d = delegate_.lock();
  if (currentState_ == Failed && OVNYotHttpStatus::errorType(httpStatus_) != 0) {
    setIdleState();
    if (d) d->sendStatusDidFail(*this, needsReregistration);
  } else {
    currentState_ = Completed;
    setIdleState();
    if (d) d->sendStatusDidComplete(*this);
  }
}

// ---- handler ------------------------------------------------------------------------------

std::shared_ptr<OVNYotStatusHandler> OVNYotStatusHandler::initWithDelegate(
    std::weak_ptr<OVNYotStatusHandlerDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper,
    std::shared_ptr<OVNYotClock> clock) {
  // A shared_ptr must own the handler before the broker gets its weak pointer. The handler owns
  // the broker, so a strong pointer back would keep both alive for ever.
  std::shared_ptr<OVNYotStatusHandler> handler(new OVNYotStatusHandler());
  handler->delegate_ = delegate;
  handler->clock_ = clock ? std::move(clock) : OVNYotClock::system();
  handler->statusBroker_ = OVNYotStatusBroker::initWithDelegate(
      std::weak_ptr<OVNYotStatusDelegate>(handler), std::move(helper));
  std::weak_ptr<OVNYotStatusMessageCacheDelegate> cacheDelegate;
  if (auto strong = delegate.lock())
    cacheDelegate = std::shared_ptr<OVNYotStatusMessageCacheDelegate>(strong);
  handler->cache_ = std::make_shared<OVNYotStatusMessageCache>(cacheDelegate, handler->clock_);
  return handler;
}

void OVNYotStatusHandler::setStatusMessageLifetime(std::uint64_t minutes) {
  cache_->setLifetime(minutes);
}

// Refused values leave the previous credentials in force. The three are replaced under one lock,
// so a send cannot combine a new server with an old password.
bool OVNYotStatusHandler::setPreferredServer(const std::optional<std::string>& server,
                                             const std::optional<std::string>& endpointId,
                                             const std::optional<std::string>& password) {
  if (!OVNYotValidateServerCredentials(server, endpointId, password)) return false;
  std::lock_guard lock(mutex_);
  server_ = server;
  endpointId_ = endpointId;
  password_ = password;
  return true;
}

void OVNYotStatusHandler::enableStatusMessageCacheTrails(bool value) { cache_->setTrails(value); }

void OVNYotStatusHandler::enableMessageTrails(bool persist, bool showCerts) {
  statusBroker_->setPersistMsgTrails(persist);
  statusBroker_->setShowCertsInMsgTrails(showCerts);
}

void OVNYotStatusHandler::clearStatusCache() { cache_->clearStatusCache(); }

void OVNYotStatusHandler::deserializeStatusCache(const std::optional<Value::Dictionary>& cache) {
  cache_->deserializeStatusCache(cache);
}

std::map<std::string, OVNYotStatusHandler::Element> OVNYotStatusHandler::pendingStatusElements()
    const {
  std::lock_guard lock(mutex_);
  return pendingStatusElements_;
}

std::map<std::string, OVNYotStatusHandler::Element> OVNYotStatusHandler::sentStatusElements()
    const {
  std::lock_guard lock(mutex_);
  return sentStatusElements_;
}

// Queues the status; nothing is uploaded until sendStatusesToServer. A second post for the same id
// replaces the waiting one, and the creation time is that of the posting, not of the upload.
void OVNYotStatusHandler::sendStatus(const std::optional<std::string>& status,
                                     const std::optional<std::string>& appId) {
  if (!status || !appId) {
    OrvaneDiagnostics(kTag, "Handler cannot send status, message is incomplete");
    return;
  }
  Element element;
  element.set("appId", Value(*appId));
  element.set("creationTime", Value(NSDate::rfc3339FormattedString(clock_->now())));
  element.set("ttl", Value("PT42541S"));
  element.set("body", Value(*status));
  std::lock_guard lock(mutex_);
  pendingStatusElements_[*appId] = std::move(element);
}

void OVNYotStatusHandler::sendStatusesToServer() {
  std::optional<std::string> server, endpoint, secret;
  {
    std::lock_guard lock(mutex_);
    server = server_;
    endpoint = endpointId_;
    secret = password_;
  }
  // The owner still gets its completion callback here, while the pending statuses stay queued for
  // a later send.
  if (!OVNYotValidateServerCredentials(server, endpoint, secret)) {
    OrvaneDiagnostics(kTag, "Handler cannot send status, not yet registered");
    if (auto d = delegate_.lock()) d->sendStatusDidComplete(*this);
    return;
  }
  std::optional<Data> document;
  {
    std::lock_guard lock(mutex_);
    if (inFlight_) {
      // The running upload reports to the owner; newer statuses wait for the next send.
      OrvaneDiagnostics(kTag, "Handler already sending status, the next statuses wait");
      return;
    }
    OrvaneDiagnostics(kTag, "Handler sending status");
    // The map being sent can still hold statuses from a failed upload. They join this document
    // without asking the cache again: with one left over for a and a new one for b, both go out.
    for (auto& [appId, element] : pendingStatusElements_) {
      sentStatusElements_[appId] = element;
      if (!cache_->shouldSendStatus(textOf(element.find("body")), appId)) {
        OrvaneDiagnostics(kTag, "removing status for appId:%@", appId);
        sentStatusElements_.erase(appId);
      }
    }
    pendingStatusElements_.clear();
    if (!sentStatusElements_.empty()) {
      document = generateXmlDataLocked();
      inFlight_ = true;
    }
  }
  // Must run without the lock: when no document was built, the broker calls sendStatusDidComplete
  // on this same thread, and that method takes the mutex.
  statusBroker_->sendStatusToServer(*server, *endpoint, *secret, document);
}

Data OVNYotStatusHandler::generateXmlData() const {
  std::lock_guard lock(mutex_);
  return generateXmlDataLocked();
}

// The caller must hold mutex_; sendStatusesToServer calls this with the lock already taken.
Data OVNYotStatusHandler::generateXmlDataLocked() const {
  // Written by hand: empty elements in the short form, texts escaped. The children of a status
  // go in a fixed order: appId, creationTime, ttl, body.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns:statuses schemaVersion=\"1.0\" "
      "xmlns:ns=\"" +
      OVNYotXMLEscape(OVNYotStatusesNamespace()) + "\">";
  // The map is ordered by application id, so the same elements give the same document whatever the
  // order of posting.
  for (const auto& [appId, element] : sentStatusElements_) {
    xml += "<status>";
    for (const char* key : {"appId", "creationTime", "ttl", "body"}) {
      const std::string value = textOf(element.find(key));
      xml += value.empty()
                 ? "<" + std::string(key) + "/>"
                 : "<" + std::string(key) + ">" + OVNYotXMLEscape(value) + "</" + key + ">";
    }
    xml += "</status>";
  }
  xml += "</ns:statuses>";
  return Data(xml.begin(), xml.end());
}

// Also reached when there was no document to send. Statuses posted during an upload are in the
// pending map and survive the clearing. The owner is told after the lock is released, so its
// callback can start the next send.
void OVNYotStatusHandler::sendStatusDidComplete(OVNYotStatusBroker&) {
  OrvaneDiagnostics(kTag, "Handler successfully sent status");
  {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    sentStatusElements_.clear();
  }
  if (auto d = delegate_.lock()) d->sendStatusDidComplete(*this);
}

void OVNYotStatusHandler::sendStatusDidFail(OVNYotStatusBroker&, bool needsReregistration) {
  // The statuses being sent stay and go out with the next send.
  {
    std::lock_guard lock(mutex_);
    // Without this, each later send would return early as if an upload were still running.
    inFlight_ = false;
  }
  if (auto d = delegate_.lock()) d->sendStatusDidFail(*this, needsReregistration);
}

// The owner alone decides; once it is gone, no credential is returned.
std::optional<platform::net::URLCredential> OVNYotStatusHandler::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  auto d = delegate_.lock();
  return d ? d->verifyAuthenticationChallenge(challenge, user, password) : std::nullopt;
}
