/*
 * Takes events from the application, stores each as a file, queues it, and uploads the queue in
 * batches as XML. The persistence object writes the file and hands the event with its token to the
 * handler, which keeps a pending list and a list for the batch being sent; the broker does one
 * upload at a time and reports back on the main queue. A file is deleted after its batch is
 * reported complete, so undelivered events can be reloaded at the next start. Credentials must be
 * set before events are queued or reloaded. The handler's mutex guards the lists and is released
 * before the broker, the files or the owner are called.
 */
#include "YotClient/OVNYotEventHandler.h"

#include <sys/stat.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "YotClient/OVNYotMessageTrails.h"
#include "YotClient/OVNYotNamespaces.h"
#include "foundation/NSDate+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileDates.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/UTF8.h"
#include "platform/foundation/UUID.h"
#include "platform/sys/Paths.h"

using platform::foundation::Data;
using platform::foundation::Value;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "events";

std::string textOf(const Value* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

}  // namespace

// Counts UTF-16 code units, the measure used for the discard, oversize and batch limits. An "é" in
// composed form is two bytes but one unit, and an emoji of four bytes is two units.
std::size_t OVNYotUTF16Length(const std::string& text) {
  return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(text).length());
}

// ---- persistence --------------------------------------------------------------------------

OVNYotEventPersistence::OVNYotEventPersistence(std::string location,
                                               OVNYotEventPersistenceDelegate* delegate,
                                               std::shared_ptr<OVNYotClock> clock)
    : delegate_(delegate), location_(location), clock_(std::move(clock)) {
  // The status is taken without following links, so a symbolic link at this path counts as a
  // non-directory and is refused. An existing directory is used as it is, with its permissions
  // unchanged.
  std::error_code ec;
  const auto status = fs::symlink_status(location, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_directory(status)) {
      OrvaneDiagnostics(kTag,
                        "Failed to create event persistence directory: a file seems to exist "
                        "where the directory should be created: %@",
                        location);
      // An unset location_ switches storage off for the life of the object. Events still reach the
      // delegate, but with an empty token and no file behind them.
      location_.reset();
    }
    return;
  }
  fs::create_directories(location, ec);
  // A new directory is open to its owner alone. If the permissions cannot be set, storage is
  // switched off just as if the directory could not be created.
  if (!ec) fs::permissions(location, fs::perms::owner_all, ec);
  if (ec) {
    OrvaneDiagnostics(kTag, "Failed to create event persistence directory: %@", ec.message());
    location_.reset();
  }
}

