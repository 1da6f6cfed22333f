// The session handler: creation, the brokers' chains, requests with their fall-through, and
// challenges. The route settings, the push channel and the web sockets are in
// OVNURLSessionHandlerSettings.cpp, OVNURLSessionHandlerPush.cpp and
// OVNURLSessionHandlerWebSocket.cpp.

#include "network/OVNURLSessionHandler.h"

#include "foundation/NSError+Orvane.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/OVNDistributedNotification.h"
#include "ipc/OVNXPCClientHelper.h"
#include "network/OVNNetworkSettings.h"
#include "network/OVNURLSessionHandlerInternal.h"
#include "platform/xpc/XPCInterface.h"

#include <condition_variable>

namespace {

using platform::foundation::Data;
using platform::foundation::Error;
using platform::foundation::Value;
using platform::net::URLSession;
namespace pn = platform::net;
using OVNURLSessionHandlerDetail::configInterface;
using OVNURLSessionHandlerDetail::keyOf;
using OVNURLSessionHandlerDetail::stringOf;

// Each session's delegate: forwards to the handler without keeping it alive.
class ForwardingDelegate : public pn::URLSessionDelegate {
 public:
  // Holds the handler weakly because NSURLSession-style sessions retain their delegate until they
  // are invalidated; a strong pointer here would let any live session keep the handler from being
  // destroyed.
  explicit ForwardingDelegate(std::weak_ptr<OVNURLSessionHandler> handler)
      : handler_(std::move(handler)) {}
  void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                           const std::shared_ptr<pn::URLSessionTask>& task,
                           const pn::URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    // The locked pointer keeps the handler alive until the forwarded call returns, even if the
    // last outside reference goes away meanwhile.
    if (auto handler = handler_.lock()) {
      handler->didReceiveChallenge(session, task, challenge, std::move(completion));
    } else {
      // A challenge has to be answered exactly once or its task stays suspended, so a vanished
      // handler still leads to a cancel.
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
      // As with challenges, the task waits for this answer; cancelling ends a stream whose handler
      // is gone.
      completion(pn::URLSessionResponseDisposition::Cancel);
    }
  }
  void didReceiveData(const std::shared_ptr<URLSession>& session,
                      const std::shared_ptr<pn::URLSessionTask>& task, const Data& data) override {
    // Data, completion and web socket events carry no completion to answer, so they are simply
    // dropped once the handler is gone.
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

// Builds a route of the given type that inherits the broker's discard and smart reset flags.
// Without the copy, the system proxy and direct routes at the end of a chain would not carry the
// flags the broker asked for. A null `flagsFrom` leaves the defaults of initWithType.
std::shared_ptr<OVNURLBrokerConfiguration> routeOf(
    std::uint64_t type, const std::shared_ptr<OVNURLBrokerConfiguration>& flagsFrom) {
  auto c = OVNURLBrokerConfiguration::initWithType(type);
  if (flagsFrom) {
    c->setDiscardIfInvalid(flagsFrom->discardIfInvalid());
    c->setEnableSmartReset(flagsFrom->enableSmartReset());
  }
  return c;
}

}  // namespace

// --- creation ------------------------------------------------------------------------------------

std::shared_ptr<OVNURLSessionHandler> OVNURLSessionHandler::shared() {
  // The pointer is allocated once and never freed, so the handler's destructor does not run during
  // static destruction, when queue blocks and callbacks may still be using it.
  static const auto& handler = *new std::shared_ptr<OVNURLSessionHandler>(create(Options{}));
  return handler;
}

// Creation takes two steps because start() and the session delegates need weak_from_this(), which
// yields an empty pointer until make_shared has finished constructing the object.
std::shared_ptr<OVNURLSessionHandler> OVNURLSessionHandler::create(Options options) {
  auto handler = std::make_shared<OVNURLSessionHandler>(Key{}, std::move(options));
  handler->start();
  return handler;
}

OVNURLSessionHandler::OVNURLSessionHandler(Key, Options options)
    : options_(std::move(options)),
      taskQueue_(platform::dispatch::Queue::serial("com.orvane.ovnurlsession.handler.taskqueue")) {}

// Connects the sources of configuration changes. The daemon comes first and may block the caller
// for up to creationWait; the change subscriptions follow. The callbacks take the weak pointer,
// since the handler itself owns the helper and the notification object and a strong capture would
// form a cycle.
void OVNURLSessionHandler::start() {
  std::weak_ptr<OVNURLSessionHandler> weak = weak_from_this();
  if (options_.followConfigurationDaemon) {
    clientHelper_ = std::make_shared<OVNXPCClientHelper>();
    // Lives on the heap and is shared with the connection callback, because that callback can run
    // after a timed-out wait, when this function's stack frame no longer exists.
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
            // The settings change is handed over before `connected` is set, so a creator that is
            // woken by the flag knows this call has already returned. The mutex is not yet held
            // here, so the call cannot block on the waiting thread.
            if (auto self = weak.lock()) {
              self->configSettingsChanged(std::nullopt);
            }
            std::lock_guard<std::mutex> lock(first->mutex);
            first->connected = true;
            first->arrived.notify_all();
          } else {
            // Losing the connection is only logged; the routes in use stay as they are.
            OrvaneLogger::xpc().error("Connection lost to xpc service '%{public}@'",
                                      std::string(kOVNConfigXPCServiceName));
          }
        });
    std::unique_lock<std::mutex> lock(first->mutex);
    // The predicate covers both a spurious wake-up and a connection made before the wait began.
    // The result is ignored: with a creationWait of 2 seconds, a connection after 0.3 seconds ends
    // the wait at about 0.3, and a daemon that does not answer lets creation go on after 2.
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
    // This registration is not undone in the destructor; after the handler is gone the lock fails
    // and the block does nothing.
    OVNNetworkSettings::monitorProxyChangeWithNotificationBlock([weak] {
      if (auto self = weak.lock()) {
        self->refreshContainers();
      }
    });
  }
}

