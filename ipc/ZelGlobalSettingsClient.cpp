/*
 * Reads and writes one service domain's settings in the config daemon over XPC, with three
 * messages sent as distributed objects instead. A public XPC call fills a Request and passes it,
 * with an Operation row, to performSync or performAsync. Both run perform on a serial queue shared
 * by the clients in the process; it repeats attempt until a reply comes or the attempts run out.
 * XPC calls with a result block their caller; those without one are queued. Queued work uses the
 * client object, so the destructor drains the queue unless it already runs there.
 */
#include "ipc/ZelGlobalSettingsClient.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/OVNDispatchExtensions.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/Timing.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Time.h"

using platform::foundation::NSException;

using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::foundation::Data;
using platform::foundation::Value;

namespace {

constexpr const char* kService = kOVNConfigXPCServiceName;
// Marks sharedTaskQueue, so that a client released from one of its blocks does not wait for
// itself.
const char kSharedQueueKey = 0;

const std::shared_ptr<const platform::xpc::XPCInterface>& configInterface() {
  // The heap object behind this reference is not freed, so it stays usable while other static
  // objects are destroyed at exit. The table and the queue below are held the same way.
  static const std::shared_ptr<const platform::xpc::XPCInterface>& interface =
      *new std::shared_ptr<const platform::xpc::XPCInterface>(
          platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
  return interface;
}

// An unknown type gives nullopt instead of a failure; the constructor passes that on to the base
// class as a missing domain.
std::optional<std::string> domainForType(std::uint64_t serviceType) {
  const auto& table = ZelGlobalSettingsClient::configServiceTypesToConfigServiceNames();
  auto it = table.find(serviceType);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The protocol's name, its declaration registered first so that the distant-object part finds
// it when it is made.
std::string registeredProtocolName() {
  ZelGlobalSettingsProtocol::registerDistantProtocol();
  return ZelGlobalSettingsProtocol::kProtocolName;
}

// The result of an operation, shared by its attempts: a late reply may still store into it.
template <class T>
class Holder {
 public:
  void set(T value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }
  // Returns a copy made under the lock, so a reply stored later cannot change the one a caller
  // already holds. Before the first set it yields a default-constructed T.
  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

// Dispatch tells such keys apart by address, so the zero in kSharedQueueKey has no meaning; the
// test is whether the tag set by sharedTaskQueue is found for the running block.
bool onSharedQueue() { return Queue::getCurrentSpecific(&kSharedQueueKey) != nullptr; }

std::chrono::nanoseconds seconds(double s) {
  // Written as a negated comparison so that NaN, like zero and negative delays, becomes no delay.
  // An s of 0.5 passes the test and gives 500,000,000 ns.
  if (!(s > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// A key list as the daemon receives it: an array of strings.
Value keysValue(const std::vector<std::string>& keys) {
  // An empty key list becomes an empty array, not a missing value.
  Value::Array array;
  for (const auto& k : keys) array.emplace_back(k);
  return Value(std::move(array));
}

std::string keysDescription(const std::vector<std::string>& keys) {
  return keysValue(keys).description();
}

// Seconds, as the client helper takes them.
double connectTimeout() { return ipc::inSeconds(ipc::timing().settingsConnectTimeout); }

}  // namespace

const std::map<std::uint64_t, std::string>&
ZelGlobalSettingsClient::configServiceTypesToConfigServiceNames() {
  static const std::map<std::uint64_t, std::string>& table =
      *new std::map<std::uint64_t, std::string>([] {
        std::map<std::uint64_t, std::string> t;
        // emplace leaves an existing entry alone, so if two rows had the same service type the
        // first would win.
        for (const auto& row : OVNConfigServiceDomains()) t.emplace(row.serviceType, row.domain);
        return t;
      }());
  return table;
}

// Clients of different service types share this queue too, so their operations run one after
// another and a slow reply to one holds up the others. The static is built once even when threads
// race for it, and the tag is in place before the queue is handed out.
const std::shared_ptr<Queue>& ZelGlobalSettingsClient::sharedTaskQueue() {
  static const std::shared_ptr<Queue>& queue = *new std::shared_ptr<Queue>([] {
    auto q = Queue::serial("com.orvane.globalSettings.sharedTaskQueue");
    q->setSpecific(&kSharedQueueKey, std::make_shared<int>(1));
    OVNQueueMonitor::monitorDispatchQueue(q);
    return q;
  }());
  return queue;
}

ZelGlobalSettingsClient::Ptr ZelGlobalSettingsClient::initWithServiceType(
    std::uint64_t serviceType, const std::string& startUpNotificationName,
    const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate) {
  return std::make_shared<ZelGlobalSettingsClient>(Key{}, serviceType, startUpNotificationName,
                                                   delegate);
}

// Blocks while the helper waits for its first connection, within the connect timeout. The outcome
// is not looked at, so a client can come back unconnected; its later operations then go through
// the retry loop.
ZelGlobalSettingsClient::ZelGlobalSettingsClient(
    Key key, std::uint64_t serviceType, const std::string& startUpNotificationName,
    const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate)
    : OrvaneDistantObject(key, domainForType(serviceType), registeredProtocolName(),
                          startUpNotificationName),
      configServiceType_(serviceType),
      delegate_(delegate),
      xpcClientHelper_(std::make_shared<OVNXPCClientHelper>()) {
  setRecentException(std::nullopt);
  // The helper keeps connecting in the background whatever comes of this wait.
  xpcClientHelper()->connectAndWaitForFirstConnectionForService(kService, configInterface(),
                                                                connectTimeout());
}

// On a serial queue an empty sync returns after the blocks queued before it have finished, which
// is how the wait works; made from a block on that queue it would deadlock, hence the test. The
// helper is disconnected after the drain because queued operations still ask it for a proxy.
ZelGlobalSettingsClient::~ZelGlobalSettingsClient() {
  // Writes queued by this client still run; they use this object.
  if (!onSharedQueue()) sharedTaskQueue()->sync([] {});
  if (auto helper = xpcClientHelper()) helper->disconnectService(kService);
  setXpcClientHelper(nullptr);
}

// Takes the start-up notification name from the service's domain row, so the factories below need
// to know just the type. serviceType must be one that has such a row.
ZelGlobalSettingsClient::Ptr ZelGlobalSettingsClient::make(
    std::uint64_t serviceType, const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate) {
  const auto* row = OVNConfigServiceDomainForType(serviceType);
  return initWithServiceType(serviceType, row->startUpNotificationName, delegate);
}

// Expands to the definition of a public factory that does no more than fix the service type. A new
// service needs another row here and a matching declaration in the class.
#define ORV_SETTINGS_FACTORY(name, type)                                  \
  ZelGlobalSettingsClient::Ptr ZelGlobalSettingsClient::name(             \
      const std::shared_ptr<ZelGlobalSettingsClientDelegate>& delegate) { \
    return make(type, delegate);                                          \
  }
ORV_SETTINGS_FACTORY(yotSettingsClientWithDelegate, OVNConfigServiceTypeYot)
ORV_SETTINGS_FACTORY(updateSettingsClientWithDelegate, OVNConfigServiceTypeUpdate)
ORV_SETTINGS_FACTORY(ntpSettingsClientWithDelegate, OVNConfigServiceTypeNTP)
ORV_SETTINGS_FACTORY(sensorSettingsClientWithDelegate, OVNConfigServiceTypeSensor)
ORV_SETTINGS_FACTORY(commonSettingsClientWithDelegate, OVNConfigServiceTypeCommon)
ORV_SETTINGS_FACTORY(thrumlineSettingsClientWithDelegate, OVNConfigServiceTypeThrumline)
ORV_SETTINGS_FACTORY(wlkSettingsClientWithDelegate, OVNConfigServiceTypeWLK)
ORV_SETTINGS_FACTORY(kinfoldSettingsClientWithDelegate, OVNConfigServiceTypeKinfold)
ORV_SETTINGS_FACTORY(rcaSettingsClientWithDelegate, OVNConfigServiceTypeRCA)
ORV_SETTINGS_FACTORY(scansSettingsClientWithDelegate, OVNConfigServiceTypeScans)
ORV_SETTINGS_FACTORY(corcSettingsClientWithDelegate, OVNConfigServiceTypeCoreCustomer)
ORV_SETTINGS_FACTORY(coreSettingsClientWithDelegate, OVNConfigServiceTypeCoreEndpoint)
ORV_SETTINGS_FACTORY(quillmereSettingsClientWithDelegate, OVNConfigServiceTypeQuillmere)
ORV_SETTINGS_FACTORY(ztnaSettingsClientWithDelegate, OVNConfigServiceTypeZTNA)
ORV_SETTINGS_FACTORY(webControlSettingsClientWithDelegate, OVNConfigServiceTypeWebControl)
ORV_SETTINGS_FACTORY(appControlSettingsClientWithDelegate, OVNConfigServiceTypeAppControl)
ORV_SETTINGS_FACTORY(lockwardenSettingsClientWithDelegate, OVNConfigServiceTypeLockwarden)
ORV_SETTINGS_FACTORY(deviceControlSettingsClientWithDelegate, OVNConfigServiceTypeDeviceControl)
ORV_SETTINGS_FACTORY(exploitDetectionSettingsClientWithDelegate,
                     OVNConfigServiceTypeExploitDetection)
ORV_SETTINGS_FACTORY(veriRidivSettingsClientWithDelegate, OVNConfigServiceTypeVeriRidiv)
ORV_SETTINGS_FACTORY(vrxSettingsClientWithDelegate, OVNConfigServiceTypeVRX)
ORV_SETTINGS_FACTORY(dmwSettingsClientWithDelegate, OVNConfigServiceTypeDunmarrow)
ORV_SETTINGS_FACTORY(qyl4SettingsClientWithDelegate, OVNConfigServiceTypeQYL4)
#undef ORV_SETTINGS_FACTORY

std::shared_ptr<ZelGlobalSettingsClientDelegate> ZelGlobalSettingsClient::delegate() const {
  // The delegate is held weakly: its owner must keep it alive, and once it is gone this returns
  // null.
  std::lock_guard lock(m_);
  return delegate_.lock();
}

void ZelGlobalSettingsClient::setDelegate(std::weak_ptr<ZelGlobalSettingsClientDelegate> delegate) {
  std::lock_guard lock(m_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<OVNXPCClientHelper> ZelGlobalSettingsClient::xpcClientHelper() const {
  // Hands out a shared pointer copied under the lock, so a caller can go on using its helper after
  // setXpcClientHelper has replaced the field.
  std::lock_guard lock(m_);
  return xpcClientHelper_;
}

void ZelGlobalSettingsClient::setXpcClientHelper(std::shared_ptr<OVNXPCClientHelper> helper) {
  std::lock_guard lock(m_);
  xpcClientHelper_ = std::move(helper);
}

// May block for the connect timeout, so it is more than a quick look at a flag. A result of 0 from
// the helper means connected; having no helper counts as not connected.
bool ZelGlobalSettingsClient::checkServiceTypeIsConnected() {
  auto helper = xpcClientHelper();
  const bool connected = helper && helper->connectAndWaitForFirstConnectionForService(
                                       kService, configInterface(), connectTimeout()) == 0;
  OrvaneLogger::xpc().log("check service Type is connected: %d", connected ? 1 : 0);
  return connected;
}

void ZelGlobalSettingsClient::serverDidStart(const platform::notify::Notification& notification) {
  OrvaneDistantObject::serverDidStart(notification);
  // The delegate is called after delegate() has released the lock, so it may call back into this
  // client's accessors. If the delegate is gone, the restart notice is skipped.
  if (auto d = delegate()) d->globalSettingsServerDidRestart(*this);
}

// Runs block until it returns true, sleeping between runs but not after the last. With maxAttempts
// 3 and waitingDelay 2, a block that keeps failing runs three times with two sleeps, so 4 seconds
// of delay come on top of its own time. The exception is then stored, not thrown, and the caller
// has to look for it.
void ZelGlobalSettingsClient::executeBlockWithMaxAttempts(std::uint64_t maxAttempts,
                                                          double waitingDelay,
                                                          const std::function<bool()>& block) {
  // 0 is treated like 1, so the block runs at least once.
  const std::uint64_t runs = maxAttempts <= 1 ? 1 : maxAttempts;
  for (std::uint64_t i = 1; i <= runs; ++i) {
    OrvaneLogger::xpc().log("Attempting %lu execution", static_cast<unsigned long>(i));
    if (block()) return;
    if (i < runs) {
      // Another run follows and may succeed, so an exception left from before must not outlast
      // this failed one.
      setRecentException(std::nullopt);
      std::this_thread::sleep_for(seconds(waitingDelay));
      continue;
    }
    setRecentException(
        NSException(OrvaneExceededMaxAttemptsException, kOrvaneExceededMaxAttemptsReason));
    OrvaneLogger::xpc().error("exceeded max attempts while communicating with ConfigD");
  }
}

void ZelGlobalSettingsClient::retry(const std::function<bool()>& block) {
  // One copy of the timing gives both the attempt count and the delay, so the two belong together
  // even if ipc::timing() answers differently later.
  const ipc::Timing t = ipc::timing();
  executeBlockWithMaxAttempts(t.settingsMaxAttempts, ipc::inSeconds(t.settingsWaitingDelay), block);
}

// ---- the operations: one row each over the retry engine ----

// What one request carries; each row reads the fields its request needs.
struct ZelGlobalSettingsClient::Request {
  std::uint64_t serviceType = 0;
  long t = 0;  // the service type as the log texts show it
  std::string key;
  // Read by kRead and kWrite; the other rows ignore it.
  std::uint64_t valueType = 0;
  // Empty for a removal, which goes out as a write.
  std::optional<Value> value;
  Sender sender;
  std::vector<std::string> keys;
  // The keys as text, made up front because the log functions receive nothing but the Request.
  std::string keysDescription;
  Data blob;
  std::string command;
};

// A reply as the engine keeps it: whether the daemon answered with something (false for an
// empty or error reply), the value it answered, and an error reply's text.
struct ZelGlobalSettingsClient::Reply {
  // Picks between the completed and replyError log texts. It has no say in retries: a reply with
  // ok false still ends them.
  bool ok = false;
  std::optional<Value> value;
  std::string error;
};

// One row: the request sent on the proxy, its reply made a Reply, and the operation's log texts
// (word for word; the first "%@" is the service name, "%ld" the service type).
struct ZelGlobalSettingsClient::Operation {
  using Done = std::function<void(Reply)>;
  // done has to be called for an error or empty reply too; otherwise the attempt waits out its
  // whole timeout and the request is sent again.
  void (*send)(OVNConfigXPCProtocol& proxy, const Request& r, Done done);
  void (*call)(const Request& r);
  void (*completed)(const Request& r);
  // Runs for a reply that came but has ok false, as opposed to timeout, where the wait ran out.
  void (*replyError)(const Request& r, const Reply& reply);
  // Takes no Request, so its text cannot name the key or the service type. attempt copies this
  // pointer into the proxy's error handler.
  void (*proxyError)(const std::string& error);
  void (*timeout)(const Request& r);
};

namespace {

using Request = ZelGlobalSettingsClient::Request;
using Reply = ZelGlobalSettingsClient::Reply;
using Operation = ZelGlobalSettingsClient::Operation;
using Done = Operation::Done;

const platform::log::Log& xpcLog() { return OrvaneLogger::xpc(); }

// Reply conversions shared by the rows.
Reply objectReply(const std::optional<Value>& value) { return Reply{value.has_value(), value, {}}; }
// Here a missing error object means success, so ok is true with an empty value. That is the
// reverse of objectReply, where something missing is the failure.
Reply errorReply(const std::shared_ptr<platform::foundation::Error>& error) {
  return error ? Reply{false, std::nullopt, error->localizedDescription()} : Reply{true, {}, {}};
}

// ok follows the envelope, not what is in it: a reply without an envelope is logged as a nil
// object, while one with an envelope completes whatever its payload is.
const Operation kRead{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.valueForServiceType(r.serviceType, r.key, r.valueType,
                            [done](std::shared_ptr<OVNConfigData> envelope) {
                              done(envelope ? Reply{true, envelope->payload(), {}} : Reply{});
                            });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for objectForServiceType:%ld key:%{public}@", kService, r.t,
                   r.key);
    },
    [](const Request& r) {
      xpcLog().log("Completed %@ service for objectForServiceType:%ld key:%{public}@", kService,
                   r.t, r.key);
    },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for objectForServiceType:%ld key:%{public}@ withReply error: nil "
          "object",
          kService, r.t, r.key);
    },
    [](const std::string& error) {
      xpcLog().error("remoteObjectProxyForService:%@ failed. Will retry. Error: %{public}@",
                     kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for objectForServiceType:%ld "
          "key:%{public}@",
          kService, r.t, r.key);
    }};

// r.value goes through initWithPayload even when it is empty, as it is for removeObjectForKey. The
// reply is an error or nothing, so a successful write yields ok and no value.
const Operation kWrite{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.setValueForServiceType(
          r.serviceType, r.key, OVNConfigData::initWithPayload(r.value), r.valueType, r.sender,
          [done](std::shared_ptr<platform::foundation::Error> error) { done(errorReply(error)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for setObjectForServiceType:%ld key:%@", kService, r.t,
                   r.key);
    },
    [](const Request& r) {
      // The value is private: settings may hold secrets.
      xpcLog().log(
          "Completed %@ service for setObjectForServiceType:%ld key:%@ value:%{private}@ "
          "sender:%@",
          kService, r.t, r.key, r.value, r.sender);
    },
    [](const Request&, const Reply& reply) {
      xpcLog().error(
          "Error from %@ service for setObjectForServiceType:key:object:withReply error: %@",
          kService, reply.error);
    },
    [](const std::string& error) {
      xpcLog().error("remoteObjectProxyForService:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for setObjectForServiceType:%ld "
          "key:%@",
          kService, r.t, r.key);
    }};

// The daemon's flag fills both ok and the value. A false flag is therefore logged as an error but
// is still an answer: there is no retry, and persistBlob returns false.
const Operation kPersistBlob{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.persistBlobForServiceType(r.serviceType, r.blob, r.key, r.sender, [done](bool stored) {
        done(Reply{stored, Value(stored), {}});
      });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for persistBlobForServiceType:%ld key:%@", kService, r.t,
                   r.key);
    },
    [](const Request& r) {
      xpcLog().log("Completed persistBlobForServiceType:%ld key:%@ sender:%@", r.t, r.key,
                   r.sender);
    },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for persistBlobForServiceType:%ld key:%@ withReply error: blob "
          "could not be persisted",
          kService, r.t, r.key);
    },
    [](const std::string& error) {
      xpcLog().error("persistBlobForServiceType:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for persistBlobForServiceType:%ld "
          "key:%@",
          kService, r.t, r.key);
    }};

// The reply's error text is logged with the key because deletePersistedBlobForKey has no result
// through which a caller could learn of it.
const Operation kDeletePersistedBlob{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.deletePersistedBlobForServiceType(
          r.serviceType, r.key,
          [done](std::shared_ptr<platform::foundation::Error> error) { done(errorReply(error)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for deletePersistedBlobForServiceType:%ld key:%@", kService,
                   r.t, r.key);
    },
    [](const Request& r) {
      xpcLog().log("Completed deletePersistedBlobForServiceType:%ld key:%@", r.t, r.key);
    },
    [](const Request& r, const Reply& reply) {
      xpcLog().error(
          "Error from %@ service for deletePersistedBlobForServiceType:%ld key:%@ withReply "
          "error: %@",
          kService, r.t, r.key, reply.error);
    },
    [](const std::string& error) {
      xpcLog().error("deletePersistedBlobForServiceType:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "deletePersistedBlobForServiceType:%ld key:%@",
          kService, r.t, r.key);
    }};

// An absent list is an error, but an empty one is still a Value, so a domain answered with no keys
// completes normally.
const Operation kPersistedBlobKeys{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.persistedBlobKeysForServiceType(
          r.serviceType, [done](std::optional<Value> keys) { done(objectReply(keys)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for persistedBlobKeysForServiceType:%ld", kService, r.t);
    },
    [](const Request& r) { xpcLog().log("Completed persistedBlobKeysForServiceType:%ld", r.t); },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for persistedBlobKeysForServiceType:%ld withReply error: "
          "persisted blob keys are nil",
          kService, r.t);
    },
    [](const std::string& error) {
      xpcLog().error("persistedBlobKeysForServiceType:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "persistedBlobKeysForServiceType:%ld",
          kService, r.t);
    }};

// The blob is moved into a Value so that one Reply type serves the rows; persistedBlobForKey takes
// it out again as Data. A blob of zero length is still present and counts as ok.
const Operation kPersistedBlob{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.persistedBlobForServiceType(r.serviceType, r.key, [done](std::optional<Data> blob) {
        done(blob ? Reply{true, Value(std::move(*blob)), {}} : Reply{});
      });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for persistedBlobForServiceType:%ld key:%@", kService, r.t,
                   r.key);
    },
    [](const Request& r) {
      xpcLog().log("Completed persistedBlobForServiceType:%ld key:%@", r.t, r.key);
    },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for persistedBlobForServiceType:%ld key:%@ withReply error: "
          "persisted blob for key is nil",
          kService, r.t, r.key);
    },
    [](const std::string& error) {
      xpcLog().error("persistedBlobForServiceType:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for persistedBlobForServiceType:%ld",
          kService, r.t);
    }};

