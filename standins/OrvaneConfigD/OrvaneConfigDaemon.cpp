#include "standins/OrvaneConfigD/OrvaneConfigDaemon.h"

#include <filesystem>
#include <system_error>

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNDistributedNotification.h"
#include "ipc/OVNDistributedNotificationCenter.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/NSException.h"
#include "platform/foundation/PropertyList.h"
#include "platform/sys/Paths.h"

using platform::foundation::NSException;
using platform::foundation::NSInvalidArgumentException;
using platform::foundation::NSObjectInaccessibleException;
using platform::xpc::DistantInvocation;
using platform::xpc::DistantTarget;
using platform::xpc::NSConnection;

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::PropertyListFormat;
using platform::foundation::Value;

namespace {

OVNConfigXPCProtocol::ErrorPtr makeError(std::int64_t code, const std::string& text) {
  Value::Dictionary info;
  info.set(platform::foundation::NSLocalizedDescriptionKey, Value(text));
  return std::make_shared<Error>(kOrvaneConfigDErrorDomain, code, std::move(info));
}

// Whether a value may be written under a value type code.
bool valueMatchesType(const Value& value, std::uint64_t valueType) {
  switch (valueType) {
    case OVNConfigValueTypeObject:
      return true;
    case OVNConfigValueTypeInteger:
    case OVNConfigValueTypeUnsignedInteger:
    case OVNConfigValueTypeDouble:
    case OVNConfigValueTypeBool:
      return value.isNumber();
    case OVNConfigValueTypeString:
      return value.isString();
    case OVNConfigValueTypeArray:
      return value.isArray();
    case OVNConfigValueTypeDictionary:
      return value.isDictionary();
    case OVNConfigValueTypeData:
      return value.isData();
    default:
      return false;
  }
}

// The first free name of "<path>.corrupt", "<path>.corrupt.1", "<path>.corrupt.2", ...: every
// unreadable file is kept.
std::string corruptCopyName(const std::string& path) {
  std::string name = path + ".corrupt";
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(name, ec)); ++n)
    name = path + ".corrupt." + std::to_string(n);
  return name;
}

// A dictionary read from `path`; empty when there is no file. A file that does not hold a
// dictionary is moved aside (never overwritten, nor overwriting an earlier copy) and the domain
// starts empty.
Value::Dictionary loadDictionary(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  Error error("", 0);
  auto plist = platform::foundation::readPropertyListFile(path, &error);
  if (plist && plist->isDictionary()) return *plist->asDictionary();
  OrvaneLogger::config().error("Settings file '%{public}@' is unreadable; moved aside.", path);
  std::filesystem::rename(path, corruptCopyName(path), ec);
  return {};
}

OVNConfigXPCProtocol::ErrorPtr saveDictionary(const Value::Dictionary& dictionary,
                                              const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  Error error("", 0);
  if (platform::foundation::writePropertyListFile(Value(dictionary), path, PropertyListFormat::XML,
                                                  &error)) {
    return nullptr;
  }
  return makeError(OrvaneConfigDErrorStorage,
                   "cannot write '" + path + "': " + error.localizedDescription());
}

// The object vended under one domain's name.
class DomainObject final : public DistantTarget {
 public:
  DomainObject(std::weak_ptr<OrvaneConfigDaemon> daemon, std::uint64_t serviceType)
      : daemon_(std::move(daemon)), serviceType_(serviceType) {}

  std::optional<Value> performInvocation(const DistantInvocation& invocation) override {
    auto daemon = daemon_.lock();
    if (!daemon) throw NSException(NSObjectInaccessibleException, "the daemon is gone");
    const auto& args = invocation.arguments;
    auto stringArgument = [&](std::size_t i) -> std::string {
      if (i >= args.size() || !args[i].isString())
        throw NSException(NSInvalidArgumentException, invocation.selector + ": a key is a string");
      return *args[i].asString();
    };
    if (invocation.selector == "registerDefaults:") {
      if (args.empty() || !args[0].isDictionary())
        throw NSException(NSInvalidArgumentException, "registerDefaults: takes a dictionary");
      daemon->registerDefaults(serviceType_, args[0]);
      return std::nullopt;
    }
    if (invocation.selector == "isDefault:")
      return Value(daemon->isDefault(serviceType_, stringArgument(0)));
    if (invocation.selector == "objectForKey:ofType:")
      return daemon->objectForKey(serviceType_, stringArgument(0));
    throw NSException(NSInvalidArgumentException,
                      "unrecognized selector sent to the settings object: " + invocation.selector);
  }

