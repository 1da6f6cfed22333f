#include "ipc/ZelGlobalSettingsClient.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/OVNDispatchExtensions.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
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

std::mutex gTimingMutex;
ZelGlobalSettingsClient::Timing gDefaultTiming;

const std::shared_ptr<const platform::xpc::XPCInterface>& configInterface() {
  static const std::shared_ptr<const platform::xpc::XPCInterface>& interface =
      *new std::shared_ptr<const platform::xpc::XPCInterface>(
          platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
  return interface;
}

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
  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

bool onSharedQueue() { return Queue::getCurrentSpecific(&kSharedQueueKey) != nullptr; }

std::chrono::nanoseconds seconds(double s) {
  if (!(s > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// A key list as the daemon receives it: an array of strings.
Value keysValue(const std::vector<std::string>& keys) {
  Value::Array array;
  for (const auto& k : keys) array.emplace_back(k);
  return Value(std::move(array));
}

std::string keysDescription(const std::vector<std::string>& keys) {
  return keysValue(keys).description();
}

}  // namespace

ZelGlobalSettingsClient::Timing ZelGlobalSettingsClient::defaultTiming() {
  std::lock_guard lock(gTimingMutex);
  return gDefaultTiming;
}

void ZelGlobalSettingsClient::setDefaultTiming(const Timing& timing) {
  std::lock_guard lock(gTimingMutex);
  gDefaultTiming = timing;
}

const std::map<std::uint64_t, std::string>&
ZelGlobalSettingsClient::configServiceTypesToConfigServiceNames() {
  static const std::map<std::uint64_t, std::string>& table =
      *new std::map<std::uint64_t, std::string>([] {
        std::map<std::uint64_t, std::string> t;
        for (const auto& row : OVNConfigServiceDomains()) t.emplace(row.serviceType, row.domain);
        return t;
      }());
  return table;
}

const std::shared_ptr<Queue>& ZelGlobalSettingsClient::sharedTaskQueue() {
  static const std::shared_ptr<Queue>& queue = *new std::shared_ptr<Queue>([] {
    auto q = Queue::serial("com.orvane.globalSettings.sharedTaskQueue");
    q->setSpecific(&kSharedQueueKey, std::make_shared<int>(1));
    OVNQueueMonitor::monitorDispatchQueue(q);
    return q;
  }());
  return queue;
}

ZelGlobalSettingsClient::ZelGlobalSettingsClient(std::uint64_t serviceType,
                                                 const std::string& startUpNotificationName,
                                                 ZelGlobalSettingsClientDelegate* delegate)
    : OrvaneDistantObject(domainForType(serviceType), registeredProtocolName(),
                          startUpNotificationName),
      configServiceType_(serviceType),
      delegate_(delegate),
      xpcClientHelper_(std::make_shared<OVNXPCClientHelper>()),
      timing_(defaultTiming()) {
  setRecentException(std::nullopt);
  // The helper keeps connecting in the background whatever comes of this wait.
  xpcClientHelper()->connectAndWaitForFirstConnectionForService(kService, configInterface(),
                                                                timing_.connectTimeout);
}

ZelGlobalSettingsClient::~ZelGlobalSettingsClient() {
  // Writes queued by this client still run; they use this object.
  if (!onSharedQueue()) sharedTaskQueue()->sync([] {});
  if (auto helper = xpcClientHelper()) helper->disconnectService(kService);
  setXpcClientHelper(nullptr);
}

ZelGlobalSettingsClient::Ptr ZelGlobalSettingsClient::make(
    std::uint64_t serviceType, ZelGlobalSettingsClientDelegate* delegate) {
  const auto* row = OVNConfigServiceDomainForType(serviceType);
  return std::make_shared<ZelGlobalSettingsClient>(serviceType, row->startUpNotificationName,
                                                   delegate);
}

#define ORV_SETTINGS_FACTORY(name, type)                      \
  ZelGlobalSettingsClient::Ptr ZelGlobalSettingsClient::name( \
      ZelGlobalSettingsClientDelegate* delegate) {            \
    return make(type, delegate);                              \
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

std::shared_ptr<OVNXPCClientHelper> ZelGlobalSettingsClient::xpcClientHelper() const {
  std::lock_guard lock(m_);
  return xpcClientHelper_;
}

void ZelGlobalSettingsClient::setXpcClientHelper(std::shared_ptr<OVNXPCClientHelper> helper) {
  std::lock_guard lock(m_);
  xpcClientHelper_ = std::move(helper);
}

ZelGlobalSettingsClient::Timing ZelGlobalSettingsClient::timing() const {
  std::lock_guard lock(m_);
  return timing_;
}

void ZelGlobalSettingsClient::setTiming(const Timing& timing) {
  std::lock_guard lock(m_);
  timing_ = timing;
}

bool ZelGlobalSettingsClient::checkServiceTypeIsConnected() {
  auto helper = xpcClientHelper();
  const bool connected = helper && helper->connectAndWaitForFirstConnectionForService(
                                       kService, configInterface(), timing().connectTimeout) == 0;
  OrvaneLogger::xpc().log("check service Type is connected: %d", connected ? 1 : 0);
  return connected;
}

void ZelGlobalSettingsClient::serverDidStart(const platform::notify::Notification& notification) {
  OrvaneDistantObject::serverDidStart(notification);
  if (auto* d = delegate()) d->globalSettingsServerDidRestart(*this);
}

void ZelGlobalSettingsClient::executeBlockWithMaxAttempts(std::uint64_t maxAttempts,
                                                          double waitingDelay,
                                                          const std::function<bool()>& block) {
  const std::uint64_t runs = maxAttempts <= 1 ? 1 : maxAttempts;
  for (std::uint64_t i = 1; i <= runs; ++i) {
    OrvaneLogger::xpc().log("Attempting %lu execution", static_cast<unsigned long>(i));
    if (block()) return;
    if (i < runs) {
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
  const Timing t = timing();
  executeBlockWithMaxAttempts(t.maxAttempts, t.waitingDelay, block);
}

bool ZelGlobalSettingsClient::attempt(
    const AttemptLogs& logs,
    const std::function<void(const Proxy& proxy, Answered answered)>& send) {
  auto group = std::make_shared<Group>();
  dispatch_group_safe_enter(group);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto helper = xpcClientHelper();
  std::shared_ptr<platform::xpc::RemoteProxy> remote;
  if (helper) {
    remote = helper->remoteObjectProxyForService(
        kService, [group, proxyError = logs.proxyError](const std::string& error) {
          proxyError(error);
          dispatch_group_safe_leave(group);
        });
  } else {
    logs.proxyError("no client helper");
    dispatch_group_safe_leave(group);
  }
  logs.call();
  if (auto proxy = std::dynamic_pointer_cast<OVNConfigXPCProtocol>(remote)) {
    send(proxy, [group, answered] {
      answered->store(true);
      dispatch_group_safe_leave(group);
    });
  }
  const auto deadline = platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                         seconds(timing().replyTimeout));
  if (dispatch_group_safe_wait(group, deadline) != 0) logs.timeout();
  return answered->load();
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
  auto result = std::make_shared<Holder<std::optional<Value>>>();
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log("Call to %@ service for objectForServiceType:%ld key:%{public}@",
                                  kService, t, key);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error(
              "remoteObjectProxyForService:%@ failed. Will retry. Error: %{public}@", kService,
              error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for objectForServiceType:%ld "
              "key:%{public}@",
              kService, t, key);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->valueForServiceType(
            type, key, valueType,
            [result, key, t, answered](std::shared_ptr<OVNConfigData> envelope) {
              if (envelope) {
                result->set(envelope->payload());
                OrvaneLogger::xpc().log(
                    "Completed %@ service for objectForServiceType:%ld key:%{public}@", kService, t,
                    key);
              } else {
                result->set(std::nullopt);
                OrvaneLogger::xpc().error(
                    "Error from %@ service for objectForServiceType:%ld key:%{public}@ withReply "
                    "error: nil object",
                    kService, t, key);
              }
              answered();
            });
      });
    });
  });
  return result->get();
}

