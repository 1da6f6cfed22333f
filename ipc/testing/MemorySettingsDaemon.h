#pragma once
// The configuration daemon's XPC protocol served from memory, for tests in this process: enough
// to see every slot's arguments and replies cross, and to hold back replies on purpose.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/OVNConfigXPCProtocol.h"

namespace ipc_testing {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::xpc::Reply;

// A daemon in memory.
class MemoryDaemon : public OVNConfigXPCProtocol {
 public:
  void valueForServiceType(std::uint64_t type, std::string key, std::uint64_t code,
                           EnvelopeReply reply) override {
    std::lock_guard lock(m_);
    ++reads;
    if (unansweredReads > 0) {  // taken and held: answered never (while the daemon lives)
      --unansweredReads;
      heldReplies.push_back(std::move(reply));
      return;
    }
    lastCode = code;
    auto it = values.find({type, key});
    reply(it == values.end() ? nullptr : OVNConfigData::initWithPayload(it->second));
  }
  void objectForServiceType(std::uint64_t type, std::string key, EnvelopeReply reply) override {
    valueForServiceType(type, std::move(key), OVNConfigValueTypeObject, std::move(reply));
  }
  void setValueForServiceType(std::uint64_t type, std::string key, Envelope value,
                              std::uint64_t code, Sender sender, ErrorReply reply) override {
    std::lock_guard lock(m_);
    lastCode = code;
    lastSender = sender;
    store(type, key, value);
    reply(nullptr);
  }
  void setObjectForServiceTypeNotify(std::uint64_t type, std::string key, Envelope object,
                                     bool notify, ErrorReply reply) override {
    std::lock_guard lock(m_);
    lastNotify = notify;
    store(type, key, object);
    reply(nullptr);
  }
  void setObjectForServiceTypeSender(std::uint64_t type, std::string key, Envelope object,
                                     Sender sender, ErrorReply reply) override {
    std::lock_guard lock(m_);
    lastSender = sender;
    store(type, key, object);
    reply(nullptr);
  }
  void removeObjectForServiceType(std::uint64_t type, std::string key, ErrorReply reply) override {
    std::lock_guard lock(m_);
    values.erase({type, key});
    reply(nullptr);
  }
  void persistBlobForServiceType(std::uint64_t, Data blob, std::string key, Sender,
                                 Reply<bool> reply) override {
    std::lock_guard lock(m_);
    if (blob.empty()) return reply(false);
    blobs[key] = blob;
    reply(true);
  }
  void deletePersistedBlobForServiceType(std::uint64_t, std::string key,
                                         ErrorReply reply) override {
    std::lock_guard lock(m_);
    if (!blobs.erase(key)) return reply(std::make_shared<Error>("MemoryDaemon", 2));
    reply(nullptr);
  }
  void persistedBlobKeysForServiceType(std::uint64_t, ObjectReply reply) override {
    std::lock_guard lock(m_);
    Value::Array keys;
    for (const auto& [k, _] : blobs) keys.emplace_back(k);
    reply(Value(keys));
  }
  void persistedBlobForServiceType(std::uint64_t, std::string key,
                                   Reply<std::optional<Data>> reply) override {
    std::lock_guard lock(m_);
    auto it = blobs.find(key);
    reply(it == blobs.end() ? std::nullopt : std::optional<Data>(it->second));
  }
  void dictionaryRepresentationForServiceType(std::uint64_t type, ObjectReply reply) override {
    std::lock_guard lock(m_);
    Value::Dictionary d;
    for (const auto& [k, v] : values)
      if (k.first == type) d.set(k.second, v);
    reply(Value(d));
  }
  void restoreDefaultsForServiceType(std::uint64_t type, Value keys, Sender,
                                     ErrorReply reply) override {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < keys.count(); ++i)
      values.erase({type, keys.objectAtIndex(i)->stringValue()});
    reply(nullptr);
  }
  void versionDictionaryForServiceType(std::uint64_t, ObjectReply reply) override {
    reply(std::nullopt);
  }
  void defaultSubscriptionForServiceType(std::uint64_t,
                                         Reply<std::optional<std::string>> reply) override {
    reply("standard");
  }
  void validateSettingsForServiceType(std::uint64_t, ObjectReply reply) override {
    reply(Value(true));
  }
  void executeCommandForServiceType(std::uint64_t, std::string command,
                                    ObjectReply reply) override {
    reply(command == "PrepareForReRegistering" ? std::optional<Value>(Value(true)) : std::nullopt);
  }

  // What the daemon saw last, read under its lock (the daemon runs on the connection's thread).
  struct Seen {
    std::uint64_t code = 0;
    Sender sender;
    bool notify = false;
    int reads = 0;
  };
  Seen seen() {
    std::lock_guard lock(m_);
    return Seen{lastCode, lastSender, lastNotify, reads};
  }
  // The next `count` reads are taken and held, never answered (while the daemon lives).
  void holdReads(int count) {
    std::lock_guard lock(m_);
    unansweredReads = count;
  }

  std::mutex m_;
  std::map<std::pair<std::uint64_t, std::string>, Value> values;
  std::map<std::string, Data> blobs;
  int reads = 0;            // reads received
  int unansweredReads = 0;  // reads still to leave without an answer
  std::vector<EnvelopeReply> heldReplies;
  std::uint64_t lastCode = 0;
  Sender lastSender;
  bool lastNotify = false;

 private:
  void store(std::uint64_t type, const std::string& key, const Envelope& envelope) {
    auto v = envelope ? envelope->payload() : std::nullopt;
    if (v) {
      values[{type, key}] = *v;
    } else {
      values.erase({type, key});
    }
  }
};

}  // namespace ipc_testing