 private:
  std::weak_ptr<OrvaneConfigDaemon> daemon_;
  std::uint64_t serviceType_;
};

}  // namespace

OrvaneConfigDaemon::OrvaneConfigDaemon()
    : announceQueue_(platform::dispatch::Queue::serial("com.orvane.OrvaneConfigD.announceQueue")),
      announcer_([this](const std::string& domain, const std::string& key) {
        announceChange(domain, key);
      }) {}

void OrvaneConfigDaemon::setChangeAnnouncer(ChangeAnnouncer announcer) {
  std::lock_guard lock(m_);
  announcer_ = std::move(announcer);
}

std::string OrvaneConfigDaemon::settingsPath(const std::string& domain) {
  return platform::sys::path("/Library/Preferences/" + domain + ".plist");
}

std::string OrvaneConfigDaemon::blobsPath(const std::string& domain) {
  return platform::sys::path("/Library/Preferences/" + domain + ".blobs.plist");
}

void OrvaneConfigDaemon::announceChange(const std::string& domain, const std::string& key) {
  OVNDistributedNotificationCenter::UserInfo info;
  info.set(kZelGlobalSettingsKeyModified, Value(key));
  OVNDistributedNotificationCenter::postNotificationName(kZelGlobalSettingsDidChangeNotification,
                                                         domain, info);
  // A send through the map may wait for the map's first update; requests never do.
  announceQueue_->async([info] {
    OVNDistributedNotification::notify(kZelGlobalSettingsDidChangeNotification, Value(info));
  });
}

void OrvaneConfigDaemon::removeStaleTemporaryFiles() {
  for (const auto& row : OVNConfigServiceDomains()) {
    for (const auto& path : {settingsPath(row.domain), blobsPath(row.domain)}) {
      if (const auto removed = platform::foundation::removeStaleTemporaryFiles(path)) {
        OrvaneLogger::config().log("Removed %{public}@ stale temporary files of '%{public}@'.",
                                   std::to_string(removed), path);
      }
    }
  }
}

void OrvaneConfigDaemon::start(const std::shared_ptr<OVNXPCServiceHelper>& helper) {
  // Only this daemon writes the settings files: what a killed predecessor left is stale.
  removeStaleTemporaryFiles();
  // The map starts learning its subscribers before the first change needs them.
  OVNDistributedNotification::sharedNotificationMap();
  helper->startService<OVNConfigXPCProtocol>(kOVNConfigXPCServiceName, shared_from_this());
  // The service is registered (or being retried) before the domains announce their start.
  helper->taskQueue()->sync([] {});
  for (const auto& row : OVNConfigServiceDomains()) {
    auto connection = NSConnection::serviceConnectionWithName(
        row.domain, std::make_shared<DomainObject>(weak_from_this(), row.serviceType),
        authenticator_);
    if (connection) {
      vended_.push_back(std::move(connection));
    } else {
      OrvaneLogger::config().error("Cannot vend the settings object '%{public}@'.", row.domain);
    }
  }
  for (const auto& row : OVNConfigServiceDomains())
    OVNDistributedNotificationCenter::postNotificationName(row.startUpNotificationName);
  OrvaneLogger::config().log("Configuration service '%{public}@' started.",
                             kOVNConfigXPCServiceName);
}

void OrvaneConfigDaemon::stop(const std::shared_ptr<OVNXPCServiceHelper>& helper) {
  helper->stopService(kOVNConfigXPCServiceName);
  for (auto& connection : vended_) connection->invalidate();
  vended_.clear();
}