void ZelGlobalSettingsClient::setValue(const std::optional<Value>& value, std::uint64_t valueType,
                                       const std::string& key, const Sender& sender) {
  const std::uint64_t type = configServiceType();
  runAsync([this, value, valueType, key, sender, type] {
    const long t = static_cast<long>(type);
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log("Call to %@ service for setObjectForServiceType:%ld key:%@",
                                  kService, t, key);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error("remoteObjectProxyForService:%@ failed. Error: %@", kService,
                                    error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for setObjectForServiceType:%ld "
              "key:%@",
              kService, t, key);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->setValueForServiceType(
            type, key, OVNConfigData::initWithPayload(value), valueType, sender,
            [t, key, value, sender, answered](std::shared_ptr<platform::foundation::Error> error) {
              if (error) {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for setObjectForServiceType:key:object:withReply "
                    "error: %@",
                    kService, error->localizedDescription());
              } else {
                // The value is private: settings may hold secrets.
                OrvaneLogger::xpc().log(
                    "Completed %@ service for setObjectForServiceType:%ld key:%@ value:%{private}@ "
                    "sender:%@",
                    kService, t, key, value, sender);
              }
              answered();
            });
      });
    });
  });
}

// ---- typed reads and writes ----

std::optional<Value> ZelGlobalSettingsClient::objectForKey(const std::string& key) {
  return valueForKey(key, OVNConfigValueTypeObject);
}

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