// The reply is passed on through objectReply with no check that it really is a dictionary; an
// absent value is what gets logged as nil.
const Operation kDictionaryRepresentation{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.dictionaryRepresentationForServiceType(
          r.serviceType,
          [done](std::optional<Value> dictionary) { done(objectReply(dictionary)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for dictionaryRepresentationForServiceType:%ld", kService,
                   r.t);
    },
    [](const Request& r) {
      xpcLog().log("Completed dictionaryRepresentationForServiceType:%ld", r.t);
    },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for dictionaryRepresentationForServiceType:%ld withReply error: "
          "dictionary is nil",
          kService, r.t);
    },
    [](const std::string& error) {
      xpcLog().error("dictionaryRepresentationForServiceType:%@ failed. Error: %@", kService,
                     error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "dictionaryRepresentationForServiceType:%ld",
          kService, r.t);
    }};

// Same reply handling as kDictionaryRepresentation: presence decides ok, and the kind of value is
// not examined.
const Operation kVersionDictionary{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.versionDictionaryForServiceType(r.serviceType, [done](std::optional<Value> dictionary) {
        done(objectReply(dictionary));
      });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for versionDictionaryForServiceType:%ld", kService, r.t);
    },
    [](const Request& r) { xpcLog().log("Completed versionDictionaryForServiceType:%ld", r.t); },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for versionDictionaryForServiceType:%ld withReply error: "
          "dictionary is nil",
          kService, r.t);
    },
    [](const std::string& error) {
      xpcLog().error("versionDictionaryForServiceType:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "versionDictionaryForServiceType:%ld",
          kService, r.t);
    }};