void OrvaneConfigDaemon::registerDefaults(std::uint64_t serviceType, const Value& defaults) {
  std::lock_guard lock(m_);
  Domain* d = domainLocked(serviceType, nullptr);
  if (!d || !defaults.isDictionary()) return;
  for (const auto& [key, value] : *defaults.asDictionary()) d->defaults.set(key, value);
}

bool OrvaneConfigDaemon::isDefault(std::uint64_t serviceType, const std::string& key) {
  std::lock_guard lock(m_);
  Domain* d = domainLocked(serviceType, nullptr);
  if (!d) return false;
  const Value* own = d->settings.find(key);
  const Value* fallback = d->defaults.find(key);
  return !own || (fallback && *own == *fallback);
}

std::optional<Value> OrvaneConfigDaemon::objectForKey(std::uint64_t serviceType,
                                                      const std::string& key) {
  std::lock_guard lock(m_);
  Domain* d = domainLocked(serviceType, nullptr);
  if (!d) return std::nullopt;
  if (const Value* v = d->settings.find(key)) return *v;
  if (const Value* v = d->defaults.find(key)) return *v;
  return std::nullopt;
}

OrvaneConfigDaemon::Domain* OrvaneConfigDaemon::domainLocked(std::uint64_t serviceType,
                                                             ErrorPtr* error) {
  const auto* row = OVNConfigServiceDomainForType(serviceType);
  if (!row) {
    if (error)
      *error = makeError(OrvaneConfigDErrorUnknownServiceType,
                         "unknown service type " + std::to_string(serviceType));
    return nullptr;
  }
  Domain& d = domains_[serviceType];
  if (!d.loaded) {
    d.settings = loadDictionary(settingsPath(row->domain));
    d.blobs = loadDictionary(blobsPath(row->domain));
    d.loaded = true;
  }
  return &d;
}

OVNConfigXPCProtocol::ErrorPtr OrvaneConfigDaemon::saveSettingsLocked(const std::string& domain,
                                                                      const Domain& d) {
  return saveDictionary(d.settings, settingsPath(domain));
}

OVNConfigXPCProtocol::ErrorPtr OrvaneConfigDaemon::saveBlobsLocked(const std::string& domain,
                                                                   const Domain& d) {
  return saveDictionary(d.blobs, blobsPath(domain));
}

OVNConfigXPCProtocol::ErrorPtr OrvaneConfigDaemon::writeLocked(std::uint64_t serviceType,
                                                               const std::string& key,
                                                               const std::optional<Value>& value,
                                                               std::uint64_t valueType,
                                                               bool* changed) {
  *changed = false;
  ErrorPtr error;
  Domain* d = domainLocked(serviceType, &error);
  if (!d) return error;
  if (key.empty()) return makeError(OrvaneConfigDErrorBadKey, "empty key");
  if (!OVNConfigValueTypeIsValid(valueType))
    return makeError(OrvaneConfigDErrorBadValueType,
                     "unknown value type " + std::to_string(valueType));
  if (!value || value->isNull()) {
    // No value removes the key; only the untyped code may do that.
    if (valueType != OVNConfigValueTypeObject)
      return makeError(OrvaneConfigDErrorBadValueType,
                       "no value for value type " + std::to_string(valueType));
    if (!d->settings.contains(key)) return nullptr;
    Domain updated = *d;
    updated.settings.remove(key);
    if (auto e = saveSettingsLocked(OVNConfigServiceDomainForType(serviceType)->domain, updated))
      return e;
    *d = std::move(updated);
    *changed = true;
    return nullptr;
  }
  if (!valueMatchesType(*value, valueType))
    return makeError(OrvaneConfigDErrorBadValueType,
                     "value does not match value type " + std::to_string(valueType));
  if (const Value* old = d->settings.find(key); old && *old == *value) return nullptr;
  Domain updated = *d;
  updated.settings.set(key, *value);
  if (auto e = saveSettingsLocked(OVNConfigServiceDomainForType(serviceType)->domain, updated))
    return e;
  *d = std::move(updated);
  *changed = true;
  return nullptr;
}