void ZelGlobalSettingsClient::removeObjectForKey(const std::string& key, const Sender& sender) {
  setObject(std::nullopt, key, sender);
}

// ---- blobs ----

bool ZelGlobalSettingsClient::persistBlob(const Data& blob, const std::string& key,
                                          const Sender& sender) {
  auto result = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log("Call to %@ service for persistBlobForServiceType:%ld key:%@",
                                  kService, t, key);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error("persistBlobForServiceType:%@ failed. Error: %@", kService,
                                    error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for persistBlobForServiceType:%ld "
              "key:%@",
              kService, t, key);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->persistBlobForServiceType(
            type, blob, key, sender, [result, t, key, sender, answered](bool stored) {
              result->store(stored);
              if (stored) {
                OrvaneLogger::xpc().log("Completed persistBlobForServiceType:%ld key:%@ sender:%@",
                                        t, key, sender);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for persistBlobForServiceType:%ld key:%@ withReply "
                    "error: blob could not be persisted",
                    kService, t, key);
              }
              answered();
            });
      });
    });
  });
  return result->load();
}

void ZelGlobalSettingsClient::deletePersistedBlobForKey(const std::string& key) {
  const std::uint64_t type = configServiceType();
  runAsync([this, key, type] {
    const long t = static_cast<long>(type);
    AttemptLogs logs{[&] {
                       OrvaneLogger::xpc().log(
                           "Call to %@ service for deletePersistedBlobForServiceType:%ld key:%@",
                           kService, t, key);
                     },
                     [](const std::string& error) {
                       OrvaneLogger::xpc().error(
                           "deletePersistedBlobForServiceType:%@ failed. Error: %@", kService,
                           error);
                     },
                     [&] {
                       OrvaneLogger::xpc().error(
                           "dispatch_group_safe_wait timed out for %@ service for "
                           "deletePersistedBlobForServiceType:%ld key:%@",
                           kService, t, key);
                     }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->deletePersistedBlobForServiceType(
            type, key, [t, key, answered](std::shared_ptr<platform::foundation::Error> error) {
              if (error) {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for deletePersistedBlobForServiceType:%ld key:%@ "
                    "withReply error: %@",
                    kService, t, key, error->localizedDescription());
              } else {
                OrvaneLogger::xpc().log("Completed deletePersistedBlobForServiceType:%ld key:%@", t,
                                        key);
              }
              answered();
            });
      });
    });
  });
}

std::optional<Value> ZelGlobalSettingsClient::persistedBlobKeys() {
  auto result = std::make_shared<Holder<std::optional<Value>>>();
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{[&] {
                       OrvaneLogger::xpc().log(
                           "Call to %@ service for persistedBlobKeysForServiceType:%ld", kService,
                           t);
                     },
                     [](const std::string& error) {
                       OrvaneLogger::xpc().error(
                           "persistedBlobKeysForServiceType:%@ failed. Error: %@", kService, error);
                     },
                     [&] {
                       OrvaneLogger::xpc().error(
                           "dispatch_group_safe_wait timed out for %@ service for "
                           "persistedBlobKeysForServiceType:%ld",
                           kService, t);
                     }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->persistedBlobKeysForServiceType(
            type, [result, t, answered](std::optional<Value> keys) {
              result->set(keys);
              if (keys) {
                OrvaneLogger::xpc().log("Completed persistedBlobKeysForServiceType:%ld", t);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for persistedBlobKeysForServiceType:%ld withReply "
                    "error: persisted blob keys are nil",
                    kService, t);
              }
              answered();
            });
      });
    });
  });
  return result->get();
}