// The string is wrapped in a Value for the common Reply, and defaultSubscription unwraps it. An
// empty string is present, so it completes rather than being logged as nil.
const Operation kDefaultSubscription{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.defaultSubscriptionForServiceType(
          r.serviceType, [done](std::optional<std::string> subscription) {
            done(subscription ? Reply{true, Value(std::move(*subscription)), {}} : Reply{});
          });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for defaultSubscriptionForServiceType: %ld", kService, r.t);
    },
    [](const Request& r) { xpcLog().log("Completed defaultSubscriptionForServiceType: %ld", r.t); },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for defaultSubscriptionForServiceType:%ld withReply error: "
          "string is nil",
          kService, r.t);
    },
    [](const std::string& error) {
      xpcLog().error("defaultSubscriptionForServiceType:%@ failed. Error: %{public}@", kService,
                     error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "defaultSubscriptionForServiceType:%ld",
          kService, r.t);
    }};

// The keys travel as an array of strings, and an empty list is sent as an empty array rather than
// held back here. The log lines use the prepared keysDescription.
const Operation kRestoreDefaults{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.restoreDefaultsForServiceType(
          r.serviceType, keysValue(r.keys), r.sender,
          [done](std::shared_ptr<platform::foundation::Error> error) { done(errorReply(error)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for restoreDefaultsForServiceType:%ld forKeys:%@", kService,
                   r.t, r.keysDescription);
    },
    [](const Request& r) {
      xpcLog().log("Completed restoreDefaultsForServiceType:%ld forKeys:%@", r.t,
                   r.keysDescription);
    },
    [](const Request& r, const Reply& reply) {
      xpcLog().error(
          "Error from %@ service for restoreDefaultsForServiceType:%ld forKeys:%@ withReply "
          "error: %@",
          kService, r.t, r.keysDescription, reply.error);
    },
    [](const std::string& error) {
      xpcLog().error("restoreDefaultsForServiceType:%@ failed. Error: %@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "restoreDefaultsForServiceType:%ld forKeys:%@",
          kService, r.t, r.keysDescription);
    }};

// ok says that a verdict came back, not that the settings are valid. A reply holding false is
// logged as completed, and validateSettings then returns false.
const Operation kValidateSettings{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.validateSettingsForServiceType(
          r.serviceType, [done](std::optional<Value> valid) { done(objectReply(valid)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for validateSettingsForServiceType: %ld", kService, r.t);
    },
    [](const Request& r) { xpcLog().log("Completed validateSettingsForServiceType: %ld", r.t); },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for validateSettingsForServiceType:%ld withReply error: string "
          "is nil",
          kService, r.t);
    },
    [](const std::string& error) {
      xpcLog().error("validateSettingsForServiceType:%@ failed. Error: %{public}@", kService,
                     error);
    },
    [](const Request& r) {
      xpcLog().error(
          "dispatch_group_safe_wait timed out for %@ service for "
          "validateSettingsForServiceType:%ld",
          kService, r.t);
    }};

// As with validation, a reply holding false still completes. The command text appears in none of
// these log lines, so a new one should not be assumed to have it nearby.
const Operation kExecuteCommand{
    [](OVNConfigXPCProtocol& p, const Request& r, Done done) {
      p.executeCommandForServiceType(r.serviceType, r.command,
                                     [done](std::optional<Value> ran) { done(objectReply(ran)); });
    },
    [](const Request& r) {
      xpcLog().log("Call to %@ service for executeCommandForServiceType: %ld", kService, r.t);
    },
    [](const Request& r) { xpcLog().log("Completed executeCommandForServiceType: %ld", r.t); },
    [](const Request& r, const Reply&) {
      xpcLog().error(
          "Error from %@ service for executeCommandForServiceType:%ld withReply error: string is "
          "nil",
          kService, r.t);
    },
    [](const std::string& error) {
      xpcLog().error("executeCommandForServiceType:%@ failed. Error: %{public}@", kService, error);
    },
    [](const Request& r) {
      xpcLog().error("dispatch_group_safe_wait timed out for %@ service for executeCommand:%ld",
                     kService, r.t);
    }};

// The boolean a reply object stands for: NO when there is none.
bool boolOf(const Reply& reply) {
  // A reply without a value, or with one that is not a number, counts as false, so a timeout and a
  // refusal look alike to callers of persistBlob, validateSettings and executeCommand.
  return reply.value && reply.value->isNumber() && reply.value->boolValue();
}

}  // namespace