OVNConfigXPCProtocol::ErrorPtr OrvaneConfigDaemon::write(std::uint64_t serviceType,
                                                         const std::string& key,
                                                         const Envelope& value,
                                                         std::uint64_t valueType, bool announce) {
  bool changed = false;
  ErrorPtr error;
  {
    std::lock_guard lock(m_);
    error =
        writeLocked(serviceType, key, value ? value->payload() : std::nullopt, valueType, &changed);
  }
  if (changed && announce) this->announce(serviceType, key);
  return error;
}

void OrvaneConfigDaemon::announce(std::uint64_t serviceType, const std::string& key) {
  ChangeAnnouncer announcer;
  {
    std::lock_guard lock(m_);
    announcer = announcer_;
  }
  if (announcer) announcer(OVNConfigServiceDomainForType(serviceType)->domain, key);
}

void OrvaneConfigDaemon::valueForServiceType(std::uint64_t serviceType, std::string key,
                                             std::uint64_t, EnvelopeReply reply) {
  std::optional<Value> value;
  {
    std::lock_guard lock(m_);
    if (Domain* d = domainLocked(serviceType, nullptr)) {
      if (const Value* v = d->settings.find(key)) {
        value = *v;
      } else if (const Value* fallback = d->defaults.find(key)) {
        value = *fallback;
      }
    }
  }
  // An unknown key is answered at once with no value.
  reply(value ? OVNConfigData::initWithPayload(value) : nullptr);
}

void OrvaneConfigDaemon::objectForServiceType(std::uint64_t serviceType, std::string key,
                                              EnvelopeReply reply) {
  valueForServiceType(serviceType, std::move(key), OVNConfigValueTypeObject, std::move(reply));
}

void OrvaneConfigDaemon::setValueForServiceType(std::uint64_t serviceType, std::string key,
                                                Envelope value, std::uint64_t valueType, Sender,
                                                ErrorReply reply) {
  reply(write(serviceType, key, value, valueType, true));
}

void OrvaneConfigDaemon::setObjectForServiceTypeNotify(std::uint64_t serviceType, std::string key,
                                                       Envelope object, bool notify,
                                                       ErrorReply reply) {
  reply(write(serviceType, key, object, OVNConfigValueTypeObject, notify));
}

void OrvaneConfigDaemon::setObjectForServiceTypeSender(std::uint64_t serviceType, std::string key,
                                                       Envelope object, Sender, ErrorReply reply) {
  reply(write(serviceType, key, object, OVNConfigValueTypeObject, true));
}

void OrvaneConfigDaemon::removeObjectForServiceType(std::uint64_t serviceType, std::string key,
                                                    ErrorReply reply) {
  reply(write(serviceType, key, nullptr, OVNConfigValueTypeObject, true));
}

void OrvaneConfigDaemon::persistBlobForServiceType(std::uint64_t serviceType, Data blob,
                                                   std::string key, Sender,
                                                   platform::xpc::Reply<bool> reply) {
  bool stored = false;
  {
    std::lock_guard lock(m_);
    Domain* d = domainLocked(serviceType, nullptr);
    if (d && !key.empty()) {
      Domain updated = *d;
      updated.blobs.set(key, Value(std::move(blob)));
      if (!saveBlobsLocked(OVNConfigServiceDomainForType(serviceType)->domain, updated)) {
        *d = std::move(updated);
        stored = true;
      }
    }
  }
  reply(stored);
}

void OrvaneConfigDaemon::deletePersistedBlobForServiceType(std::uint64_t serviceType,
                                                           std::string key, ErrorReply reply) {
  ErrorPtr error;
  {
    std::lock_guard lock(m_);
    Domain* d = domainLocked(serviceType, &error);
    if (d && !d->blobs.contains(key)) {
      error = makeError(OrvaneConfigDErrorNoSuchBlob, "no blob for key '" + key + "'");
    } else if (d) {
      Domain updated = *d;
      updated.blobs.remove(key);
      error = saveBlobsLocked(OVNConfigServiceDomainForType(serviceType)->domain, updated);
      if (!error) *d = std::move(updated);
    }
  }
  reply(error);
}