std::optional<Data> ZelGlobalSettingsClient::persistedBlobForKey(const std::string& key) {
  auto result = std::make_shared<Holder<std::optional<Data>>>();
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{[&] {
                       OrvaneLogger::xpc().log(
                           "Call to %@ service for persistedBlobForServiceType:%ld key:%@",
                           kService, t, key);
                     },
                     [](const std::string& error) {
                       OrvaneLogger::xpc().error("persistedBlobForServiceType:%@ failed. Error: %@",
                                                 kService, error);
                     },
                     [&] {
                       OrvaneLogger::xpc().error(
                           "dispatch_group_safe_wait timed out for %@ service for "
                           "persistedBlobForServiceType:%ld",
                           kService, t);
                     }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->persistedBlobForServiceType(
            type, key, [result, t, key, answered](std::optional<Data> blob) {
              result->set(blob);
              if (blob) {
                OrvaneLogger::xpc().log("Completed persistedBlobForServiceType:%ld key:%@", t, key);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for persistedBlobForServiceType:%ld key:%@ withReply "
                    "error: persisted blob for key is nil",
                    kService, t, key);
              }
              answered();
            });
      });
    });
  });
  return result->get();
}

// ---- whole-domain operations ----

std::optional<Value> ZelGlobalSettingsClient::dictionaryRepresentation() {
  auto result = std::make_shared<Holder<std::optional<Value>>>();
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log(
              "Call to %@ service for dictionaryRepresentationForServiceType:%ld", kService, t);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error("dictionaryRepresentationForServiceType:%@ failed. Error: %@",
                                    kService, error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for "
              "dictionaryRepresentationForServiceType:%ld",
              kService, t);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->dictionaryRepresentationForServiceType(
            type, [result, t, answered](std::optional<Value> dictionary) {
              result->set(dictionary);
              if (dictionary) {
                OrvaneLogger::xpc().log("Completed dictionaryRepresentationForServiceType:%ld", t);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for dictionaryRepresentationForServiceType:%ld "
                    "withReply error: dictionary is nil",
                    kService, t);
              }
              answered();
            });
      });
    });
  });
  return result->get();
}

std::optional<Value> ZelGlobalSettingsClient::versionDictionary() {
  auto result = std::make_shared<Holder<std::optional<Value>>>();
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{[&] {
                       OrvaneLogger::xpc().log(
                           "Call to %@ service for versionDictionaryForServiceType:%ld", kService,
                           t);
                     },
                     [](const std::string& error) {
                       OrvaneLogger::xpc().error(
                           "versionDictionaryForServiceType:%@ failed. Error: %@", kService, error);
                     },
                     [&] {
                       OrvaneLogger::xpc().error(
                           "dispatch_group_safe_wait timed out for %@ service for "
                           "versionDictionaryForServiceType:%ld",
                           kService, t);
                     }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->versionDictionaryForServiceType(
            type, [result, t, answered](std::optional<Value> dictionary) {
              result->set(dictionary);
              if (dictionary) {
                OrvaneLogger::xpc().log("Completed versionDictionaryForServiceType:%ld", t);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for versionDictionaryForServiceType:%ld withReply "
                    "error: dictionary is nil",
                    kService, t);
              }
              answered();
            });
      });
    });
  });
  return result->get();
}

std::optional<std::string> ZelGlobalSettingsClient::defaultSubscription() {
  auto result = std::make_shared<Holder<std::optional<std::string>>>();
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log("Call to %@ service for defaultSubscriptionForServiceType: %ld",
                                  kService, t);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error(
              "defaultSubscriptionForServiceType:%@ failed. Error: %{public}@", kService, error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for "
              "defaultSubscriptionForServiceType:%ld",
              kService, t);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->defaultSubscriptionForServiceType(
            type, [result, t, answered](std::optional<std::string> subscription) {
              result->set(subscription);
              if (subscription) {
                OrvaneLogger::xpc().log("Completed defaultSubscriptionForServiceType: %ld", t);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for defaultSubscriptionForServiceType:%ld withReply "
                    "error: string is nil",
                    kService, t);
              }
              answered();
            });
      });
    });
  });
  return result->get();
}