// ---- the engine ----

struct ZelGlobalSettingsClient::ReplyHolder : Holder<Reply> {};

// Fills the part common to the requests. The caller adds the fields its row reads, and the rest
// keep their defaults.
ZelGlobalSettingsClient::Request ZelGlobalSettingsClient::request() const {
  Request r;
  r.serviceType = configServiceType();
  r.t = static_cast<long>(r.serviceType);
  return r;
}

// One try: true once a reply of either kind has come, false when the proxy failed or time ran out.
// The group and the answered flag are made anew here, so a late reply to an earlier try can store
// into the shared result but cannot end this wait. A request that timed out may still have reached
// the daemon, so a retried operation can be delivered more than once.
bool ZelGlobalSettingsClient::attempt(const Operation& op,
                                      const std::shared_ptr<const Request>& request,
                                      const std::shared_ptr<ReplyHolder>& result) {
  auto group = std::make_shared<Group>();
  // Entered before the proxy is asked for, because the error handler can run inside configProxy
  // itself, as it does without a helper, and its leave has to match an enter.
  dispatch_group_safe_enter(group);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The function pointer and the group are captured by value, so the handler stays usable after
  // this try has returned. It leaves the group without setting answered: the wait ends early and
  // retry sees a failed try.
  auto proxy = configProxy([group, proxyError = op.proxyError](const std::string& error) {
    proxyError(error);
    dispatch_group_safe_leave(group);
  });
  // Logged even when no proxy came back, so this line alone does not show that a request was sent.
  op.call(*request);
  if (proxy) {
    // A reply that comes after this attempt gave up still stores its result.
    op.send(*proxy, *request, [op = &op, request, result, group, answered](Reply reply) {
      if (reply.ok) {
        op->completed(*request);
      } else {
        op->replyError(*request, reply);
      }
      // The order matters: the result is stored, then answered is set, and the leave that wakes
      // the waiter comes last. With the leave first, attempt could return false, or perform could
      // read an empty result, although the daemon had replied.
      result->set(std::move(reply));
      answered->store(true);
      dispatch_group_safe_leave(group);
    });
  }
  const auto deadline = platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                         ipc::timing().settingsReplyTimeout);
  // A non-zero result means the deadline passed with the group still entered. After a prompt proxy
  // error the wait returns 0, so no timeout is logged on top of it.
  if (dispatch_group_safe_wait(group, deadline) != 0) op.timeout(*request);
  // Taken from the flag rather than from the wait, so a reply landing just after the deadline
  // still counts and saves a retry.
  return answered->load();
}