void OrvaneConfigDaemon::persistedBlobKeysForServiceType(std::uint64_t serviceType,
                                                         ObjectReply reply) {
  std::optional<Value> keys;
  {
    std::lock_guard lock(m_);
    if (Domain* d = domainLocked(serviceType, nullptr)) {
      Value::Array array;
      for (auto& k : d->blobs.keys()) array.emplace_back(k);
      keys = Value(std::move(array));
    }
  }
  reply(keys);
}

void OrvaneConfigDaemon::persistedBlobForServiceType(
    std::uint64_t serviceType, std::string key, platform::xpc::Reply<std::optional<Data>> reply) {
  std::optional<Data> blob;
  {
    std::lock_guard lock(m_);
    if (Domain* d = domainLocked(serviceType, nullptr))
      if (const Value* v = d->blobs.find(key); v && v->isData()) blob = *v->asData();
  }
  reply(blob);
}

void OrvaneConfigDaemon::dictionaryRepresentationForServiceType(std::uint64_t serviceType,
                                                                ObjectReply reply) {
  std::optional<Value> dictionary;
  {
    std::lock_guard lock(m_);
    if (Domain* d = domainLocked(serviceType, nullptr)) {
      Value::Dictionary merged = d->defaults;
      for (const auto& [key, value] : d->settings) merged.set(key, value);
      dictionary = Value(std::move(merged));
    }
  }
  reply(dictionary);
}

void OrvaneConfigDaemon::restoreDefaultsForServiceType(std::uint64_t serviceType, Value keys,
                                                       Sender, ErrorReply reply) {
  // The stand-in has no defaults of its own: restoring a key removes its value.
  std::vector<std::string> changedKeys;
  ErrorPtr error;
  {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < keys.count() && !error; ++i) {
      const Value* k = keys.objectAtIndex(i);
      if (!k || !k->isString()) {
        error = makeError(OrvaneConfigDErrorBadKey, "keys must be strings");
        break;
      }
      bool changed = false;
      error = writeLocked(serviceType, *k->asString(), std::nullopt, OVNConfigValueTypeObject,
                          &changed);
      if (changed) changedKeys.push_back(*k->asString());
    }
    if (!keys.isArray() && !error)
      error = makeError(OrvaneConfigDErrorBadKey, "keys must be an array");
  }
  for (const auto& k : changedKeys) announce(serviceType, k);
  reply(error);
}

void OrvaneConfigDaemon::versionDictionaryForServiceType(std::uint64_t serviceType,
                                                         ObjectReply reply) {
  const auto* row = OVNConfigServiceDomainForType(serviceType);
  if (!row) return reply(std::nullopt);
  Value::Dictionary version;
  version.set("Domain", Value(row->domain));
  version.set("ServiceType", Value(serviceType));
  reply(Value(std::move(version)));
}

void OrvaneConfigDaemon::defaultSubscriptionForServiceType(
    std::uint64_t serviceType, platform::xpc::Reply<std::optional<std::string>> reply) {
  // The stand-in chooses no subscription of its own: the domain's "DefaultSubscription" text.
  std::optional<std::string> subscription;
  {
    std::lock_guard lock(m_);
    if (Domain* d = domainLocked(serviceType, nullptr))
      if (const Value* v = d->settings.find("DefaultSubscription"); v && v->isString())
        subscription = *v->asString();
  }
  reply(subscription);
}

void OrvaneConfigDaemon::validateSettingsForServiceType(std::uint64_t serviceType,
                                                        ObjectReply reply) {
  // Every stored value passed its type check when written: a known domain is valid.
  std::lock_guard lock(m_);
  reply(domainLocked(serviceType, nullptr) ? std::optional<Value>(Value(true)) : std::nullopt);
}

void OrvaneConfigDaemon::executeCommandForServiceType(std::uint64_t serviceType,
                                                      std::string command, ObjectReply reply) {
  if (!OVNConfigServiceDomainForType(serviceType)) return reply(std::nullopt);
  // The only command the product sends; the stand-in keeps no registration state to prepare.
  const bool known = command == "PrepareForReRegistering";
  OrvaneLogger::config().log("Command '%{public}@' for service type %lu: %{public}@", command,
                             static_cast<unsigned long>(serviceType),
                             known ? "accepted" : "unknown");
  reply(Value(known));
}
