#pragma once

// What crosses between the product's programs and the configuration daemon: the brokered
// service's name, the numbering of the settings domains (service types), the value type codes,
// the daemon's announcements, and the XPC protocol with its sixteen operations.
//
// Every operation takes the service type first and answers exactly once through its reply block.
// Values travel in OVNConfigData envelopes both ways; blobs travel as plain data. An error reply
// is nil on success.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipc/OVNConfigData.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

// The daemon's brokered service.
inline constexpr const char* kOVNConfigXPCServiceName = "com.orvane.configxpc";

// Posted by the daemon on every change of a setting; the user info names the key.
inline constexpr const char* kZelGlobalSettingsDidChangeNotification =
    "ZelGlobalSettingsDidChangeNotification";
inline constexpr const char* kZelGlobalSettingsKeyModified = "ZelGlobalSettingsKeyModified";

// The protocol that the daemon's vended objects answer, one per settings domain.
inline constexpr const char* kZelGlobalSettingsProtocolName = "ZelGlobalSettingsProtocol";

// Service types: one per settings domain. There is no type 0.
enum OVNConfigServiceType : std::uint64_t {
  OVNConfigServiceTypeYot = 1,
  OVNConfigServiceTypeUpdate = 2,
  OVNConfigServiceTypeNTP = 3,
  OVNConfigServiceTypeSensor = 4,
  OVNConfigServiceTypeCommon = 5,
  OVNConfigServiceTypeThrumline = 6,
  OVNConfigServiceTypeWLK = 7,
  OVNConfigServiceTypeKinfold = 8,
  OVNConfigServiceTypeRCA = 9,
  OVNConfigServiceTypeScans = 10,
  OVNConfigServiceTypeCoreCustomer = 11,
  OVNConfigServiceTypeCoreEndpoint = 12,
  OVNConfigServiceTypeQuillmere = 13,
  OVNConfigServiceTypeZTNA = 14,
  OVNConfigServiceTypeWebControl = 15,
  OVNConfigServiceTypeAppControl = 16,
  OVNConfigServiceTypeLockwarden = 17,
  OVNConfigServiceTypeDeviceControl = 18,
  OVNConfigServiceTypeExploitDetection = 19,
  OVNConfigServiceTypeVeriRidiv = 20,
  OVNConfigServiceTypeVRX = 21,
  OVNConfigServiceTypeDunmarrow = 22,
  OVNConfigServiceTypeQYL4 = 23,
};

// Value type codes: the tag the daemon receives with every value read or written.
enum OVNConfigValueType : std::uint64_t {
  OVNConfigValueTypeObject = 1,  // any property-list value; with no value it removes the key
  OVNConfigValueTypeInteger = 2,
  OVNConfigValueTypeUnsignedInteger = 3,
  OVNConfigValueTypeDouble = 4,
  OVNConfigValueTypeBool = 5,
  OVNConfigValueTypeString = 6,
  OVNConfigValueTypeArray = 7,
  OVNConfigValueTypeDictionary = 8,
  OVNConfigValueTypeData = 9,
};

struct OVNConfigServiceDomain {
  std::uint64_t serviceType;
  const char* domain;
  // Posted by the daemon when the domain's service starts. Not always the domain plus
  // ".didStart".
  const char* startUpNotificationName;
};

// The 23 domains, in service-type order.
const std::array<OVNConfigServiceDomain, 23>& OVNConfigServiceDomains();
// The row of a service type; nullptr for a number that names no domain.
const OVNConfigServiceDomain* OVNConfigServiceDomainForType(std::uint64_t serviceType);
// The row of a domain name; nullptr when no service type has it.
const OVNConfigServiceDomain* OVNConfigServiceDomainForName(const std::string& domain);
// True when code is one of the value type codes.
bool OVNConfigValueTypeIsValid(std::uint64_t code);

class OVNConfigXPCProtocol {
 public:
  using Envelope = std::shared_ptr<OVNConfigData>;                // nil: no value
  using ErrorPtr = std::shared_ptr<platform::foundation::Error>;  // nil: success
  using Sender = std::optional<std::string>;                      // names the writer; may be nil
  using EnvelopeReply = platform::xpc::Reply<Envelope>;
  using ErrorReply = platform::xpc::Reply<ErrorPtr>;
  using ObjectReply = platform::xpc::Reply<std::optional<platform::foundation::Value>>;

  static constexpr const char* kProtocolName = "OVNConfigXPCProtocol";
  static void describeOperations(platform::xpc::ProtocolTable<OVNConfigXPCProtocol>& table);

  virtual ~OVNConfigXPCProtocol() = default;