std::shared_ptr<OVNConfigXPCProtocol> ZelGlobalSettingsClient::configProxy(
    std::function<void(const std::string& error)> errorHandler) {
  // The local copy keeps the helper alive during the call even if the field is cleared meanwhile.
  auto helper = xpcClientHelper();
  if (!helper) {
    // Reporting through the handler makes attempt leave its group, so a missing helper costs no
    // reply timeout, just the delay between tries.
    errorHandler("no client helper");
    return nullptr;
  }
  return std::dynamic_pointer_cast<OVNConfigXPCProtocol>(
      helper->remoteObjectProxyForService(kService, std::move(errorHandler)));
}

ZelGlobalSettingsClient::Reply ZelGlobalSettingsClient::perform(const Operation& op,
                                                                Request request) {
  // The waits and sleeps below hold the shared queue for the whole operation. That is what stops a
  // later operation from overtaking one that is being retried.
  sharedTaskQueue()->assertCurrent();
  // Shared and const, because a late reply still reads the request for its log line after this
  // method has returned.
  auto shared = std::make_shared<const Request>(std::move(request));
  auto result = std::make_shared<ReplyHolder>();
  retry([&] { return attempt(op, shared, result); });
  // If no reply came, this is the default Reply, with ok false and no value. If the last try
  // failed, a late reply to an earlier one may still have supplied the value.
  return result->get();
}

