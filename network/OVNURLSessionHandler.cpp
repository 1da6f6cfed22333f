#include "network/OVNURLSessionHandler.h"

#include "foundation/NSError+Orvane.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNDistributedNotification.h"
#include "ipc/OVNXPCClientHelper.h"
#include "network/OVNNetworkSettings.h"
#include "platform/xpc/XPCInterface.h"

#include <condition_variable>

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::net::URLSession;
namespace pn = platform::net;

unsigned long keyOf(const std::shared_ptr<URLSession>& session) {
  return session ? static_cast<unsigned long>(session->key()) : 0UL;
}

const std::shared_ptr<const platform::xpc::XPCInterface>& configInterface() {
  static const auto& interface = *new std::shared_ptr<const platform::xpc::XPCInterface>(
      platform::xpc::XPCInterface::interfaceWithProtocol<OVNConfigXPCProtocol>());
  return interface;
}

// Each session's delegate: forwards to the handler without keeping it alive.
class ForwardingDelegate : public pn::URLSessionDelegate {
 public:
  explicit ForwardingDelegate(std::weak_ptr<OVNURLSessionHandler> handler)
      : handler_(std::move(handler)) {}
  void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                           const std::shared_ptr<pn::URLSessionTask>& task,
                           const pn::URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    if (auto handler = handler_.lock()) {
      handler->didReceiveChallenge(session, task, challenge, std::move(completion));
    } else {
      completion(pn::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge,
                 std::nullopt);
    }
  }
  void didReceiveResponse(
      const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
      const pn::HTTPURLResponse& response,
      std::function<void(pn::URLSessionResponseDisposition)> completion) override {
    if (auto handler = handler_.lock()) {
      handler->didReceiveResponse(session, task, response, std::move(completion));
    } else {
      completion(pn::URLSessionResponseDisposition::Cancel);
    }
  }
  void didReceiveData(const std::shared_ptr<URLSession>& session,
                      const std::shared_ptr<pn::URLSessionTask>& task, const Data& data) override {
    if (auto handler = handler_.lock()) {
      handler->didReceiveData(session, task, data);
    }
  }
  void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                            const std::shared_ptr<pn::URLSessionTask>& task,
                            const std::optional<Error>& error) override {
    if (auto handler = handler_.lock()) {
      handler->didCompleteWithError(session, task, error);
    }
  }
  void didOpenWithProtocol(const std::shared_ptr<URLSession>& session,
                           const std::shared_ptr<pn::URLSessionWebSocketTask>& task,
                           const std::optional<std::string>&) override {
    if (auto handler = handler_.lock()) {
      handler->didOpenWebSocket(session, task);
    }
  }
  void didCloseWithCode(const std::shared_ptr<URLSession>& session,
                        const std::shared_ptr<pn::URLSessionWebSocketTask>& task, std::int64_t,
                        const std::optional<Data>&) override {
    if (auto handler = handler_.lock()) {
      handler->didCloseWebSocket(session, task);
    }
  }

 private:
  std::weak_ptr<OVNURLSessionHandler> handler_;
};

std::shared_ptr<OVNURLBrokerConfiguration> routeOf(
    std::uint64_t type, const std::shared_ptr<OVNURLBrokerConfiguration>& flagsFrom) {
  auto c = OVNURLBrokerConfiguration::initWithType(type);
  if (flagsFrom) {
    c->setDiscardIfInvalid(flagsFrom->discardIfInvalid());
    c->setEnableSmartReset(flagsFrom->enableSmartReset());
  }
  return c;
}

std::optional<std::string> stringOf(const Value::Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->asString() ? std::optional<std::string>(*v->asString()) : std::nullopt;
}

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

// --- creation ------------------------------------------------------------------------------------

std::shared_ptr<OVNURLSessionHandler> OVNURLSessionHandler::shared() {
  static const auto& handler = *new std::shared_ptr<OVNURLSessionHandler>(create(Options{}));
  return handler;
}

std::shared_ptr<OVNURLSessionHandler> OVNURLSessionHandler::create(Options options) {
  auto handler = std::make_shared<OVNURLSessionHandler>(Key{}, std::move(options));
  handler->start();
  return handler;
}

OVNURLSessionHandler::OVNURLSessionHandler(Key, Options options)
    : options_(std::move(options)),
      taskQueue_(platform::dispatch::Queue::serial("com.orvane.ovnurlsession.handler.taskqueue")) {}