  // 1. A typed read: the value's envelope, or nil when the daemon has none.
  virtual void valueForServiceType(std::uint64_t serviceType, std::string key,
                                   std::uint64_t valueType, EnvelopeReply reply) = 0;
  // 2. An untyped read.
  virtual void objectForServiceType(std::uint64_t serviceType, std::string key,
                                    EnvelopeReply reply) = 0;
  // 3. A typed write; an envelope with no value removes the key.
  virtual void setValueForServiceType(std::uint64_t serviceType, std::string key, Envelope value,
                                      std::uint64_t valueType, Sender sender, ErrorReply reply) = 0;
  // 4. A write that may skip the change announcement.
  virtual void setObjectForServiceTypeNotify(std::uint64_t serviceType, std::string key,
                                             Envelope object, bool notify, ErrorReply reply) = 0;
  // 5. A write with a sender.
  virtual void setObjectForServiceTypeSender(std::uint64_t serviceType, std::string key,
                                             Envelope object, Sender sender, ErrorReply reply) = 0;
  // 6.
  virtual void removeObjectForServiceType(std::uint64_t serviceType, std::string key,
                                          ErrorReply reply) = 0;
  // 7. Answers whether the blob was stored.
  virtual void persistBlobForServiceType(std::uint64_t serviceType, platform::foundation::Data blob,
                                         std::string key, Sender sender,
                                         platform::xpc::Reply<bool> reply) = 0;
  // 8.
  virtual void deletePersistedBlobForServiceType(std::uint64_t serviceType, std::string key,
                                                 ErrorReply reply) = 0;
  // 9. The keys of the domain's blobs (an array of strings), or nil.
  virtual void persistedBlobKeysForServiceType(std::uint64_t serviceType, ObjectReply reply) = 0;
  // 10. The blob, or nil.
  virtual void persistedBlobForServiceType(
      std::uint64_t serviceType, std::string key,
      platform::xpc::Reply<std::optional<platform::foundation::Data>> reply) = 0;
  // 11. The domain's settings as a dictionary, or nil.
  virtual void dictionaryRepresentationForServiceType(std::uint64_t serviceType,
                                                      ObjectReply reply) = 0;
  // 12. keys: an array of strings.
  virtual void restoreDefaultsForServiceType(std::uint64_t serviceType,
                                             platform::foundation::Value keys, Sender sender,
                                             ErrorReply reply) = 0;
  // 13. Version information, or nil.
  virtual void versionDictionaryForServiceType(std::uint64_t serviceType, ObjectReply reply) = 0;
  // 14.
  virtual void defaultSubscriptionForServiceType(
      std::uint64_t serviceType, platform::xpc::Reply<std::optional<std::string>> reply) = 0;
  // 15. A number holding a boolean, or nil (read as NO).
  virtual void validateSettingsForServiceType(std::uint64_t serviceType, ObjectReply reply) = 0;
  // 16. A number holding a boolean, or nil (read as NO).
  virtual void executeCommandForServiceType(std::uint64_t serviceType, std::string command,
                                            ObjectReply reply) = 0;
};

class OVNConfigXPCProxy : public OVNConfigXPCProtocol, public platform::xpc::RemoteProxy {
 public:
  using RemoteProxy::RemoteProxy;