// True for anything but a directory, a dangling symbolic link included, because links are not
// followed. addEvent uses it to avoid names already taken.
bool OVNYotEventPersistence::fileExistsAtPath(const std::string& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// Without a location this would yield a path directly under the root, so callers must check
// location_ first, as the ones here do.
std::string OVNYotEventPersistence::pathToToken(const std::string& token) const {
  return location_.value_or("") + "/" + token;
}

// Makes the app id fit for the front part of a file name. The hyphen must be among the escaped
// characters, since it separates the id from the UUID: "a-b" becomes "a%2Db", and the first hyphen
// in the token is then the separator. Slashes are escaped too, so an id cannot point to another
// folder.
std::string OVNYotEventPersistence::tokenPrefixForAppId(const std::string& appId) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : appId) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string OVNYotEventPersistence::getAppIdFromToken(const std::string& token) {
  // Reverses tokenPrefixForAppId. From "a%2Db-" plus a UUID the cut at the first hyphen leaves
  // "a%2Db", and decoding gives "a-b". A percent sign without two hex digits after it is copied as
  // it stands.
  const std::string prefix = token.substr(0, token.find('-'));
  std::string out;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '%' && i + 2 < prefix.size() &&
        std::isxdigit(static_cast<unsigned char>(prefix[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(prefix[i + 2]))) {
      out += static_cast<char>(std::stoi(prefix.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += prefix[i];
    }
  }
  return out;
}

// Stores the event before telling the delegate, so that a crash between the two leaves a file for
// resendEvents to find. The delegate is told even if storing failed; the empty token then marks an
// event that lives in memory alone.
void OVNYotEventPersistence::addEvent(const std::string& event, const std::string& appId) {
  std::string token;
  if (location_) {
    std::optional<platform::foundation::Error> lastError;
    std::string tried;
    bool written = false;
    // Up to ten tries, each with a fresh UUID. A name already taken moves on to the next try
    // without recording an error, while a failed write records its error and is retried too.
    for (int attempt = 0; attempt < 10 && !written; ++attempt) {
      tried = tokenPrefixForAppId(appId) + "-" + platform::foundation::UUID().UUIDString();
      const std::string path = pathToToken(tried);
      if (fileExistsAtPath(path)) continue;
      platform::foundation::Error error("", 0);
      platform::foundation::AtomicWriteOptions options;
      options.mode = 0600;
      // Refusing an existing file covers the gap between the check above and the write, in which
      // another writer could have created the same name.
      options.refuseExisting = true;
      if (platform::foundation::writeFileAtomically(
              path,
              [&](int fd) {
                return platform::foundation::writeAll(
                    fd, reinterpret_cast<const std::uint8_t*>(event.data()), event.size());
              },
              options, &error)) {
        written = true;
        token = tried;
      } else {
        lastError = error;
      }
    }
    if (!written) {
      // With no recorded error, the tries all ended at names already taken, hence the different
      // message.
      if (lastError) {
        OrvaneDiagnostics(kTag, "Failed to create file '%@': %@", tried,
                          lastError->localizedDescription());
      } else {
        OrvaneDiagnostics(kTag, "Failed to create unique file name in '%@'", *location_);
      }
    }
  }
  OrvaneDiagnostics(kTag, "Created token %@ for event", token);
  if (delegate_) delegate_->eventPersistenceEvent(*this, event, appId, token);
}

bool OVNYotEventPersistence::isItemStillValid(const std::string& path) const {
  // A file whose creation date cannot be read counts as expired, and resendEvents then deletes it.
  // Both sides are in seconds, and a file exactly kExpiry old is no longer valid.
  auto created = platform::foundation::fileCreationDate(path);
  return created &&
         created->timeIntervalSince1970() + kExpiry > clock_->now().timeIntervalSince1970();
}

// Compares bytes on disk, unlike the UTF-16 limits of the handler. A size that cannot be read
// counts as invalid.
bool OVNYotEventPersistence::isItemValidSize(const std::string& path) const {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size <= kMaxFileSize;
}

void OVNYotEventPersistence::resendEvents() {
  if (!location_) return;
  // The walk's order: creation date, then name, the posting order as far as the files tell.
  struct Entry {
    double created;
    std::string name;
  };
  // Names are collected first and files deleted later, so the folder is not changed while it is
  // being walked. Links, folders and other special entries are skipped and left in place.
  std::vector<Entry> entries;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(*location_, ec)) {
    std::error_code typeError;
    if (!item.is_regular_file(typeError) || item.is_symlink(typeError)) continue;
    const std::string name = item.path().filename().string();
    auto created = platform::foundation::fileCreationDate(item.path().string());
    // Files without a creation date get 0.0 and sort to the front; the validity check below then
    // removes them.
    entries.push_back({created ? created->timeIntervalSince1970() : 0.0, name});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  for (const auto& entry : entries) {
    const std::string appId = getAppIdFromToken(entry.name);
    const std::string path = pathToToken(entry.name);
    std::error_code removeError;
    // Age and size are checked before reading, so an overlong file is not loaded into memory. A
    // file that fails here is deleted and the walk goes on with the next one.
    if (!isItemStillValid(path)) {
      OrvaneDiagnostics(kTag, "Removing expired file '%@'", path);
      fs::remove(path, removeError);
      continue;
    }
    if (!isItemValidSize(path)) {
      OrvaneDiagnostics(kTag, "Removing invalid file: '%@'", path);
      fs::remove(path, removeError);
      continue;
    }
    platform::foundation::Error error("", 0);
    auto data = platform::foundation::readDataFromFile(path, &error);
    std::string text = data ? std::string(data->begin(), data->end()) : std::string();
    if (!data || !platform::foundation::isValidUTF8(text)) {
      OrvaneDiagnostics(kTag, "Failed to load file '%@'; error: %@", path,
                        data ? std::string("not UTF-8 text") : error.localizedDescription());
      fs::remove(path, removeError);
      continue;
    }
    // The file stays on disk and keeps its name as the token. It goes away once tokenDelivered is
    // called with that token.
    if (delegate_) delegate_->eventPersistenceEvent(*this, text, appId, entry.name);
  }
}

void OVNYotEventPersistence::tokenDelivered(const std::string& token) {
  // An empty token belongs to an event that was not stored, so there is nothing to delete.
  if (token.empty() || !location_) return;
  std::error_code ec;
  // remove returns false without an error code when the file is already gone; that case is logged
  // as "no such file".
  if (!fs::remove(pathToToken(token), ec) || ec) {
    OrvaneDiagnostics(kTag, "Failed to remove file: '%@'; error: %@", pathToToken(token),
                      ec ? ec.message() : std::string("no such file"));
  }
}

void OVNYotEventPersistence::purgePersistedEvents() {
  if (!location_) {
    OrvaneLogger::yot().log("Unable to purge persisted events, location not found");
    return;
  }
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(*location_, ec)) {
    std::error_code removeError;
    // Clears the folder's whole content, subfolders included, but keeps the folder itself so that
    // new events can be stored. One failed removal is logged and the rest continue.
    fs::remove_all(item.path(), removeError);
    if (removeError) {
      OrvaneLogger::yot().log("Error removing event for migration: %s",
                              removeError.message().c_str());
    }
  }
}

// ---- broker -------------------------------------------------------------------------------

std::shared_ptr<OVNYotEventBroker> OVNYotEventBroker::initWithDelegate(
    std::weak_ptr<OVNYotEventDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper) {
  // The broker must be owned by a shared_ptr before it sends, because the upload callback takes
  // its reference from weak_from_this.
  std::shared_ptr<OVNYotEventBroker> broker(new OVNYotEventBroker());
  broker->delegate_ = std::move(delegate);
  broker->helper_ = std::move(helper);
  broker->setIdleState();
  return broker;
}

// Also clears the last HTTP status, so code that needs the status must read it before calling
// this.
void OVNYotEventBroker::setIdleState() {
  OrvaneDiagnostics(kTag, "Broker now idle");
  currentState_ = Idle;
  httpStatus_ = 0;
}

void OVNYotEventBroker::sendEventsToServer(const std::string& server, const std::string& endpointId,
                                           const std::string& password, const Data& events) {
  std::int32_t idle = Idle;
  // The atomic exchange succeeds from Idle alone, so two simultaneous calls cannot both start an
  // upload. The losing call returns without a report to the delegate.
  if (!currentState_.compare_exchange_strong(idle, Sending)) return;
  auto request = helper_->makeRequest(server, "/events/endpoint/" + OVNYotPathSegment(endpointId),
                                      "POST", endpointId, password);
  std::weak_ptr<OVNYotEventBroker> weak = weak_from_this();
  // Shared ending of both paths, run on the main queue. The weak reference lets the broker be
  // destroyed during an upload; the answer is then dropped.
  auto process = [weak](std::shared_ptr<OVNURLResponse> response, bool reached) {
    auto self = weak.lock();
    if (!self) return;
    OVNYotReply reply =
        self->helper_->readReply(response, "Event broker: set-cookie header found = %@");
    if (!reached) reply.reachedServer = false;
    self->httpStatus_ = static_cast<std::int32_t>(reply.status);
    std::string message;
    if (reply.reachedServer && OVNYotHttpStatus::isSuccess(self->httpStatus_)) {
      message = "Successful connection for events";
    } else {
      // Only an unsuccessful status resets the session; a transport error keeps it.
      if (reply.reachedServer) self->helper_->resetSession();
      self->currentState_ = Failed;
      message = "Broker encountered connection error: " +
                (reply.error ? reply.error->localizedDescription() : std::string());
    }
    OrvaneDiagnostics("events proxy", "%@ | Proxying via: %@", message, reply.proxyText);
    OrvaneDiagnostics("events proxy", "Proxy Usage description: %@", reply.compactDescription);
    self->finish(reply.needsReregistration);
  };
  if (!request) {
    // Only TLS is pinned: a plain server address fails like a transport error.
    platform::dispatch::Queue::main()->async([process] { process(nullptr, false); });
    return;
  }
  helper_->sessionBroker()->uploadWithRequest(
      *request, events, [process](std::shared_ptr<OVNURLResponse> response, std::optional<Data>) {
        platform::dispatch::Queue::main()->async([process, response] { process(response, true); });
      });
  if (persistMsgTrails_) OVNYotMessageTrails().persistMessage(events, "events");
}

void OVNYotEventBroker::finish(bool needsReregistration) {
  auto d = delegate_.lock();
  // The status has to be tested before setIdleState clears it. In both branches the broker is idle
  // again before the delegate is called, so the delegate can start the next upload from inside its
  // callback.
  if (currentState_ == Failed && OVNYotHttpStatus::errorType(httpStatus_) != 0) {
    setIdleState();
    if (d) d->sendEventDidFail(*this, needsReregistration);
  } else {
    currentState_ = Completed;
    setIdleState();
    if (d) d->sendEventDidComplete(*this);
  }
}

// ---- handler ------------------------------------------------------------------------------

std::string OVNYotEventHandler::eventsFolder() {
  return platform::sys::path("/Library/Caches/com.orvane.yot/events");
}

std::shared_ptr<OVNYotEventHandler> OVNYotEventHandler::initWithDelegate(
    std::weak_ptr<OVNYotEventHandlerDelegate> delegate, std::shared_ptr<OVNYotHttpHelper> helper,
    std::shared_ptr<OVNYotClock> clock) {
  // The handler must be in a shared_ptr before the broker is made, as the broker keeps a weak
  // reference to it. The persistence object gets a plain pointer instead, which holds because the
  // handler owns it. The clock is set first since persistence receives it.
  std::shared_ptr<OVNYotEventHandler> handler(new OVNYotEventHandler());
  handler->delegate_ = std::move(delegate);
  handler->clock_ = clock ? std::move(clock) : OVNYotClock::system();
  handler->eventBroker_ = OVNYotEventBroker::initWithDelegate(
      std::weak_ptr<OVNYotEventDelegate>(handler), std::move(helper));
  handler->eventPersistence_ =
      std::make_unique<OVNYotEventPersistence>(eventsFolder(), handler.get(), handler->clock_);
  return handler;
}

bool OVNYotEventHandler::setPreferredServer(const std::optional<std::string>& server,
                                            const std::optional<std::string>& endpointId,
                                            const std::optional<std::string>& password) {
  // Refused credentials leave the earlier ones in force. The three values change together under
  // the lock, so a batch cannot go out with the server of one set and the password of another.
  if (!OVNYotValidateServerCredentials(server, endpointId, password)) return false;
  std::lock_guard lock(mutex_);
  server_ = server;
  endpointId_ = endpointId;
  password_ = password;
  return true;
}

void OVNYotEventHandler::enableMessageTrails(bool value) {
  eventBroker_->setPersistMsgTrails(value);
}

// Call this after setPreferredServer has succeeded. Without valid credentials the reloaded events
// are not queued, though their unexpired files remain for a later call.
void OVNYotEventHandler::startHandlingEvents() { eventPersistence_->resendEvents(); }

std::size_t OVNYotEventHandler::pendingCount() const {
  std::lock_guard lock(mutex_);
  return pendingEvents_.size();
}
// Counts the batch in hand, not the events delivered so far. After a failed upload the batch still
// counts, and after success this is zero.
std::size_t OVNYotEventHandler::sentCount() const {
  std::lock_guard lock(mutex_);
  return sentEvents_.size();
}
std::uint64_t OVNYotEventHandler::sendingSize() const {
  std::lock_guard lock(mutex_);
  return sendingSize_;
}

void OVNYotEventHandler::sendEvent(const std::string& event, const std::string& appId) {
  // The limit is tested before storing, so an event that is too long leaves no file. A length
  // equal to the limit is already too long.
  if (OVNYotUTF16Length(event) >= kDiscardLength) {
    OrvaneDiagnostics(kTag, "Handler discarding event for appId: %@. Exceeded size constraints",
                      appId);
    return;
  }
  OrvaneDiagnostics(kTag, "Handler persisting event for appId: %@", appId);
  eventPersistence_->addEvent(event, appId);
}

// New events and those reloaded from disk arrive through the same call, which is why duplicates
// are looked for further on.
void OVNYotEventHandler::eventPersistenceEvent(OVNYotEventPersistence&, const std::string& event,
                                               const std::string& appId, const std::string& token) {
  sendEventInternal(event, appId, token);
}

void OVNYotEventHandler::sendEventInternal(const std::string& event, const std::string& appId,
                                           const std::string& token) {
  std::lock_guard lock(mutex_);
  // Without valid credentials the event is not queued, but its file, if one was written, stays for
  // the next resend.
  if (!OVNYotValidateServerCredentials(server_, endpointId_, password_)) return;
  // An event posted before the start is queued already; the start's resend finds its file too.
  const auto held = [&](const std::vector<std::string>& tokens) {
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  };
  // Events without a token cannot be compared, so they skip the duplicate test and are queued each
  // time.
  if (!token.empty() && (held(pendingTokens_) || held(sentTokens_))) return;
  static const NSDate::Formatter idFormatter("yyyyMMddHHmmssSSSS", "", "en_US_POSIX");
  const auto now = clock_->now();
  Record record;
  record.set("appId", Value(appId));
  // The time is that of queuing, so an event reloaded from disk gets a new creationTime and id.
  record.set("creationTime", Value(NSDate::rfc3339FormattedString(now)));
  // An ISO 8601 duration, 42541 seconds, the same for each event.
  record.set("ttl", Value("PT42541S"));
  record.set("body", Value(event));
  // A placeholder; generateXmlData puts in the position once the batch is known.
  record.set("seq", Value(""));
  record.set("id", Value(idFormatter.stringFromDate(now).value_or("")));
  OrvaneDiagnostics(kTag, "Handler adding event to pending events, token: %@", token);
  // Events and tokens are parallel lists: index i in one belongs to index i in the other. Both
  // must be changed together under the lock.
  pendingEvents_.push_back(std::move(record));
  pendingTokens_.push_back(token);
}

void OVNYotEventHandler::sendEventsToServer() {
  std::optional<Data> document;
  std::string server, endpoint, secret;
  {
    std::lock_guard lock(mutex_);
    if (inFlight_) {
      // The running upload reports to the owner; its batch must stay what was sent.
      OrvaneDiagnostics(kTag, "Handler already sending events, the next batch waits");
      return;
    }
    std::size_t i = 0;
    // sentEvents_ may still hold a batch whose upload failed; it is then topped up and sent again.
    // The size is tested before an event is added, so the last one may carry the batch past the
    // mark.
    while (i < pendingEvents_.size() && sentEvents_.size() < kMaxBatchCount &&
           sendingSize_ <= kBatchSizeMark) {
      const std::size_t len = OVNYotUTF16Length(textOf(pendingEvents_[i].find("body")));
      if (len < kOversizedLength) {
        // A retained batch made of one oversized event takes no company: it is sent again alone,
        // and the small events wait.
        if (sentEvents_.size() == 1 &&
            OVNYotUTF16Length(textOf(sentEvents_[0].find("body"))) >= kOversizedLength) {
          OrvaneDiagnostics(kTag,
                            "Handler not sending over-sized event until it is the first in the "
                            "batch");
          break;
        }
        OrvaneDiagnostics(kTag, "Handler batching event");
        sentEvents_.push_back(pendingEvents_[i]);
        sentTokens_.push_back(pendingTokens_[i]);
        sendingSize_ += len;
        ++i;
        continue;
      }
      // An oversized event is taken when it is the first pending one in this call. With pending
      // lengths small, small, big, the loop stops at i = 2 and sends the two small ones; a later
      // call finds the big one at i = 0.
      if (i > 0) {
        OrvaneDiagnostics(kTag, "Handler not sending over-sized event, waiting for next batch");
        break;
      }
      OrvaneDiagnostics(kTag, "Handler sending over-sized event");
      sentEvents_.push_back(pendingEvents_[i]);
      sentTokens_.push_back(pendingTokens_[i]);
      sendingSize_ += len;
      i = 1;
      break;
    }
    // Removes the i events just moved to the batch. If i is 0, as when a full batch is retried,
    // nothing is erased.
    pendingEvents_.erase(pendingEvents_.begin(), pendingEvents_.begin() + static_cast<long>(i));
    pendingTokens_.erase(pendingTokens_.begin(), pendingTokens_.begin() + static_cast<long>(i));
    if (!sentEvents_.empty()) {
      OrvaneDiagnostics(kTag, "Handler attempting to send %@ events",
                        std::to_string(sentEvents_.size()));
      // The XML is built under the lock and kept in a local, so the upload can run unlocked on
      // data that no longer changes.
      document = generateXmlData(sentEvents_);
      inFlight_ = true;
    }
    server = server_.value_or("");
    endpoint = endpointId_.value_or("");
    secret = password_.value_or("");
  }
  if (document) {
    OrvaneDiagnostics(kTag, "Handler sending events to server");
    eventBroker_->sendEventsToServer(server, endpoint, secret, *document);
  } else {
    OrvaneDiagnostics(kTag, "No events to be sent.");
    // With nothing to send the owner hears of completion at once, on the calling thread and
    // without an upload. The lock is already released, so the owner may call the handler from
    // there.
    if (auto d = delegate_.lock()) d->sendEventDidComplete(*this);
  }
}

// The records are taken by value, so writing "seq" does not alter the stored batch; a batch topped
// up after a failure is numbered afresh from 0.
Data OVNYotEventHandler::generateXmlData(std::vector<Record> records) const {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?><ns:events "
      "schemaVersion=\"1.0\" xmlns:ns=\"" +
      OVNYotXMLEscape(OVNYotEventsNamespace()) + "\">";
  for (std::size_t index = 0; index < records.size(); ++index) {
    // "seq" is the record's position in the batch, even where two records are equal.
    records[index].set("seq", Value(std::to_string(index)));
    xml += "<event>";
    for (const auto& [key, value] : records[index]) {
      const std::string text = textOf(&value);
      // The text is escaped, so an event body that is XML itself travels as plain character data.
      // Keys go in unescaped and must be legal element names, as those set in sendEventInternal
      // are.
      xml += text.empty() ? "<" + key + "/>"
                          : "<" + key + ">" + OVNYotXMLEscape(text) + "</" + key + ">";
    }
    xml += "</event>";
  }
  xml += "</ns:events>";
  return Data(xml.begin(), xml.end());
}

void OVNYotEventHandler::purgeEvents() {
  {
    // inFlight_ is left alone: an upload already running still holds back the next batch until it
    // reports, and then finds no tokens to delete.
    std::lock_guard lock(mutex_);
    pendingEvents_.clear();
    sentEvents_.clear();
    pendingTokens_.clear();
    sentTokens_.clear();
    sendingSize_ = 0;
  }
  eventPersistence_->purgePersistedEvents();
}

void OVNYotEventHandler::sendEventDidComplete(OVNYotEventBroker&) {
  OrvaneDiagnostics(kTag, "YotEventHandler: events successfully sent");
  std::vector<std::string> tokens;
  std::size_t pending = 0;
  {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    // The tokens are moved out so the files can be deleted without holding the lock. The clear
    // that follows is needed because a moved-from vector has no specified content.
    tokens = std::move(sentTokens_);
    sentTokens_.clear();
    sentEvents_.clear();
    sendingSize_ = 0;
    pending = pendingEvents_.size();
  }
  // Deleting the files marks the events as delivered; a file left behind would be loaded and sent
  // again at the next start.
  for (const auto& token : tokens) eventPersistence_->tokenDelivered(token);
  OrvaneDiagnostics(kTag, "Handler has %lu more events queued for sending",
                    static_cast<unsigned long>(pending));
  if (auto d = delegate_.lock()) d->sendEventDidComplete(*this);
}

// Releases the in-flight mark alone, so the next sendEventsToServer retries the batch. The files
// stay as well, which lets the events survive a restart before that retry.
void OVNYotEventHandler::sendEventDidFail(OVNYotEventBroker&, bool needsReregistration) {
  // The batch, its tokens and its size stay for the next send.
  {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
  }
  if (auto d = delegate_.lock()) d->sendEventDidFail(*this, needsReregistration);
}

std::optional<platform::net::URLCredential> OVNYotEventHandler::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  // The decision belongs to the owner; if it is gone, no credential is returned.
  auto d = delegate_.lock();
  return d ? d->verifyAuthenticationChallenge(challenge, user, password) : std::nullopt;
}