void OVNURLSessionHandler::start() {
  std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
  if (options_.followConfigurationDaemon) {
    clientHelper_ = std::make_shared<OVNXPCClientHelper>();
    struct FirstStatus {
      std::mutex mutex;
      std::condition_variable arrived;
      bool connected = false;
    };
    auto first = std::make_shared<FirstStatus>();
    clientHelper_->connectService(
        kOVNConfigXPCServiceName, configInterface(),
        [weak, first](OVNXPCClientHelper::Proxy proxy) {
          if (proxy) {
            OrvaneLogger::xpc().log("Connected to xpc service '%{public}@'",
                                    std::string(kOVNConfigXPCServiceName));
            if (auto self = weak.lock()) {
              self->configSettingsChanged(std::nullopt);
            }
            std::lock_guard<std::mutex> lock(first->mutex);
            first->connected = true;
            first->arrived.notify_all();
          } else {
            OrvaneLogger::xpc().error("Connection lost to xpc service '%{public}@'",
                                      std::string(kOVNConfigXPCServiceName));
          }
        });
    std::unique_lock<std::mutex> lock(first->mutex);
    first->arrived.wait_for(lock, std::chrono::duration<double>(options_.creationWait),
                            [&] { return first->connected; });
  }
  if (options_.monitorQueue) {
    OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
  }
  if (options_.followConfigurationDaemon) {
    distributedNotification_ = OVNDistributedNotification::create();
    distributedNotification_->subscribeName(
        kZelGlobalSettingsDidChangeNotification,
        [weak](const std::string&, const std::optional<Value>& payload) {
          if (auto self = weak.lock()) {
            self->configSettingsChanged(payload);
          }
        });
  }
  if (options_.followSystemProxySettings) {
    OVNNetworkSettings::monitorProxyChangeWithNotificationBlock([weak] {
      if (auto self = weak.lock()) {
        self->refreshContainers();
      }
    });
  }
}

OVNURLSessionHandler::~OVNURLSessionHandler() {
  OrvaneLogger::session().log("Stopping all services");
  sseState_ = 3;
  if (pingTimer_) {
    pingTimer_->cancel();
  }
  if (clientHelper_) {
    clientHelper_->disconnectService(kOVNConfigXPCServiceName);
  }
  if (distributedNotification_) {
    distributedNotification_->unsubscribeAllNames();
  }
}

// --- brokers -------------------------------------------------------------------------------------

void OVNURLSessionHandler::registerBroker(
    const std::string& brokerID, std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  auto self = shared_from_this();
  taskQueue_->async(
      [self, brokerID, configuration] { self->registerBrokerOnQueue(brokerID, configuration); });
}

void OVNURLSessionHandler::registerBrokerOnQueue(
    const std::string& brokerID, std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  OrvaneLogger::session_dup().log(
      "Executing registerBroker() code on handler taskQueue for (BrokerID: %{public}@)", brokerID);
  if (configuration && configuration->discardIfInvalid()) {
    OrvaneLogger::session().log(
        "Configuring URL broker to discard invalid sessions (BrokerID: %{public}@)", brokerID);
  } else if (configuration && configuration->enableSmartReset()) {
    OrvaneLogger::session().log("Enabling smart session reset for (BrokerID: %{public}@)",
                                brokerID);
  }
  OrvaneLogger::session().log("Creating container of sessions for (BrokerID: %{public}@)",
                              brokerID);
  auto container = containerForConfig(configuration);
  std::erase_if(existingContainers_, [](const auto& w) { return w.expired(); });
  existingContainers_.push_back(container);
  auto old = containers_.find(brokerID);
  if (old != containers_.end()) {
    container->setAuthHandler(old->second->authHandler());
  }
  containers_[brokerID] = container;
}

void OVNURLSessionHandler::registerAuthenticationHandlerForBroker(
    const std::string& brokerID, OVNURLBrokerAuthenticationHandler handler) {
  auto self = shared_from_this();
  taskQueue_->async([self, brokerID, handler] {
    auto it = self->containers_.find(brokerID);
    if (it != self->containers_.end()) {
      it->second->setAuthHandler(handler);
    }
  });
}

void OVNURLSessionHandler::unregisterBroker(const std::string& brokerID) {
  auto self = shared_from_this();
  taskQueue_->async([self, brokerID] { self->containers_.erase(brokerID); });
}

std::shared_ptr<OVNURLSessionContainer> OVNURLSessionHandler::containerForBroker(
    const std::string& brokerID) {
  return taskQueue_->sync([&]() -> std::shared_ptr<OVNURLSessionContainer> {
    auto it = containers_.find(brokerID);
    return it == containers_.end() ? nullptr : it->second;
  });
}

// --- chains --------------------------------------------------------------------------------------

std::shared_ptr<URLSession> OVNURLSessionHandler::URLSessionWithConfiguration(
    const std::shared_ptr<OVNURLBrokerConfiguration>& configuration) {
  auto c = pn::URLSessionConfiguration::ephemeralSessionConfiguration();
  c.TLSMinimumSupportedProtocol = pn::TLSProtocol::TLS1_2;
  c.requestCachePolicy = pn::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  c.URLCache = false;
  c.connectionProxyDictionary = configuration ? configuration->proxyConfiguration() : std::nullopt;
  return URLSession::sessionWithConfiguration(
      c, std::make_shared<ForwardingDelegate>(weak_from_this()));
}