// Queued blocks and running requests capture the handler strongly, so this runs only after they
// have let go. The last reference may be released by a block on taskQueue_, which means the
// destructor can run on that queue and must not call sync on it.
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
  // Returns before the chain exists. Calls made afterwards from the same thread, such as
  // dataWithRequest, still find it, because their blocks line up behind this one on the serial
  // queue.
  taskQueue_->async(
      [self, brokerID, configuration] { self->registerBrokerOnQueue(brokerID, configuration); });
}

// Must run on taskQueue_, which guards containers_ and existingContainers_. Builds a new chain and
// puts it in place of any earlier one for the same broker; refreshContainers uses it directly, as
// it is already on the queue.
void OVNURLSessionHandler::registerBrokerOnQueue(
    const std::string& brokerID, std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  OrvaneLogger::session_dup().log(
      "Executing registerBroker() code on handler taskQueue for (BrokerID: %{public}@)", brokerID);
  // These branches only log. With both flags set, only the discard message appears, although both
  // flags remain in the configuration.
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
  // Chains that have been destroyed leave expired entries behind; pruning at each registration
  // keeps the list from growing with every refresh.
  std::erase_if(existingContainers_, [](const auto& w) { return w.expired(); });
  // The list is weak so that it does not prolong a chain's life, yet it still reaches replaced
  // chains whose requests are running. containerOf depends on that.
  existingContainers_.push_back(container);
  auto old = containers_.find(brokerID);
  // The authentication handler survives a new registration, so a refresh does not force the client
  // to set it again. The push and web socket handlers are not carried over: those channels belong
  // to the old chain and have to be reopened.
  if (old != containers_.end()) {
    container->setAuthHandler(old->second->authHandler());
  }
  // Drops the map's reference to the old chain. Requests under way hold their own reference and
  // finish on the old routes; once the last one is gone, the old container's destructor closes its
  // web socket and push streams.
  containers_[brokerID] = container;
}