void ZelGlobalSettingsClient::restoreDefaultsForKeys(const std::vector<std::string>& keys,
                                                     const Sender& sender) {
  const std::uint64_t type = configServiceType();
  runAsync([this, keys, sender, type] {
    const long t = static_cast<long>(type);
    const std::string described = keysDescription(keys);
    AttemptLogs logs{[&] {
                       OrvaneLogger::xpc().log(
                           "Call to %@ service for restoreDefaultsForServiceType:%ld forKeys:%@",
                           kService, t, described);
                     },
                     [](const std::string& error) {
                       OrvaneLogger::xpc().error(
                           "restoreDefaultsForServiceType:%@ failed. Error: %@", kService, error);
                     },
                     [&] {
                       OrvaneLogger::xpc().error(
                           "dispatch_group_safe_wait timed out for %@ service for "
                           "restoreDefaultsForServiceType:%ld forKeys:%@",
                           kService, t, described);
                     }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->restoreDefaultsForServiceType(
            type, keysValue(keys), sender,
            [t, described, answered](std::shared_ptr<platform::foundation::Error> error) {
              if (error) {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for restoreDefaultsForServiceType:%ld forKeys:%@ "
                    "withReply error: %@",
                    kService, t, described, error->localizedDescription());
              } else {
                OrvaneLogger::xpc().log("Completed restoreDefaultsForServiceType:%ld forKeys:%@", t,
                                        described);
              }
              answered();
            });
      });
    });
  });
}

bool ZelGlobalSettingsClient::validateSettings() {
  auto result = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log("Call to %@ service for validateSettingsForServiceType: %ld",
                                  kService, t);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error("validateSettingsForServiceType:%@ failed. Error: %{public}@",
                                    kService, error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for "
              "validateSettingsForServiceType:%ld",
              kService, t);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->validateSettingsForServiceType(
            type, [result, t, answered](std::optional<Value> valid) {
              result->store(valid && valid->isNumber() && valid->boolValue());
              if (valid) {
                OrvaneLogger::xpc().log("Completed validateSettingsForServiceType: %ld", t);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for validateSettingsForServiceType:%ld withReply "
                    "error: string is nil",
                    kService, t);
              }
              answered();
            });
      });
    });
  });
  return result->load();
}

bool ZelGlobalSettingsClient::executeCommand(const std::string& command) {
  auto result = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t type = configServiceType();
  const long t = static_cast<long>(type);
  runSync([&] {
    AttemptLogs logs{
        [&] {
          OrvaneLogger::xpc().log("Call to %@ service for executeCommandForServiceType: %ld",
                                  kService, t);
        },
        [](const std::string& error) {
          OrvaneLogger::xpc().error("executeCommandForServiceType:%@ failed. Error: %{public}@",
                                    kService, error);
        },
        [&] {
          OrvaneLogger::xpc().error(
              "dispatch_group_safe_wait timed out for %@ service for executeCommand:%ld", kService,
              t);
        }};
    retry([&] {
      return attempt(logs, [&](const Proxy& proxy, Answered answered) {
        proxy->executeCommandForServiceType(
            type, command, [result, t, answered](std::optional<Value> done) {
              result->store(done && done->isNumber() && done->boolValue());
              if (done) {
                OrvaneLogger::xpc().log("Completed executeCommandForServiceType: %ld", t);
              } else {
                OrvaneLogger::xpc().error(
                    "Error from %@ service for executeCommandForServiceType:%ld withReply error: "
                    "string is nil",
                    kService, t);
              }
              answered();
            });
      });
    });
  });
  return result->load();
}

// ---- over distributed objects ----

void ZelGlobalSettingsClient::registerDefaults(const Value& defaults) {
  sendMessage("registerDefaults:", Value::Array{defaults});
}

bool ZelGlobalSettingsClient::isDefault(const std::string& key) {
  auto r = sendMessage("isDefault:", Value::Array{Value(key)});
  return r && r->isNumber() && r->boolValue();
}

std::optional<Value> ZelGlobalSettingsClient::objectForKeyOfType(const std::string& key,
                                                                 std::uint64_t valueType) {
  auto r = sendMessage("objectForKey:ofType:", Value::Array{Value(key), Value(valueType)});
  if (r && r->isNull()) return std::nullopt;
  return r;
}

bool ZelGlobalSettingsClient::implementsSelector(std::string_view selector) const {
  return selector != "registerDefaults:" && selector != "isDefault:" &&
         selector != "objectForKey:ofType:";
}