std::shared_ptr<OVNURLSessionContainer> OVNURLSessionHandler::containerForConfig(
    const std::shared_ptr<OVNURLBrokerConfiguration>& configuration) {
  const auto& dup = OrvaneLogger::session_dup();
  auto container = std::make_shared<OVNURLSessionContainer>(configuration);
  std::uint64_t type = configuration ? configuration->proxyConfigType() : 0;
  auto add = [&](const std::shared_ptr<OVNURLBrokerConfiguration>& route) {
    auto session = URLSessionWithConfiguration(route);
    container->addSession(session, route);
    return session;
  };
  bool proxiesToo = type != 3 && type <= 4;
  if (type == 1 && supportCustomProxy()) {
    InternalConfiguration internal = internalConfiguration();
    for (const auto& relay : internal.messageRelays) {
      dup.log("Added message relay config session %016lX to container", keyOf(add(relay)));
    }
    if (internal.customProxy) {
      dup.log("Added custom proxy config session %016lX to container",
              keyOf(add(internal.customProxy)));
    }
  } else if (type == 2 && supportCustomProxy()) {
    dup.log("Added support custom proxy config session %016lX to container",
            keyOf(add(configuration)));
  } else if (type == 4 && supportCustomProxy()) {
    dup.log("Added message relay support custom proxy config session %016lX to container",
            keyOf(add(configuration)));
  }
  if (proxiesToo) {
    dup.log("Added system proxy session %016lX to container",
            keyOf(add(routeOf(0, configuration))));
  }
  dup.log("Added no proxy config session %016lX to container",
          keyOf(add(routeOf(3, configuration))));
  return container;
}

OVNURLSessionHandler::InternalConfiguration OVNURLSessionHandler::internalConfiguration() const {
  InternalConfiguration out;
  auto custom = customProxyConfig();
  auto relays = messageRelayConfigs();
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
      if (c) {
        out.messageRelays.push_back(c);
      }
    }
  }
  return out;
}

void OVNURLSessionHandler::refreshContainers() {
  auto self = shared_from_this();
  taskQueue_->async([self] {
    OrvaneLogger::proxy().log("Refresh all sessions in containers (Found containers: %lu).",
                              static_cast<unsigned long>(self->containers_.size()));
    auto current = self->containers_;
    for (const auto& [brokerID, container] : current) {
      OrvaneLogger::proxy().log("Refreshing container. (Broker ID: %{public}@)", brokerID);
      if (auto push = container->connectionHandler()) {
        OrvaneLogger::push().log("Notify client to re-attempt push connection");
        push(OVNURLBrokerPushEvent::ConfigurationChanged, nullptr, std::nullopt,
             Error(kOVNURLSessionHandlerErrorDomain, kOVNURLSessionHandlerErrorConfigurationChange,
                   {{platform::foundation::NSLocalizedDescriptionKey,
                     std::string("Communication with push server has failed due to "
                                 "configuration change")}}));
        self->sseState_ = 3;
      }
      self->registerBrokerOnQueue(brokerID, container->initialConfiguration());
    }
  });
}

// --- route settings ------------------------------------------------------------------------------

std::optional<OVNURLSessionHandler::Dictionary> OVNURLSessionHandler::customProxyConfig() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return customProxyConfig_;
}

std::optional<Value::Array> OVNURLSessionHandler::messageRelayConfigs() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return messageRelayConfigs_;
}

void OVNURLSessionHandler::configFromBootstrapper(const Dictionary& configuration) {
  if (configuration.empty()) {
    return;
  }
  {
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

void OVNURLSessionHandler::fetchSetting(std::uint64_t serviceType, const std::string& key,
                                        bool relays) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
  };
  auto wait = std::make_shared<Wait>();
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
    end();
  } else {
    std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
    proxy->objectForServiceType(
        serviceType, key, [weak, relays, end](std::shared_ptr<OVNConfigData> envelope) {
          if (auto self = weak.lock()) {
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
          end();
        });
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (!wait->done.wait_for(lock, options_.settingsWait, [&] { return wait->ended; })) {
    OrvaneLogger::xpc().error("No answer from %{public}@ for %{public}@; route settings kept",
                              std::string(kOVNConfigXPCServiceName), key);
  }
}

void OVNURLSessionHandler::configSettingsChanged(const std::optional<Value>& payload) {
  std::optional<std::string> key;
  if (payload && payload->asDictionary()) {
    key = stringOf(*payload->asDictionary(), kZelGlobalSettingsKeyModified);
  }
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

void OVNURLSessionHandler::reportCustomProxyFailureNotificationForHostname(
    const std::optional<std::string>& host, std::uint64_t configType) {
  if (configType != 4 || !host) {
    return;
  }
  OrvaneLogger::session().log("Report message relay failure for host: %{public}@", *host);
  if (options_.notify) {
    options_.notify(kOVNMessageRelayFailureNotification, Value(*host));
  } else {
    OVNDistributedNotification::notify(kOVNMessageRelayFailureNotification, Value(*host));
  }
}

// --- requests ------------------------------------------------------------------------------------

void OVNURLSessionHandler::replyWithoutChain(
    const std::string& brokerID,
    const std::function<void(std::shared_ptr<OVNURLResponse>)>& reply) {
  OrvaneLogger::session().error("No route chain for (BrokerID: %{public}@)", brokerID);
  auto record = std::make_shared<OVNURLResponse>();
  Dictionary details;
  details.set("proxyUsageDescription", "No proxy used");
  details.set("brokerConfigType", static_cast<std::uint64_t>(3));
  record->addResultWithProxy(
      details, std::nullopt, std::nullopt,
      Error(kOVNURLSessionHandlerErrorDomain, kOVNURLSessionHandlerErrorNoRouteChain,
            {{platform::foundation::NSLocalizedDescriptionKey,
              std::string("The URL broker has no route chain (not started, or stopped)")}}));
  reply(record);
}

void OVNURLSessionHandler::dataWithRequest(const pn::URLRequest& request,
                                           const std::string& brokerID,
                                           OVNURLBrokerDataReply reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, request, brokerID, reply] {
    OrvaneLogger::session_dup().log(
        "Executing dataWithRequest() on handler taskQueue for (BrokerID: %{public}@)", brokerID);
    OrvaneLogger::session_dup().log("Acquiring first session to execute task on");
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      self->replyWithoutChain(brokerID, [&](auto record) { reply(record, std::nullopt); });
      return;
    }
    auto r = std::make_shared<Request>(
        Request{Kind::Data, request, {}, std::make_shared<OVNURLResponse>(), reply, nullptr});
    self->attempt(r, it->second, it->second->firstSession());
  });
}