void OVNURLSessionHandler::registerAuthenticationHandlerForBroker(
    const std::string& brokerID, OVNURLBrokerAuthenticationHandler handler) {
  auto self = shared_from_this();
  // A broker ID without a chain is ignored silently, so registerBroker has to be called before
  // this.
  taskQueue_->async([self, brokerID, handler] {
    auto it = self->containers_.find(brokerID);
    if (it != self->containers_.end()) {
      it->second->setAuthHandler(handler);
    }
  });
}

void OVNURLSessionHandler::unregisterBroker(const std::string& brokerID) {
  auto self = shared_from_this();
  // Running requests keep the chain alive through their completion blocks and still get their
  // replies. Requests queued after this are answered by replyWithoutChain.
  taskQueue_->async([self, brokerID] { self->containers_.erase(brokerID); });
}

std::shared_ptr<OVNURLSessionContainer> OVNURLSessionHandler::containerForBroker(
    const std::string& brokerID) {
  // Waits for all blocks queued earlier, so a registration made just before is visible. Calling
  // this from taskQueue_ would deadlock, and that includes the push and authentication handlers,
  // which run on that queue.
  return taskQueue_->sync([&]() -> std::shared_ptr<OVNURLSessionContainer> {
    auto it = containers_.find(brokerID);
    return it == containers_.end() ? nullptr : it->second;
  });
}

// --- chains --------------------------------------------------------------------------------------

std::shared_ptr<URLSession> OVNURLSessionHandler::URLSessionWithConfiguration(
    const std::shared_ptr<OVNURLBrokerConfiguration>& configuration) {
  // An ephemeral configuration keeps cookies, credentials and caches off the disk; the two cache
  // settings below also stop replies from being served from a local cache.
  auto c = pn::URLSessionConfiguration::ephemeralSessionConfiguration();
  c.TLSMinimumSupportedProtocol = pn::TLSProtocol::TLS1_2;
  c.requestCachePolicy = pn::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  c.URLCache = false;
  // The proxy choice is fixed when a session is created, which is why each route needs a session
  // of its own. By NSURLSession convention, an absent dictionary means the system's proxy
  // settings.
  c.connectionProxyDictionary = configuration ? configuration->proxyConfiguration() : std::nullopt;
  return URLSession::sessionWithConfiguration(
      c, std::make_shared<ForwardingDelegate>(weak_from_this()));
}

