// The session handler's route settings: the custom proxy and the message relays, from the
// configuration daemon or from the bootstrap code, and the routes made of them.

#include "network/OVNURLSessionHandler.h"

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNXPCClientHelper.h"
#include "network/OVNURLSessionHandlerInternal.h"

#include <condition_variable>
#include <cstdlib>

namespace {

using OVNURLSessionHandlerDetail::configInterface;
using OVNURLSessionHandlerDetail::stringOf;
using platform::foundation::Value;

// Reads a number stored either as an integer or as decimal text: 8080 and "8080" both give 8080,
// and "80x" gives 80. A missing key, another type or text without leading digits gives 0, so 0
// also means that nothing usable was found.
std::uint64_t unsignedOf(const Value::Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  if (!v) {
    return 0;
  }
  if (auto u = v->asUInt64()) {
    return *u;
  }
  if (auto s = v->asString()) {
    return std::strtoull(s->c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

// Makes route configurations from copies of the settings, so the mutex is not held while they are
// built.
OVNURLSessionHandler::InternalConfiguration OVNURLSessionHandler::internalConfiguration() const {
  InternalConfiguration out;
  auto custom = customProxyConfig();
  auto relays = messageRelayConfigs();
  // Declared outside the proxy branch because the relays log in with the custom proxy's
  // credentials. Without a custom proxy both stay empty for the relays too.
  std::optional<std::string> user, password;
  if (custom && !custom->empty()) {
    user = stringOf(*custom, "ProxyUserName");
    password = stringOf(*custom, "ProxyPassword");
    out.customProxy = OVNURLBrokerConfiguration::customConfigurationWithProxy(
        stringOf(*custom, "ProxyURL"), unsignedOf(*custom, "ProxyPort"), user, password);
  }
  if (relays) {
    for (const auto& entry : *relays) {
      const auto* relay = entry.asDictionary();
      if (!relay) {
        continue;
      }
      auto c = OVNURLBrokerConfiguration::messageRelayConfigurationWithHostname(
          stringOf(*relay, "MessageRelayAddress"), unsignedOf(*relay, "MessageRelayPort"), user,
          password);
      // An entry that yields no configuration is left out, and the others keep their order.
      if (c) {
        out.messageRelays.push_back(c);
      }
    }
  }
  return out;
}

std::optional<OVNURLSessionHandler::Dictionary> OVNURLSessionHandler::customProxyConfig() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return customProxyConfig_;
}

std::optional<Value::Array> OVNURLSessionHandler::messageRelayConfigs() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return messageRelayConfigs_;
}

// Replaces both settings together: a dictionary with only "ProxyConfiguration" clears the relays.
// An empty dictionary changes nothing and rebuilds nothing.
void OVNURLSessionHandler::configFromBootstrapper(const Dictionary& configuration) {
  if (configuration.empty()) {
    return;
  }
  {
    // The block releases the mutex before the refresh. The settings getters take the same
    // non-recursive mutex and would deadlock if reached while it is held.
    std::lock_guard<std::mutex> lock(settingsMutex_);
    const Value* proxy = configuration.find("ProxyConfiguration");
    const Value* relays = configuration.find("OVNYotMessageRelaysToUse");
    customProxyConfig_ =
        proxy && proxy->asDictionary() ? std::optional(*proxy->asDictionary()) : std::nullopt;
    messageRelayConfigs_ =
        relays && relays->asArray() ? std::optional(*relays->asArray()) : std::nullopt;
  }
  refreshContainers();
}

// Turns the daemon's asynchronous reply into a bounded wait, so the caller can rebuild the routes
// right after it. It blocks the calling thread for up to settingsWait.
void OVNURLSessionHandler::fetchSetting(std::uint64_t serviceType, const std::string& key,
                                        bool relays) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
  };
  // Shared with the callbacks, since a reply may come after the wait has timed out and this
  // function has returned.
  auto wait = std::make_shared<Wait>();
  // May run more than once, from the error handler and the reply; the flag only ever turns true.
  auto end = [wait] {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->ended = true;
    wait->done.notify_all();
  };
  auto remote = clientHelper_ ? clientHelper_->remoteObjectProxyForService(
                                    kOVNConfigXPCServiceName,
                                    [end](const std::string& error) {
                                      OrvaneLogger::xpc().error(
                                          "XPC connection error to %{public}@. Error: %{public}@",
                                          std::string(kOVNConfigXPCServiceName), error);
                                      end();
                                    })
                              : nullptr;
  auto proxy = std::dynamic_pointer_cast<OVNConfigXPCProtocol>(remote);
  if (!proxy) {
    // Without a proxy object no reply can come, so the wait ends at once and the settings stay as
    // they are.
    end();
  } else {
    // Weak, so a pending reply does not keep the handler alive.
    std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
    proxy->objectForServiceType(
        serviceType, key, [weak, relays, end](std::shared_ptr<OVNConfigData> envelope) {
          if (auto self = weak.lock()) {
            // An answer without a payload of the expected type clears the setting, whereas no
            // answer keeps the old one.
            std::optional<Value> payload = envelope ? envelope->payload() : std::nullopt;
            std::lock_guard<std::mutex> lock(self->settingsMutex_);
            if (relays) {
              self->messageRelayConfigs_ =
                  payload && payload->asArray() ? std::optional(*payload->asArray()) : std::nullopt;
            } else {
              self->customProxyConfig_ = payload && payload->asDictionary()
                                             ? std::optional(*payload->asDictionary())
                                             : std::nullopt;
            }
          }
          // Runs after the settings lock is released and the value stored, so the woken caller
          // reads the new setting.
          end();
        });
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate covers a reply that came before the wait began, as well as spurious wakeups.
  if (!wait->done.wait_for(lock, options_.settingsWait, [&] { return wait->ended; })) {
    OrvaneLogger::xpc().error("No answer from %{public}@ for %{public}@; route settings kept",
                              std::string(kOVNConfigXPCServiceName), key);
  }
}

// Without a key both settings are fetched, one after the other, and the chains are refreshed after
// each. A key that neither list names does nothing.
void OVNURLSessionHandler::configSettingsChanged(const std::optional<Value>& payload) {
  std::optional<std::string> key;
  if (payload && payload->asDictionary()) {
    key = stringOf(*payload->asDictionary(), kZelGlobalSettingsKeyModified);
  }
  // Any one of these keys leads to a fetch of the whole "ProxyConfiguration" dictionary, not of
  // the single value that changed.
  if (!key || *key == "ProxyConfiguration" || *key == "PrimaryServerProxyURL" ||
      *key == "PrimaryServerProxyPort" || *key == "PrimaryServerProxyCredentials") {
    fetchSetting(OVNConfigServiceTypeUpdate, "ProxyConfiguration", false);
    refreshContainers();
  }
  if (!key || *key == "OVNYotMessageRelaysToUse") {
    fetchSetting(OVNConfigServiceTypeYot, "OVNYotMessageRelaysToUse", true);
    refreshContainers();
  }
}