void OVNURLSessionHandler::uploadWithRequest(const pn::URLRequest& request,
                                             const std::string& brokerID, Data body,
                                             OVNURLBrokerDataReply reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, request, brokerID, body = std::move(body), reply] {
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      self->replyWithoutChain(brokerID, [&](auto record) { reply(record, std::nullopt); });
      return;
    }
    auto r = std::make_shared<Request>(
        Request{Kind::Upload, request, body, std::make_shared<OVNURLResponse>(), reply, nullptr});
    self->attempt(r, it->second, it->second->firstSession());
  });
}

void OVNURLSessionHandler::downloadWithRequest(const pn::URLRequest& request,
                                               const std::string& brokerID,
                                               OVNURLBrokerDownloadReply reply) {
  auto self = shared_from_this();
  taskQueue_->async([self, request, brokerID, reply] {
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      self->replyWithoutChain(brokerID, reply);
      return;
    }
    auto r = std::make_shared<Request>(
        Request{Kind::Download, request, {}, std::make_shared<OVNURLResponse>(), nullptr, reply});
    self->attempt(r, it->second, it->second->firstSession());
  });
}

void OVNURLSessionHandler::attempt(std::shared_ptr<Request> r,
                                   std::shared_ptr<OVNURLSessionContainer> container,
                                   std::shared_ptr<URLSession> session) {
  auto self = shared_from_this();
  std::shared_ptr<pn::URLSessionTask> task;
  if (r->kind == Kind::Download) {
    task = session->downloadTaskWithRequest(
        r->request, [self, r, container, session](auto file, auto response, auto error) {
          self->attemptEnded(r, container, session, std::nullopt, file, response, error);
        });
  } else {
    auto done = [self, r, container, session](auto data, auto response, auto error) {
      if (r->kind == Kind::Data) {
        OrvaneLogger::session_dup().log("Task done; completionHandler running for session %016lX",
                                        keyOf(session));
      }
      self->attemptEnded(r, container, session, data, std::nullopt, response, error);
    };
    if (r->kind == Kind::Data) {
      OrvaneLogger::session_dup().log("Creating completion handler, task for session %016lX",
                                      keyOf(session));
      task = session->dataTaskWithRequest(r->request, done);
    } else {
      task = session->uploadTaskWithRequest(r->request, r->body, done);
    }
  }
  container->addTask(task);
  if (r->kind == Kind::Data) {
    OrvaneLogger::session().log("Resuming task: attempting communication with session %016lX",
                                keyOf(session));
  } else {
    OrvaneLogger::session().log("Attempting communication with session %016lX", keyOf(session));
  }
  task->resume();
}

void OVNURLSessionHandler::attemptEnded(std::shared_ptr<Request> r,
                                        std::shared_ptr<OVNURLSessionContainer> container,
                                        std::shared_ptr<URLSession> session,
                                        std::optional<Data> data, std::optional<std::string> file,
                                        std::optional<pn::HTTPURLResponse> response,
                                        std::optional<Error> error) {
  Dictionary details = container->proxyDetailsForSession(session);
  if (r->kind == Kind::Download) {
    r->record->addResultWithProxy(details, response, std::nullopt, file, error);
  } else {
    r->record->addResultWithProxy(details, response, data, error);
  }
  auto reply = [&] {
    if (r->kind == Kind::Download) {
      r->downloadReply(r->record);
    } else {
      r->dataReply(r->record, data);
    }
  };
  if (!error) {
    OrvaneLogger::session().log("Communication via session %016lX successful", keyOf(session));
    reply();
    container->reportSuccessForSession(session);
    return;
  }
  reportRelayFailure(details);
  auto next = container->nextSession(session);
  if (next) {
    OrvaneLogger::session().log(
        "Communication via session %016lX failed, trying next session "
        "%016lX",
        keyOf(session), keyOf(next));
    attempt(r, container, next);
  } else {
    if (r->kind == Kind::Data) {
      OrvaneLogger::session().log(
          "Communication via session %016lX failed, failing communication: no sessions left to "
          "retry with",
          keyOf(session));
    } else {
      OrvaneLogger::session().log("Communication via session %016lX failed, failing communication",
                                  keyOf(session));
    }
    reply();
  }
  std::string chain = error->description() + " " + NSError::getNSUnderlyingErrorKeys(*error);
  OrvaneLogger::session().error("%{public}@", chain);
}