// Turns a broker's route type into an ordered chain, most specific route first. Type 1 with two
// relays and a custom proxy gives five sessions: relay, relay, custom proxy, system proxy, direct.
// Type 2 gives custom proxy, system proxy, direct, or just the last two when custom proxies are
// not supported. Type 3 gives direct alone.
std::shared_ptr<OVNURLSessionContainer> OVNURLSessionHandler::containerForConfig(
    const std::shared_ptr<OVNURLBrokerConfiguration>& configuration) {
  const auto& dup = OrvaneLogger::session_dup();
  auto container = std::make_shared<OVNURLSessionContainer>(configuration);
  // A broker without a configuration counts as type 0 and gets the system proxy route followed by
  // the direct one.
  std::uint64_t type = configuration ? configuration->proxyConfigType() : 0;
  auto add = [&](const std::shared_ptr<OVNURLBrokerConfiguration>& route) {
    auto session = URLSessionWithConfiguration(route);
    container->addSession(session, route);
    return session;
  };
  // True for types 0, 1, 2 and 4. Type 3 asks for no proxy, and a value above 4 is treated the
  // same way, leaving only the direct route.
  bool proxiesToo = type != 3 && type <= 4;
  if (type == 1 && supportCustomProxy()) {
    InternalConfiguration internal = internalConfiguration();
    // Each relay gets its own session in list order, so a failing relay falls through to the next
    // relay before the custom proxy is tried.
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
  // Added without any condition, so a newly built chain has at least one session and firstSession
  // has something to return.
  dup.log("Added no proxy config session %016lX to container",
          keyOf(add(routeOf(3, configuration))));
  return container;
}

// Rebuilds every broker's chain after a change of route settings. It is queued behind work already
// waiting, and requests queued after it use the new chains.
void OVNURLSessionHandler::refreshContainers() {
  auto self = shared_from_this();
  taskQueue_->async([self] {
    OrvaneLogger::proxy().log("Refresh all sessions in containers (Found containers: %lu).",
                              static_cast<unsigned long>(self->containers_.size()));
    // Iterates over a copy because registerBrokerOnQueue replaces map entries during the loop. The
    // copy also keeps each old container alive while its handler and initial configuration are
    // read.
    auto current = self->containers_;
    for (const auto& [brokerID, container] : current) {
      OrvaneLogger::proxy().log("Refreshing container. (Broker ID: %{public}@)", brokerID);
      if (auto push = container->connectionHandler()) {
        OrvaneLogger::push().log("Notify client to re-attempt push connection");
        // The client is called on taskQueue_, before its chain is replaced. Whatever it queues on
        // the handler from here runs after the whole loop, and therefore on the new chain.
        push(OVNURLBrokerPushEvent::ConfigurationChanged, nullptr, std::nullopt,
             Error(kOVNURLSessionHandlerErrorDomain, kOVNURLSessionHandlerErrorConfigurationChange,
                   {{platform::foundation::NSLocalizedDescriptionKey,
                     std::string("Communication with push server has failed due to "
                                 "configuration change")}}));
        self->sseState_ = 3;
      }
      // Uses the configuration the broker first registered with; containerForConfig reads the
      // current relays and custom proxy again, which is how changed settings take effect.
      self->registerBrokerOnQueue(brokerID, container->initialConfiguration());
    }
  });
}

void OVNURLSessionHandler::reportCustomProxyFailureNotificationForHostname(
    const std::optional<std::string>& host, std::uint64_t configType) {
  // Only message relays (type 4) with a known host are announced; failures of custom proxies, the
  // system proxy or direct routes pass through here without effect.
  if (configType != 4 || !host) {
    return;
  }
  OrvaneLogger::session().log("Report message relay failure for host: %{public}@", *host);
  // A notify function given in the options takes the place of the distributed notification; it is
  // not called in addition to it.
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
  // Route type 3 is the one containerForConfig uses for direct connections, so this record has the
  // same shape as that of a failed direct attempt.
  details.set("brokerConfigType", static_cast<std::uint64_t>(3));
  record->addResultWithProxy(
      details, std::nullopt, std::nullopt,
      Error(kOVNURLSessionHandlerErrorDomain, kOVNURLSessionHandlerErrorNoRouteChain,
            {{platform::foundation::NSLocalizedDescriptionKey,
              std::string("The URL broker has no route chain (not started, or stopped)")}}));
  // Replies before returning, on the caller's queue. Callers rely on this when they pass a lambda
  // that captures their locals by reference.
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
    // The chain is looked up when the block runs, not when the method is called, so a registration
    // or refresh queued earlier is taken into account.
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      self->replyWithoutChain(brokerID, [&](auto record) { reply(record, std::nullopt); });
      return;
    }
    // One Request is shared by all attempts. Its record gathers a result per attempt: a relay and
    // a system proxy that fail before a direct success give three results and a single reply.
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
    // The body stays in the Request because each further attempt has to send it again from the
    // start.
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
      // A download reply takes only the record, since the file path is stored in it, so it can be
      // passed on without a wrapper.
      self->replyWithoutChain(brokerID, reply);
      return;
    }
    auto r = std::make_shared<Request>(
        Request{Kind::Download, request, {}, std::make_shared<OVNURLResponse>(), nullptr, reply});
    self->attempt(r, it->second, it->second->firstSession());
  });
}

