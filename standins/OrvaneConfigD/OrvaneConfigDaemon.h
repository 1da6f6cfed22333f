#pragma once
// The configuration daemon's stand-in: serves every settings domain through the brokered
// service "com.orvane.configxpc". Each domain's settings are one property list,
// "/Library/Preferences/<domain>.plist" under the root prefix, and its blobs another,
// "/Library/Preferences/<domain>.blobs.plist"; both are rewritten atomically on every change.
//
// It announces each domain's start when it starts, and every change of a setting with
// "ZelGlobalSettingsDidChangeNotification" (object: the domain; user info: the key under
// "ZelGlobalSettingsKeyModified"), both as a plain distributed notification and through the
// notification map (payload: the same dictionary). Every request is answered at once, exactly
// once: announcements through the map go out on announceQueue, never on a request's thread.
//
// Over distributed objects it vends, under each domain's name, an object answering the three
// operations of ZelGlobalSettingsProtocol that settings clients forward that way:
// registerDefaults: (defaults of this run, read where the domain holds no value of its own),
// isDefault: and objectForKey:ofType:.
//
// The domains live behind one lock; XPC calls arrive on the connections' threads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/ZelConnectionAuthenticator.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/NSConnection.h"

inline constexpr const char* kOrvaneConfigDErrorDomain = "com.orvane.configd";
enum OrvaneConfigDErrorCode : std::int64_t {
  OrvaneConfigDErrorUnknownServiceType = 1,
  OrvaneConfigDErrorBadValueType = 2,  // an unknown code, or a value that does not match it
  OrvaneConfigDErrorBadKey = 3,        // an empty key
  OrvaneConfigDErrorStorage = 4,       // the domain's file could not be written
  OrvaneConfigDErrorNoSuchBlob = 5,
};

class OrvaneConfigDaemon final : public OVNConfigXPCProtocol,
                                 public std::enable_shared_from_this<OrvaneConfigDaemon> {
 public:
  // Told of every change: the domain and the key. The default is announceChange.
  using ChangeAnnouncer = std::function<void(const std::string& domain, const std::string& key)>;

  OrvaneConfigDaemon();
  void setChangeAnnouncer(ChangeAnnouncer announcer);

  // Offers the service through `helper` and posts every domain's start-up notification.
  void start(const std::shared_ptr<OVNXPCServiceHelper>& helper);
  void stop(const std::shared_ptr<OVNXPCServiceHelper>& helper);

  // The operations of the vended objects.
  void registerDefaults(std::uint64_t serviceType, const platform::foundation::Value& defaults);
  bool isDefault(std::uint64_t serviceType, const std::string& key);
  std::optional<platform::foundation::Value> objectForKey(std::uint64_t serviceType,
                                                          const std::string& key);

  // Removes the temporary files that a daemon killed while writing left beside the domains'
  // files (start() does it first).
  static void removeStaleTemporaryFiles();
  static std::string settingsPath(const std::string& domain);
  static std::string blobsPath(const std::string& domain);
  // Posts the change notification and queues its send through the notification map.
  void announceChange(const std::string& domain, const std::string& key);

  void valueForServiceType(std::uint64_t serviceType, std::string key, std::uint64_t valueType,
                           EnvelopeReply reply) override;
  void objectForServiceType(std::uint64_t serviceType, std::string key,
                            EnvelopeReply reply) override;
  void setValueForServiceType(std::uint64_t serviceType, std::string key, Envelope value,
                              std::uint64_t valueType, Sender sender, ErrorReply reply) override;
  void setObjectForServiceTypeNotify(std::uint64_t serviceType, std::string key, Envelope object,
                                     bool notify, ErrorReply reply) override;
  void setObjectForServiceTypeSender(std::uint64_t serviceType, std::string key, Envelope object,
                                     Sender sender, ErrorReply reply) override;
  void removeObjectForServiceType(std::uint64_t serviceType, std::string key,
                                  ErrorReply reply) override;
  void persistBlobForServiceType(std::uint64_t serviceType, platform::foundation::Data blob,
                                 std::string key, Sender sender,
                                 platform::xpc::Reply<bool> reply) override;
  void deletePersistedBlobForServiceType(std::uint64_t serviceType, std::string key,
                                         ErrorReply reply) override;
  void persistedBlobKeysForServiceType(std::uint64_t serviceType, ObjectReply reply) override;
  void persistedBlobForServiceType(
      std::uint64_t serviceType, std::string key,
      platform::xpc::Reply<std::optional<platform::foundation::Data>> reply) override;
  void dictionaryRepresentationForServiceType(std::uint64_t serviceType,
                                              ObjectReply reply) override;
  void restoreDefaultsForServiceType(std::uint64_t serviceType, platform::foundation::Value keys,
                                     Sender sender, ErrorReply reply) override;
  void versionDictionaryForServiceType(std::uint64_t serviceType, ObjectReply reply) override;
  void defaultSubscriptionForServiceType(
      std::uint64_t serviceType, platform::xpc::Reply<std::optional<std::string>> reply) override;
  void validateSettingsForServiceType(std::uint64_t serviceType, ObjectReply reply) override;
  void executeCommandForServiceType(std::uint64_t serviceType, std::string command,
                                    ObjectReply reply) override;

 private:
  struct Domain {
    platform::foundation::Value::Dictionary settings;
    platform::foundation::Value::Dictionary blobs;
    platform::foundation::Value::Dictionary defaults;  // registered this run, never stored
    bool loaded = false;
  };
  // Each runs under m_.
  Domain* domainLocked(std::uint64_t serviceType, ErrorPtr* error);
  ErrorPtr writeLocked(std::uint64_t serviceType, const std::string& key,
                       const std::optional<platform::foundation::Value>& value,
                       std::uint64_t valueType, bool* changed);
  ErrorPtr saveSettingsLocked(const std::string& domain, const Domain& d);
  ErrorPtr saveBlobsLocked(const std::string& domain, const Domain& d);
  // A write then, outside the lock, its announcement.
  ErrorPtr write(std::uint64_t serviceType, const std::string& key, const Envelope& value,
                 std::uint64_t valueType, bool announce);
  void announce(std::uint64_t serviceType, const std::string& key);

  std::mutex m_;
  std::map<std::uint64_t, Domain> domains_;
  std::shared_ptr<platform::dispatch::Queue> announceQueue_;
  // The vended objects' delegate, held weakly by their connections.
  std::shared_ptr<ZelConnectionAuthenticator> authenticator_ =
      std::make_shared<ZelConnectionAuthenticator>();
  std::vector<std::shared_ptr<platform::xpc::NSConnection>> vended_;
  ChangeAnnouncer announcer_;
};