void OVNURLSessionHandler::reportRelayFailure(const Dictionary& details) {
  std::optional<std::string> host;
  if (const Value* custom = details.find("customProxyDetails"); custom && custom->asDictionary()) {
    host = stringOf(*custom->asDictionary(), "proxyHost");
  }
  const Value* type = details.find("brokerConfigType");
  reportCustomProxyFailureNotificationForHostname(host, type ? type->integerValue() : 0);
}

// --- challenges ----------------------------------------------------------------------------------

std::shared_ptr<OVNURLSessionContainer> OVNURLSessionHandler::containerOf(
    const pn::URLSessionTask* task) {
  for (const auto& weak : existingContainers_) {
    if (auto container = weak.lock(); container && container->hasTask(task)) {
      return container;
    }
  }
  return nullptr;
}

void OVNURLSessionHandler::didReceiveChallenge(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
    const pn::URLAuthenticationChallenge& challenge,
    pn::URLSessionDelegate::ChallengeCompletion completion) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, challenge, completion] {
    using D = pn::URLSessionAuthChallengeDisposition;
    const auto& auth = OrvaneLogger::auth();
    auto container = self->containerOf(task.get());
    auto handler = container ? container->authHandler() : nullptr;
    if (!container || !handler) {
      auth.error("Challenge failed: could not obtain container for the task.");
      completion(D::CancelAuthenticationChallenge, std::nullopt);
      return;
    }
    const auto& space = challenge.protectionSpace;
    if (space.isProxy && (space.authenticationMethod == pn::NSURLAuthenticationMethodHTTPBasic ||
                          space.authenticationMethod == pn::NSURLAuthenticationMethodHTTPDigest)) {
      if (challenge.previousFailureCount >= 1) {
        std::string previousError = challenge.error ? challenge.error->description() : "(null)";
        std::string previousResponse = challenge.failureResponse
                                           ? std::to_string(challenge.failureResponse->statusCode) +
                                                 " " + challenge.failureResponse->url
                                           : "(null)";
        auth.error(
            "Previous failure count is greater than 0. (previousFailureCount: %ld, previous "
            "error: %{public}@, previous response: %{public}@)",
            static_cast<long>(challenge.previousFailureCount), previousError, previousResponse);
        completion(D::CancelAuthenticationChallenge, std::nullopt);
        return;
      }
      auto configuration = container->findConfigurationForSession(session);
      std::uint64_t type = configuration ? configuration->proxyConfigType() : 0;
      if (configuration && (type == 2 || type == 4) && configuration->proxyUsername()) {
        auth.log("Set credentials for configured session: %{public}@:<password>",
                 *configuration->proxyUsername());
        completion(D::UseCredential,
                   pn::URLCredential::withUser(*configuration->proxyUsername(),
                                               configuration->proxyPassword().value_or(""),
                                               pn::URLCredentialPersistence::None));
        return;
      }
      if (!configuration || (type != 2 && type != 4)) {
        auth.error("Challenge failed: Proxy is not configured proxy");
      }
      auth.error("Proxy auth handler rejected.");
      completion(D::CancelAuthenticationChallenge, std::nullopt);
      return;
    }
    OVNAuthenticationAnswer answer = handler(challenge, task->originalRequest());
    switch (answer.kind) {
      case OVNAuthenticationAnswer::Kind::UseCredential:
        completion(D::UseCredential, answer.credential);
        return;
      case OVNAuthenticationAnswer::Kind::WithoutCredential:
        completion(D::UseCredential, std::nullopt);
        return;
      case OVNAuthenticationAnswer::Kind::Refuse:
        auth.error("User auth handler rejected.");
        completion(D::CancelAuthenticationChallenge, std::nullopt);
        return;
    }
  });
}

// --- push channel --------------------------------------------------------------------------------

namespace {

std::string describeTask(const std::shared_ptr<pn::URLSessionTask>& task) {
  return "LocalWebSocketTask <" + std::to_string(task ? task->taskIdentifier() : 0) + ">";
}

bool isSuccess(const std::shared_ptr<OVNURLResponse>& record) {
  auto final = record->finalResponse();
  const Value* success = final ? final->find("httpStatusSuccess") : nullptr;
  return success && success->integerValue() == 1;
}

}  // namespace

