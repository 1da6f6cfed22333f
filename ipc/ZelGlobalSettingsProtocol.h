#pragma once
// What a settings client offers its users for one settings domain: typed reads and writes,
// removal, defaults, whole-domain dictionaries, blobs, validation and commands.
//
// The same protocol is known to distributed objects under "ZelGlobalSettingsProtocol" (the
// configuration daemon vends one object per domain answering it); registerDistantProtocol()
// makes its declaration known to the process. Operations without a result are one-way there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/DistantProtocol.h"

class ZelGlobalSettingsProtocol {
 public:
  using Sender = std::optional<std::string>;
  using Value = platform::foundation::Value;
  using Data = platform::foundation::Data;

  static constexpr const char* kProtocolName = "ZelGlobalSettingsProtocol";

  // Registers the distributed-objects declaration once; answers it.
  static std::shared_ptr<const platform::xpc::DistantProtocol> registerDistantProtocol();

  virtual ~ZelGlobalSettingsProtocol() = default;

  virtual void registerDefaults(const Value& defaults) = 0;
  virtual void restoreDefaultsForKeys(const std::vector<std::string>& keys,
                                      const Sender& sender) = 0;
  virtual std::optional<Value> dictionaryRepresentation() = 0;
  virtual std::optional<Value> versionDictionary() = 0;
  virtual std::optional<std::string> defaultSubscription() = 0;
  virtual std::int64_t integerForKey(const std::string& key) = 0;
  virtual std::uint64_t unsignedIntForKey(const std::string& key) = 0;
  virtual double doubleForKey(const std::string& key) = 0;
  virtual bool boolForKey(const std::string& key) = 0;
  virtual void setObject(const std::optional<Value>& object, const std::string& key,
                         const Sender& sender) = 0;
  virtual void setInteger(std::int64_t value, const std::string& key, const Sender& sender) = 0;
  virtual void setDouble(double value, const std::string& key, const Sender& sender) = 0;
  virtual void setBool(bool value, const std::string& key, const Sender& sender) = 0;
  virtual void removeObjectForKey(const std::string& key, const Sender& sender) = 0;
  virtual bool isDefault(const std::string& key) = 0;
  virtual bool validateSettings() = 0;
  virtual bool persistBlob(const Data& blob, const std::string& key, const Sender& sender) = 0;
  virtual void deletePersistedBlobForKey(const std::string& key) = 0;
  virtual std::optional<Value> persistedBlobKeys() = 0;
  // objectForKey:ofType: (shares its first keyword with objectForKey:).
  virtual std::optional<Value> objectForKeyOfType(const std::string& key,
                                                  std::uint64_t valueType) = 0;
  virtual std::optional<Value> objectForKey(const std::string& key) = 0;
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  virtual std::optional<Value::Array> arrayForKey(const std::string& key) = 0;
  virtual std::optional<Value::Dictionary> dictionaryForKey(const std::string& key) = 0;
  virtual std::optional<Data> dataForKey(const std::string& key) = 0;
  virtual std::optional<Data> persistedBlobForKey(const std::string& key) = 0;
  virtual bool executeCommand(const std::string& command) = 0;
};