// Blocks the caller through the retries as well. It must not be called from a block on
// sharedTaskQueue: a serial queue cannot start the new block while the caller's block waits for
// it. The wait is also why capturing reply and request by reference is enough.
ZelGlobalSettingsClient::Reply ZelGlobalSettingsClient::performSync(const Operation& op,
                                                                    Request request) {
  Reply reply;
  runSync([&] { reply = perform(op, std::move(request)); });
  return reply;
}

// The row is kept as a pointer, which stays valid because the rows are constants that live as long
// as the program. The Reply is dropped, so a daemon error shows up just in the log, and running
// out of attempts also in recentException.
void ZelGlobalSettingsClient::performAsync(const Operation& op, Request request) {
  // Writes queued by this client run before it goes (the destructor waits for the queue).
  runAsync([this, op = &op, request = std::move(request)] { perform(*op, request); });
}

void ZelGlobalSettingsClient::runSync(const std::function<void()>& work) {
  sharedTaskQueue()->sync(work);
}

void ZelGlobalSettingsClient::runAsync(std::function<void()> work) {
  sharedTaskQueue()->async(std::move(work));
}

// ---- core read and write ----

std::optional<Value> ZelGlobalSettingsClient::valueForKey(const std::string& key,
                                                          std::uint64_t valueType) {
  Request r = request();
  r.key = key;
  r.valueType = valueType;
  // A write queued earlier by the same thread has finished, or used up its attempts, before this
  // read starts, since both go through the serial queue.
  return performSync(kRead, std::move(r)).value;
}