std::uint64_t OVNURLSessionHandler::sseState() {
  return taskQueue_->sync([&] { return sseState_; });
}

bool OVNURLSessionHandler::pingTimerRunning() {
  return taskQueue_->sync([&] { return pingTimer_ != nullptr; });
}

void OVNURLSessionHandler::connectToPushServer(const pn::URLRequest& request,
                                               const std::string& brokerID,
                                               OVNURLBrokerPushHandler handler) {
  auto self = shared_from_this();
  taskQueue_->async([self, request, brokerID, handler] {
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      OrvaneLogger::push().error("No route chain for (BrokerID: %{public}@)", brokerID);
      return;
    }
    self->sseState_ = 1;
    it->second->setConnectionHandler(handler);
    self->connectToPushServerOn(request, it->second, it->second->firstSession());
  });
}

void OVNURLSessionHandler::connectToPushServerOn(
    const pn::URLRequest& request, const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session) {
  taskQueue_->assertCurrent();
  if (!session) {
    return;
  }
  OrvaneLogger::push().log("Attempting communication with session %016lX", keyOf(session));
  auto task = session->dataTaskWithRequest(request);
  container->addTask(task);
  container->addPushTask(task);
  task->resume();
}

void OVNURLSessionHandler::didReceiveResponse(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
    const pn::HTTPURLResponse& response,
    std::function<void(pn::URLSessionResponseDisposition)> completion) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, response, completion] {
    auto container = self->containerOf(task.get());
    if (!container) {
      // Its broker's chain has gone: nobody would read the stream.
      OrvaneLogger::push().log("Push response for a task no container holds; cancelled");
      completion(pn::URLSessionResponseDisposition::Cancel);
      return;
    }
    auto record = std::make_shared<OVNURLResponse>();
    record->addResultWithProxy(container->proxyDetailsForSession(session), response, std::nullopt,
                               std::nullopt);
    if (isSuccess(record)) {
      const auto& push = OrvaneLogger::push();
      push.log("Communication via session %016lX successful", keyOf(session));
      container->reportSuccessForSession(session);
      push.log("Connection with push server has been established");
      self->sseState_ = 2;
      if (auto handler = container->connectionHandler()) {
        handler(OVNURLBrokerPushEvent::Established, record, std::nullopt, std::nullopt);
      }
    }
    completion(pn::URLSessionResponseDisposition::Allow);
  });
}

void OVNURLSessionHandler::didReceiveData(const std::shared_ptr<URLSession>& session,
                                          const std::shared_ptr<pn::URLSessionTask>& task,
                                          const Data& data) {
  if (data.empty()) {
    return;
  }
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, data] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    const auto& push = OrvaneLogger::push();
    if (self->sseState_ != 2 && self->sseState_ != 3) {
      push.log("Connection not yet established. Not parsing data");
      return;
    }
    auto record = std::make_shared<OVNURLResponse>();
    record->addResultWithProxy(container->proxyDetailsForSession(session), task->response(),
                               std::nullopt, std::nullopt);
    if (!isSuccess(record)) {
      // The state is the channel's, not the route's: after a stream moved on, the next route's
      // unsuccessful answer is not the channel's data either. Its route fails when it ends.
      push.log("Connection not yet established. Not parsing data");
      return;
    }
    push.log("Received data via session: %016lX", keyOf(session));
    container->reportSuccessForSession(session);
    if (auto handler = container->connectionHandler()) {
      handler(OVNURLBrokerPushEvent::Data, record, data, std::nullopt);
    }
  });
}

void OVNURLSessionHandler::didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                                const std::shared_ptr<pn::URLSessionTask>& task,
                                                const std::optional<Error>& error) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task, error] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    if (task->kind() == pn::URLSessionTask::Kind::WebSocket) {
      auto socket = std::static_pointer_cast<pn::URLSessionWebSocketTask>(task);
      // A socket that has closed ends here: its completion is not a failure of the route, and
      // never a push attempt.
      if (container->webSocketTask() != socket &&
          socket->closeCode() != pn::URLSessionWebSocketCloseCodeInvalid) {
        OrvaneLogger::websocket().log("Websocket task ended after its close: %{public}@",
                                      describeTask(task));
        return;
      }
      self->webSocketTaskCompleted(container, session, socket, error);
      return;
    }
    self->pushTaskCompleted(container, session, task, error);
  });
}

void OVNURLSessionHandler::pushTaskCompleted(
    const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
    const std::optional<Error>& error) {
  taskQueue_->assertCurrent();
  const auto& push = OrvaneLogger::push();
  Dictionary details = container->proxyDetailsForSession(session);
  auto record = std::make_shared<OVNURLResponse>();
  record->addResultWithProxy(details, task->response(), std::nullopt, error);
  reportRelayFailure(details);
  auto next = container->nextSession(session);
  if (next) {
    push.log("Communication via session %{public}016lX failed, trying next session %{public}016lX",
             keyOf(session), keyOf(next));
    connectToPushServerOn(task->originalRequest(), container, next);
    return;
  }
  push.log("Communication via session %016lX failed, failing communication", keyOf(session));
  if (auto handler = container->connectionHandler()) {
    handler(OVNURLBrokerPushEvent::Exhausted, record, std::nullopt, error);
  }
  sseState_ = 3;
}