  void valueForServiceType(std::uint64_t serviceType, std::string key, std::uint64_t valueType,
                           EnvelopeReply reply) override {
    invoke("valueForServiceType:key:ofType:withReply:", serviceType, key, valueType,
           std::move(reply));
  }
  void objectForServiceType(std::uint64_t serviceType, std::string key,
                            EnvelopeReply reply) override {
    invoke("objectForServiceType:key:withReply:", serviceType, key, std::move(reply));
  }
  void setValueForServiceType(std::uint64_t serviceType, std::string key, Envelope value,
                              std::uint64_t valueType, Sender sender, ErrorReply reply) override {
    invoke("setValueForServiceType:key:value:ofType:sender:withReply:", serviceType, key, value,
           valueType, sender, std::move(reply));
  }
  void setObjectForServiceTypeNotify(std::uint64_t serviceType, std::string key, Envelope object,
                                     bool notify, ErrorReply reply) override {
    invoke("setObjectForServiceType:key:object:notify:withReply:", serviceType, key, object, notify,
           std::move(reply));
  }
  void setObjectForServiceTypeSender(std::uint64_t serviceType, std::string key, Envelope object,
                                     Sender sender, ErrorReply reply) override {
    invoke("setObjectForServiceType:key:object:sender:withReply:", serviceType, key, object, sender,
           std::move(reply));
  }
  void removeObjectForServiceType(std::uint64_t serviceType, std::string key,
                                  ErrorReply reply) override {
    invoke("removeObjectForServiceType:key:withReply:", serviceType, key, std::move(reply));
  }
  void persistBlobForServiceType(std::uint64_t serviceType, platform::foundation::Data blob,
                                 std::string key, Sender sender,
                                 platform::xpc::Reply<bool> reply) override {
    invoke("persistBlobForServiceType:blob:forKey:sender:withReply:", serviceType, blob, key,
           sender, std::move(reply));
  }
  void deletePersistedBlobForServiceType(std::uint64_t serviceType, std::string key,
                                         ErrorReply reply) override {
    invoke("deletePersistedBlobForServiceType:key:withReply:", serviceType, key, std::move(reply));
  }
  void persistedBlobKeysForServiceType(std::uint64_t serviceType, ObjectReply reply) override {
    invoke("persistedBlobKeysForServiceType:withReply:", serviceType, std::move(reply));
  }
  void persistedBlobForServiceType(
      std::uint64_t serviceType, std::string key,
      platform::xpc::Reply<std::optional<platform::foundation::Data>> reply) override {
    invoke("persistedBlobForServiceType:key:withReply:", serviceType, key, std::move(reply));
  }
  void dictionaryRepresentationForServiceType(std::uint64_t serviceType,
                                              ObjectReply reply) override {
    invoke("dictionaryRepresentationForServiceType:withReply:", serviceType, std::move(reply));
  }
  void restoreDefaultsForServiceType(std::uint64_t serviceType, platform::foundation::Value keys,
                                     Sender sender, ErrorReply reply) override {
    invoke("restoreDefaultsForServiceType:forKeys:sender:withReply:", serviceType, keys, sender,
           std::move(reply));
  }
  void versionDictionaryForServiceType(std::uint64_t serviceType, ObjectReply reply) override {
    invoke("versionDictionaryForServiceType:withReply:", serviceType, std::move(reply));
  }
  void defaultSubscriptionForServiceType(
      std::uint64_t serviceType, platform::xpc::Reply<std::optional<std::string>> reply) override {
    invoke("defaultSubscriptionForServiceType:withReply:", serviceType, std::move(reply));
  }
  void validateSettingsForServiceType(std::uint64_t serviceType, ObjectReply reply) override {
    invoke("validateSettingsForServiceType:withReply:", serviceType, std::move(reply));
  }
  void executeCommandForServiceType(std::uint64_t serviceType, std::string command,
                                    ObjectReply reply) override {
    invoke("executeCommandForServiceType:command:withReply:", serviceType, command,
           std::move(reply));
  }
};

inline void OVNConfigXPCProtocol::describeOperations(
    platform::xpc::ProtocolTable<OVNConfigXPCProtocol>& table) {
  using P = OVNConfigXPCProtocol;
  table.add("valueForServiceType:key:ofType:withReply:", &P::valueForServiceType)
      .add("objectForServiceType:key:withReply:", &P::objectForServiceType)
      .add("setValueForServiceType:key:value:ofType:sender:withReply:", &P::setValueForServiceType)
      .add("setObjectForServiceType:key:object:notify:withReply:",
           &P::setObjectForServiceTypeNotify)
      .add("setObjectForServiceType:key:object:sender:withReply:",
           &P::setObjectForServiceTypeSender)
      .add("removeObjectForServiceType:key:withReply:", &P::removeObjectForServiceType)
      .add("persistBlobForServiceType:blob:forKey:sender:withReply:", &P::persistBlobForServiceType)
      .add("deletePersistedBlobForServiceType:key:withReply:",
           &P::deletePersistedBlobForServiceType)
      .add("persistedBlobKeysForServiceType:withReply:", &P::persistedBlobKeysForServiceType)
      .add("persistedBlobForServiceType:key:withReply:", &P::persistedBlobForServiceType)
      .add("dictionaryRepresentationForServiceType:withReply:",
           &P::dictionaryRepresentationForServiceType)
      .add("restoreDefaultsForServiceType:forKeys:sender:withReply:",
           &P::restoreDefaultsForServiceType)
      .add("versionDictionaryForServiceType:withReply:", &P::versionDictionaryForServiceType)
      .add("defaultSubscriptionForServiceType:withReply:", &P::defaultSubscriptionForServiceType)
      .add("validateSettingsForServiceType:withReply:", &P::validateSettingsForServiceType)
      .add("executeCommandForServiceType:command:withReply:", &P::executeCommandForServiceType)
      .proxy<OVNConfigXPCProxy>();
}