// Returns before the daemon has seen the value. The arguments are copied into the Request, so the
// caller may let go of them at once.
void ZelGlobalSettingsClient::setValue(const std::optional<Value>& value, std::uint64_t valueType,
                                       const std::string& key, const Sender& sender) {
  Request r = request();
  r.key = key;
  r.valueType = valueType;
  r.value = value;
  r.sender = sender;
  performAsync(kWrite, std::move(r));
}

// ---- typed reads and writes ----

std::optional<Value> ZelGlobalSettingsClient::objectForKey(const std::string& key) {
  // No check on the kind of value: the caller gets whatever the reply held.
  return valueForKey(key, OVNConfigValueTypeObject);
}

// 0 stands for a missing value, one that is not a number and a failed request, as well as for a
// stored 0. A caller that needs the difference cannot get it from this method.
std::int64_t ZelGlobalSettingsClient::integerForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeInteger);
  if (!v || !v->isNumber()) return 0;
  return v->integerValue();
}

std::uint64_t ZelGlobalSettingsClient::unsignedIntForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeUnsignedInteger);
  if (!v || !v->isNumber()) return 0;
  // The low 32 bits, widened.
  const std::uint64_t whole = v->isUnsignedInteger()
                                  ? v->unsignedIntegerValue()
                                  : static_cast<std::uint64_t>(v->integerValue());
  // Cuts off instead of clamping: 4294967301, which is 2^32 + 5, gives 5, and a signed -1 gives
  // 4294967295.
  return static_cast<std::uint32_t>(whole);
}

double ZelGlobalSettingsClient::doubleForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeDouble);
  if (!v || !v->isNumber()) return 0.0;
  return v->doubleValue();
}

bool ZelGlobalSettingsClient::boolForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeBool);
  if (!v || !v->isNumber()) return false;
  return v->boolValue();
}

std::optional<std::string> ZelGlobalSettingsClient::stringForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeString);
  // A value of another kind is treated as missing, not converted, so a reply holding a number
  // gives nullopt. The array, dictionary and data reads follow the same rule.
  if (!v || !v->isString()) return std::nullopt;
  return *v->asString();
}

std::optional<Value::Array> ZelGlobalSettingsClient::arrayForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeArray);
  if (!v || !v->isArray()) return std::nullopt;
  return *v->asArray();
}

std::optional<Value::Dictionary> ZelGlobalSettingsClient::dictionaryForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeDictionary);
  if (!v || !v->isDictionary()) return std::nullopt;
  return *v->asDictionary();
}

std::optional<Data> ZelGlobalSettingsClient::dataForKey(const std::string& key) {
  auto v = valueForKey(key, OVNConfigValueTypeData);
  if (!v || !v->isData()) return std::nullopt;
  return *v->asData();
}

// object may be empty; that is the form in which a removal arrives here.
void ZelGlobalSettingsClient::setObject(const std::optional<Value>& object, const std::string& key,
                                        const Sender& sender) {
  setValue(object, OVNConfigValueTypeObject, key, sender);
}