// Starts one try of the request on one session. The first try comes from taskQueue_, later ones
// from the completion of the failed try, so this must not rely on being on the handler's queue.
void OVNURLSessionHandler::attempt(std::shared_ptr<Request> r,
                                   std::shared_ptr<OVNURLSessionContainer> container,
                                   std::shared_ptr<URLSession> session) {
  auto self = shared_from_this();
  std::shared_ptr<pn::URLSessionTask> task;
  if (r->kind == Kind::Download) {
    // The completion holds the handler, the request, the container and the session, so a refresh
    // or unregistering during the transfer cannot destroy the chain that a fall-through still
    // needs.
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
  // addTask is asynchronous but is queued on the container's serial queue before the task is
  // resumed. A challenge can only come after resume, so the hasTask lookup it causes runs later
  // and finds the task.
  container->addTask(task);
  if (r->kind == Kind::Data) {
    OrvaneLogger::session().log("Resuming task: attempting communication with session %016lX",
                                keyOf(session));
  } else {
    OrvaneLogger::session().log("Attempting communication with session %016lX", keyOf(session));
  }
  task->resume();
}

// Records the result of one try, then either replies or moves to the next session. The client is
// answered once per request: on the first success, or when the chain has run out.
void OVNURLSessionHandler::attemptEnded(std::shared_ptr<Request> r,
                                        std::shared_ptr<OVNURLSessionContainer> container,
                                        std::shared_ptr<URLSession> session,
                                        std::optional<Data> data, std::optional<std::string> file,
                                        std::optional<pn::HTTPURLResponse> response,
                                        std::optional<Error> error) {
  // Read before nextSession, which may drop the failed session from the chain.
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
  // Only a transport error counts as failure. An HTTP status such as 500 arrives as a response
  // without an error, so it ends the request here and no other route is tried.
  if (!error) {
    OrvaneLogger::session().log("Communication via session %016lX successful", keyOf(session));
    // The reply runs synchronously, so the success is reported to the chain only after the
    // client's block has returned.
    reply();
    container->reportSuccessForSession(session);
    return;
  }
  // Done for each failed try, so a relay failure is announced even when a later route then
  // succeeds.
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
    // The data passed on is that of the last try; the earlier failures can be found in the record.
    reply();
  }
  // Logged for failures that fall through as well. The next try has already been started by then,
  // so its log lines may appear before this one.
  std::string chain = error->description() + " " + NSError::getNSUnderlyingErrorKeys(*error);
  OrvaneLogger::session().error("%{public}@", chain);
}

void OVNURLSessionHandler::reportRelayFailure(const Dictionary& details) {
  std::optional<std::string> host;
  // Only proxies and relays have these details. For other routes the host stays empty and nothing
  // is announced.
  if (const Value* custom = details.find("customProxyDetails"); custom && custom->asDictionary()) {
    host = stringOf(*custom->asDictionary(), "proxyHost");
  }
  const Value* type = details.find("brokerConfigType");
  // A missing type becomes 0, which the called method ignores. Type 4 with a host leads to a
  // notification, type 2 with a host does not.
  reportCustomProxyFailureNotificationForHostname(host, type ? type->integerValue() : 0);
}

// --- challenges ----------------------------------------------------------------------------------

std::shared_ptr<OVNURLSessionContainer> OVNURLSessionHandler::containerOf(
    const pn::URLSessionTask* task) {
  // Searches all living chains instead of containers_, because a task may belong to a chain that
  // was replaced or unregistered while it ran. Call it on taskQueue_, where the list is changed;
  // each hasTask blocks briefly on that container's own queue.
  for (const auto& weak : existingContainers_) {
    if (auto container = weak.lock(); container && container->hasTask(task)) {
      return container;
    }
  }
  return nullptr;
}

void OVNURLSessionHandler::withRouteChain(
    const std::string& brokerID, const platform::log::Log& log,
    std::function<void(OVNURLSessionHandler&, const std::shared_ptr<OVNURLSessionContainer>&)>
        open) {
  auto self = shared_from_this();
  // The log is captured by reference and used when the block runs, so it has to outlive this call.
  // Without a chain, `open` is not called and the caller learns of it only through the log.
  taskQueue_->async([self, brokerID, &log, open = std::move(open)] {
    auto it = self->containers_.find(brokerID);
    if (it == self->containers_.end()) {
      log.error("No route chain for (BrokerID: %{public}@)", brokerID);
      return;
    }
    open(*self, it->second);
  });
}