// --- web sockets ---------------------------------------------------------------------------------

void OVNURLSessionHandler::connectToWebSocketServer(const pn::URLRequest& request,
                                                    const std::string& brokerID,
                                                    OVNURLBrokerWebSocketHandler handler) {
  auto self = shared_from_this();
  taskQueue_->async([self, request, brokerID, handler] {
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      OrvaneLogger::websocket().error("No route chain for (BrokerID: %{public}@)", brokerID);
      return;
    }
    it->second->setWebSocketHandler(handler);
    self->webSocketHandlers_.push_back(handler);
    self->connectToWebSocketServerOn(request, it->second, it->second->firstSession());
  });
}

void OVNURLSessionHandler::connectToWebSocketServerOn(
    const pn::URLRequest& request, const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session) {
  taskQueue_->assertCurrent();
  if (!session) {
    return;
  }
  OrvaneLogger::websocket().log("Attempting communication with session %016lX", keyOf(session));
  auto task = session->webSocketTaskWithRequest(request);
  container->addTask(task);
  task->resume();
}

void OVNURLSessionHandler::didOpenWebSocket(
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    container->setWebSocketTask(task);
    self->webSocketTasks_.push_back(task);
    auto record = std::make_shared<OVNURLResponse>();
    record->addResultWithProxy(container->proxyDetailsForSession(session), task->response(),
                               std::nullopt, std::nullopt);
    OrvaneLogger::websocket().log(
        "Websocket connection opened via session: %016lX for task: %{public}@", keyOf(session),
        describeTask(task));
    container->reportSuccessForSession(session);
    if (auto handler = container->webSocketHandler()) {
      handler(1, record, std::nullopt, std::nullopt, std::nullopt);
    }
    self->receiveMessageFromWebSocket(task);
    if (!self->pingTimer_) {
      auto queue = self->options_.pingTimerQueue ? self->options_.pingTimerQueue
                                                 : platform::dispatch::Queue::main();
      auto timer = platform::dispatch::Source::timer(queue);
      std::weak_ptr<OVNURLSessionHandler> weak = self;
      timer->setEventHandler([weak] {
        if (auto handler = weak.lock()) {
          handler->taskQueue_->async([handler] { handler->sendPing(); });
        }
      });
      auto interval =
          std::chrono::duration_cast<std::chrono::nanoseconds>(self->options_.pingInterval);
      timer->setTimer(
          platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, interval),
          interval);
      timer->resume();
      self->pingTimer_ = timer;
    }
  });
}

void OVNURLSessionHandler::receiveMessageFromWebSocket(
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  taskQueue_->assertCurrent();
  if (!containerOf(task.get())) {
    endReceiving(task);
    return;
  }
  receiving_.insert(task.get());
  std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
  task->receiveMessageWithCompletionHandler(
      [weak, task](std::optional<pn::URLSessionWebSocketMessage> message,
                   std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        self->taskQueue_->async([self, task, message, error] {
          if (error || !message) {
            // The socket has failed or closed: its close and completion events follow, and
            // asking it again would only fail again.
            OrvaneLogger::websocket().log("Stopped receiving on task: %{public}@ (%{public}@)",
                                          describeTask(task),
                                          error ? error->description() : std::string("(null)"));
            self->endReceiving(task);
            return;
          }
          auto container = self->containerOf(task.get());
          if (!container) {
            self->endReceiving(task);
            return;
          }
          if (auto handler = container->webSocketHandler()) {
            if (message->type == pn::URLSessionWebSocketMessage::Type::String) {
              handler(2, nullptr, message->string, std::nullopt, std::nullopt);
            } else {
              handler(2, nullptr, std::nullopt, message->data, std::nullopt);
            }
          }
          self->receiveMessageFromWebSocket(task);
        });
      });
}

void OVNURLSessionHandler::endReceiving(const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  taskQueue_->assertCurrent();
  receiving_.erase(task.get());
  if (closedWhileReceiving_.erase(task.get()) == 0) {
    return;
  }
  // The close came while messages it had received before might still be waiting: now that the
  // socket has handed over all of them, the closed event follows them.
  if (auto container = containerOf(task.get())) {
    if (auto handler = container->webSocketHandler()) {
      handler(3, nullptr, std::nullopt, std::nullopt, std::nullopt);
    }
  }
}