void ZelGlobalSettingsClient::setInteger(std::int64_t value, const std::string& key,
                                         const Sender& sender) {
  setValue(Value(value), OVNConfigValueTypeInteger, key, sender);
}

void ZelGlobalSettingsClient::setDouble(double value, const std::string& key,
                                        const Sender& sender) {
  setValue(Value(value), OVNConfigValueTypeDouble, key, sender);
}

void ZelGlobalSettingsClient::setBool(bool value, const std::string& key, const Sender& sender) {
  setValue(Value(value), OVNConfigValueTypeBool, key, sender);
}

// Goes out as kWrite with an empty value, not as a request of its own. It passes through the same
// queue, so it keeps its place among the sets made before and after it.
void ZelGlobalSettingsClient::removeObjectForKey(const std::string& key, const Sender& sender) {
  setObject(std::nullopt, key, sender);
}

// ---- blobs ----

bool ZelGlobalSettingsClient::persistBlob(const Data& blob, const std::string& key,
                                          const Sender& sender) {
  Request r = request();
  r.blob = blob;
  r.key = key;
  r.sender = sender;
  // Waits for the daemon's flag, unlike setValue. false can mean refused or unanswered, and in the
  // second case the daemon may still have stored the blob.
  return boolOf(performSync(kPersistBlob, std::move(r)));
}

// Queued, so the blob may still be there when this returns. A persistedBlobForKey called next on
// the same thread runs after the delete.
void ZelGlobalSettingsClient::deletePersistedBlobForKey(const std::string& key) {
  Request r = request();
  r.key = key;
  performAsync(kDeletePersistedBlob, std::move(r));
}

std::optional<Value> ZelGlobalSettingsClient::persistedBlobKeys() {
  // Handed on as received; checking that it is an array is left to the caller.
  return performSync(kPersistedBlobKeys, request()).value;
}

std::optional<Data> ZelGlobalSettingsClient::persistedBlobForKey(const std::string& key) {
  Request r = request();
  r.key = key;
  auto value = performSync(kPersistedBlob, std::move(r)).value;
  if (!value || !value->isData()) return std::nullopt;
  return *value->asData();
}

// ---- whole-domain operations ----

std::optional<Value> ZelGlobalSettingsClient::dictionaryRepresentation() {
  // Unlike dictionaryForKey, this does not check that the value is a dictionary, and neither does
  // versionDictionary.
  return performSync(kDictionaryRepresentation, request()).value;
}

std::optional<Value> ZelGlobalSettingsClient::versionDictionary() {
  return performSync(kVersionDictionary, request()).value;
}

std::optional<std::string> ZelGlobalSettingsClient::defaultSubscription() {
  auto value = performSync(kDefaultSubscription, request()).value;
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

void ZelGlobalSettingsClient::restoreDefaultsForKeys(const std::vector<std::string>& keys,
                                                     const Sender& sender) {
  Request r = request();
  r.keys = keys;
  // Rendered once on the caller's thread, however many attempts and log lines follow.
  r.keysDescription = keysDescription(keys);
  r.sender = sender;
  performAsync(kRestoreDefaults, std::move(r));
}

bool ZelGlobalSettingsClient::validateSettings() {
  // false may mean invalid settings, a reply that is not a number or no reply; the log shows
  // whether one came.
  return boolOf(performSync(kValidateSettings, request()));
}

// Blocks until the daemon has answered or the attempts are used up. Since a try that timed out is
// repeated, the same command can reach the daemon more than once, which matters for one with
// lasting effects.
bool ZelGlobalSettingsClient::executeCommand(const std::string& command) {
  Request r = request();
  r.command = command;
  return boolOf(performSync(kExecuteCommand, std::move(r)));
}

// ---- over distributed objects ----

void ZelGlobalSettingsClient::registerDefaults(const Value& defaults) {
  // Uses sendMessage, not perform, so nothing here queues it behind writes made with setValue. The
  // same holds for isDefault and objectForKeyOfType.
  sendMessage("registerDefaults:", Value::Array{defaults});
}

bool ZelGlobalSettingsClient::isDefault(const std::string& key) {
  auto r = sendMessage("isDefault:", Value::Array{Value(key)});
  // A missing or non-numeric answer reads as false, so false does not prove that the key differs
  // from its default.
  return r && r->isNumber() && r->boolValue();
}

std::optional<Value> ZelGlobalSettingsClient::objectForKeyOfType(const std::string& key,
                                                                 std::uint64_t valueType) {
  auto r = sendMessage("objectForKey:ofType:", Value::Array{Value(key), Value(valueType)});
  // A null object in the answer is folded into nullopt, so callers have one form of nothing to
  // test for.
  if (r && r->isNull()) return std::nullopt;
  return r;
}

bool ZelGlobalSettingsClient::implementsSelector(std::string_view selector) const {
  // False for the three selectors that the methods above send with sendMessage, true for other
  // names. A further message sent that way would need its selector added here to get the same
  // answer.
  return selector != "registerDefaults:" && selector != "isDefault:" &&
         selector != "objectForKey:ofType:";
}