std::shared_ptr<pn::URLSessionTask> OVNURLSessionHandler::newStreamTask(
    const std::shared_ptr<OVNURLSessionContainer>& container,
    const std::shared_ptr<URLSession>& session, const platform::log::Log& log,
    const std::function<std::shared_ptr<pn::URLSessionTask>()>& make) {
  // Keeps the start of streams in order with registrations and refreshes, which run on the same
  // queue.
  taskQueue_->assertCurrent();
  // A null session means the chain has no route left; the caller has to check for a null task.
  if (!session) {
    return nullptr;
  }
  log.log("Attempting communication with session %016lX", keyOf(session));
  auto task = make();
  // The task is registered but not resumed. The caller resumes it, after storing whatever state
  // its callbacks will need.
  container->addTask(task);
  return task;
}

void OVNURLSessionHandler::didReceiveChallenge(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<pn::URLSessionTask>& task,
    const pn::URLAuthenticationChallenge& challenge,
    pn::URLSessionDelegate::ChallengeCompletion completion) {
  auto self = shared_from_this();
  // Moves to taskQueue_ because containerOf reads existingContainers_. The session's callback
  // returns at once, and the task waits until the completion is called from here.
  taskQueue_->async([self, session, task, challenge, completion] {
    using D = pn::URLSessionAuthChallengeDisposition;
    const auto& auth = OrvaneLogger::auth();
    auto container = self->containerOf(task.get());
    auto handler = container ? container->authHandler() : nullptr;
    // Without an owner or a handler nobody can decide, so the challenge is cancelled, which makes
    // the task fail.
    if (!container || !handler) {
      auth.error("Challenge failed: could not obtain container for the task.");
      completion(D::CancelAuthenticationChallenge, std::nullopt);
      return;
    }
    const auto& space = challenge.protectionSpace;
    // Basic and Digest challenges from a proxy are answered from the route's own configuration.
    // Others, such as server trust or a web server's login, go to the broker's handler further
    // down.
    if (space.isProxy && (space.authenticationMethod == pn::NSURLAuthenticationMethodHTTPBasic ||
                          space.authenticationMethod == pn::NSURLAuthenticationMethodHTTPDigest)) {
      // The configured credentials do not change between tries, so they are offered once: at count
      // 0 they are sent, at count 1 they have been refused and the challenge is cancelled. The
      // task then fails and the request can fall through to the next route.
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
      // Only a custom proxy (2) or a message relay (4) takes its credentials from the
      // configuration, and only if a user name is set.
      if (configuration && (type == 2 || type == 4) && configuration->proxyUsername()) {
        auth.log("Set credentials for configured session: %{public}@:<password>",
                 *configuration->proxyUsername());
        // Persistence None keeps the credential out of any store. A missing password is sent as an
        // empty one.
        completion(D::UseCredential,
                   pn::URLCredential::withUser(*configuration->proxyUsername(),
                                               configuration->proxyPassword().value_or(""),
                                               pn::URLCredentialPersistence::None));
        return;
      }
      // Adds a reason to the log when the route is not a configured proxy. A configured proxy that
      // lacks a user name gets only the second message; both cases are cancelled.
      if (!configuration || (type != 2 && type != 4)) {
        auth.error("Challenge failed: Proxy is not configured proxy");
      }
      auth.error("Proxy auth handler rejected.");
      completion(D::CancelAuthenticationChallenge, std::nullopt);
      return;
    }
    // The handler runs on taskQueue_, so all brokers' queued work waits until it answers.
    OVNAuthenticationAnswer answer = handler(challenge, task->originalRequest());
    switch (answer.kind) {
      case OVNAuthenticationAnswer::Kind::UseCredential:
        completion(D::UseCredential, answer.credential);
        return;
      // By NSURLSession convention, UseCredential with no credential continues the request without
      // one, unlike a cancel, which ends it.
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