void OVNURLSessionHandler::sendPing() {
  taskQueue_->assertCurrent();
  // A tick queued here before the timer stopped (the last open socket ended meanwhile): the
  // keep-alive is over, and "no open socket" is not "no container".
  if (!pingTimer_) {
    return;
  }
  const auto& websocket = OrvaneLogger::websocket();
  bool anyContainer = false;
  for (const auto& task : webSocketTasks_) {
    auto container = containerOf(task.get());
    if (!container) {
      continue;
    }
    anyContainer = true;
    auto socket = container->webSocketTask();
    if (!socket) {
      continue;
    }
    std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
    std::weak_ptr<OVNURLSessionContainer> weakContainer = container;
    socket->sendPingWithPongReceiveHandler([weak, weakContainer, socket](std::optional<Error> e) {
      if (!e) {
        return;
      }
      auto self = weak.lock();
      if (!self) {
        return;
      }
      self->taskQueue_->async([self, weakContainer, socket, e] {
        auto container = weakContainer.lock();
        if (socket->state() == pn::URLSessionTask::State::Completed || !container ||
            container->webSocketTask() != socket) {
          // The socket has closed or ended: its close or completion event reports that, once.
          return;
        }
        OrvaneLogger::websocket().log(
            "Communication error with websocket server (task: %{public}@)", describeTask(socket));
        if (auto handler = container->webSocketHandler()) {
          handler(4, nullptr, std::nullopt, std::nullopt, e);
        }
        self->invalidateTimer();
      });
    });
  }
  if (!anyContainer) {
    websocket.log("No containers found. Close all terminal sessions and invalidate ping timer");
    auto handlers = webSocketHandlers_;
    webSocketTasks_.clear();
    webSocketHandlers_.clear();
    for (const auto& handler : handlers) {
      if (handler) {
        handler(3, nullptr, std::nullopt, std::nullopt, std::nullopt);
      }
    }
    invalidateTimer();
  }
}

void OVNURLSessionHandler::invalidateTimer() {
  taskQueue_->assertCurrent();
  if (!webSocketTasks_.empty() || !pingTimer_) {
    return;
  }
  pingTimer_->cancel();
  pingTimer_.reset();
}

void OVNURLSessionHandler::didCloseWebSocket(
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task) {
  auto self = shared_from_this();
  taskQueue_->async([self, session, task] {
    auto container = self->containerOf(task.get());
    if (!container) {
      return;
    }
    OrvaneLogger::websocket().log(
        "Websocket connection closed via session: %016lX for task: %{public}@", keyOf(session),
        describeTask(task));
    if (container->webSocketTask() == task) {
      container->setWebSocketTask(nullptr);
    }
    std::erase(self->webSocketTasks_, task);
    if (self->receiving_.count(task.get()) != 0) {
      // Messages the socket received before the close may not have been asked for yet: the
      // closed event waits until the receiving ends, after them.
      self->closedWhileReceiving_.insert(task.get());
    } else if (auto handler = container->webSocketHandler()) {
      handler(3, nullptr, std::nullopt, std::nullopt, std::nullopt);
    }
    // The keep-alive runs only while a socket is open.
    self->invalidateTimer();
  });
}

void OVNURLSessionHandler::webSocketTaskCompleted(
    const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<pn::URLSessionWebSocketTask>& task, const std::optional<Error>& error) {
  taskQueue_->assertCurrent();
  const auto& websocket = OrvaneLogger::websocket();
  // The socket is gone: nothing pings it any more.
  if (container->webSocketTask() == task) {
    container->setWebSocketTask(nullptr);
  }
  std::erase(webSocketTasks_, task);
  invalidateTimer();
  Dictionary details = container->proxyDetailsForSession(session);
  auto record = std::make_shared<OVNURLResponse>();
  record->addResultWithProxy(details, task->response(), std::nullopt, error);
  reportRelayFailure(details);
  auto next = container->nextSession(session);
  if (next) {
    websocket.log(
        "Communication via session %016lX failed for task: %{public}@, trying next "
        "session %016lX",
        keyOf(session), describeTask(task), keyOf(next));
    connectToWebSocketServerOn(task->originalRequest(), container, next);
    return;
  }
  websocket.log(
      "Communication via all sessions %016lX failed for task: %{public}@, failing communication",
      keyOf(session), describeTask(task));
  if (auto handler = container->webSocketHandler()) {
    handler(4, record, std::nullopt, std::nullopt, error);
  }
}

void OVNURLSessionHandler::send(const std::string& message, const std::string& brokerID,
                                OVNURLBrokerSendCompletion completion) {
  auto self = shared_from_this();
  taskQueue_->async([self, message, brokerID, completion] {
    auto it = self->containers_.find(brokerID);
    auto socket = it == self->containers_.end() ? nullptr : it->second->webSocketTask();
    if (!socket) {
      OrvaneLogger::websocket().error("No open web socket for (BrokerID: %{public}@)", brokerID);
      if (completion) {
        completion(Error(kOVNURLSessionHandlerErrorDomain, kOVNURLSessionHandlerErrorNoWebSocket,
                         {{platform::foundation::NSLocalizedDescriptionKey,
                           std::string("The URL broker has no open web socket")}}));
      }
      return;
    }
    socket->sendMessage(pn::URLSessionWebSocketMessage::withString(message),
                        [completion](std::optional<Error> error) {
                          if (completion) {
                            completion(error);
                          }
                        });
  });
}
