#pragma once

// The one object per process that does the network work of every URL broker: a route container
// per broker (one URL session per route, in the order the broker's configuration type gives),
// requests started on the first route and moved to the next on a transport error, every attempt
// in one response record, relay failures announced, challenges answered (proxy credentials from
// the route's own configuration, everything else by the broker's authentication handler), and
// every chain rebuilt when the route settings or the system's proxy settings change.
//
// The route settings (custom proxy, message relays) come from the configuration daemon
// ("com.orvane.configxpc"), or from the dictionary the bootstrap code hands over. Calls return at
// once; the work runs on "com.orvane.ovnurlsession.handler.taskqueue".

#include "network/OVNURLBrokerConfiguration.h"
#include "network/OVNURLBrokerTypes.h"
#include "network/OVNURLResponse.h"
#include "network/OVNURLSessionContainer.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionWebSocketTask.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class OVNDistributedNotification;
namespace platform::log {
class Log;
}
class OVNXPCClientHelper;

inline constexpr const char* kOVNURLSessionHandlerErrorDomain = "com.orvane.ovnurlsession.handler";
// A request of a broker that has no route chain (never started, or stopped).
inline constexpr std::int64_t kOVNURLSessionHandlerErrorNoRouteChain = 2;
// The push channel failed because the route chain was rebuilt.
inline constexpr std::int64_t kOVNURLSessionHandlerErrorConfigurationChange = 1;
// send: on a broker without an open web socket.
inline constexpr std::int64_t kOVNURLSessionHandlerErrorNoWebSocket = 3;
inline constexpr const char* kOVNMessageRelayFailureNotification =
    "com.orvane.foundation.urlbroker.notification.messageRelayFailure";

class OVNURLSessionHandler : public std::enable_shared_from_this<OVNURLSessionHandler> {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  using Notifier =
      std::function<void(const std::string& name, const platform::foundation::Value& payload)>;

  struct Options {
    // How long creation waits for the first connection to the configuration daemon (seconds).
    double creationWait = 0.5;
    // The bound of each wait for a settings reply of the configuration daemon.
    std::chrono::milliseconds settingsWait{10000};
    // Register the queue with the queue watchdog.
    bool monitorQueue = true;
    // Connect to the configuration daemon and follow its change notifications.
    bool followConfigurationDaemon = true;
    // Follow the system's proxy settings (OVNNetworkSettings).
    bool followSystemProxySettings = true;
    // How a relay failure is announced; the product's distributed notification when empty.
    Notifier notify;
    // The web-socket keep-alive: its interval, and the queue its timer fires on (the main queue
    // when null; the tick then hops to the handler's queue).
    std::chrono::milliseconds pingInterval{90000};
    std::shared_ptr<platform::dispatch::Queue> pingTimerQueue;
  };

  // The process-wide handler, made on first use.
  static std::shared_ptr<OVNURLSessionHandler> shared();
  static std::shared_ptr<OVNURLSessionHandler> create(Options options);
  ~OVNURLSessionHandler();

  void registerBroker(const std::string& brokerID,
                      std::shared_ptr<OVNURLBrokerConfiguration> configuration);
  void registerAuthenticationHandlerForBroker(const std::string& brokerID,
                                              OVNURLBrokerAuthenticationHandler handler);
  void unregisterBroker(const std::string& brokerID);

  void dataWithRequest(const platform::net::URLRequest& request, const std::string& brokerID,
                       OVNURLBrokerDataReply reply);
  void uploadWithRequest(const platform::net::URLRequest& request, const std::string& brokerID,
                         platform::foundation::Data body, OVNURLBrokerDataReply reply);
  void downloadWithRequest(const platform::net::URLRequest& request, const std::string& brokerID,
                           OVNURLBrokerDownloadReply reply);

  // Push and web-socket channels over the broker's route chain. Handlers run on the handler's
  // queue; a broker without a chain gets nothing.
  void connectToPushServer(const platform::net::URLRequest& request, const std::string& brokerID,
                           OVNURLBrokerPushHandler handler);
  void connectToWebSocketServer(const platform::net::URLRequest& request,
                                const std::string& brokerID, OVNURLBrokerWebSocketHandler handler);
  // A text message on the broker's open web socket; without one the completion gets an error
  // (kOVNURLSessionHandlerErrorNoWebSocket).
  void send(const std::string& message, const std::string& brokerID,
            OVNURLBrokerSendCompletion completion);
  // Push state, one for the whole handler: 0 none yet, 1 connecting, 2 established, 3 ended.
  std::uint64_t sseState();
  // Whether the web-socket keep-alive timer runs.
  bool pingTimerRunning();

  // Route settings from the caller: "ProxyConfiguration" and "OVNYotMessageRelaysToUse".
  void configFromBootstrapper(const Dictionary& configuration);

  void refreshContainers();
  // The payload of a change notification, or nil (fetch everything).
  void configSettingsChanged(const std::optional<platform::foundation::Value>& payload);

  struct InternalConfiguration {
    std::shared_ptr<OVNURLBrokerConfiguration> customProxy;                 // type 2, or null
    std::vector<std::shared_ptr<OVNURLBrokerConfiguration>> messageRelays;  // type 4
  };
  InternalConfiguration internalConfiguration() const;
  std::shared_ptr<OVNURLSessionContainer> containerForConfig(
      const std::shared_ptr<OVNURLBrokerConfiguration>& configuration);
  std::shared_ptr<platform::net::URLSession> URLSessionWithConfiguration(
      const std::shared_ptr<OVNURLBrokerConfiguration>& configuration);
  bool supportCustomProxy() const { return true; }
  void reportCustomProxyFailureNotificationForHostname(const std::optional<std::string>& host,
                                                       std::uint64_t configType);

  // The broker's current chain (null when none); waits for the queue.
  std::shared_ptr<OVNURLSessionContainer> containerForBroker(const std::string& brokerID);
  std::optional<Dictionary> customProxyConfig() const;
  std::optional<platform::foundation::Value::Array> messageRelayConfigs() const;
  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }

  // Session events (from the sessions' forwarding delegates).
  void didReceiveChallenge(const std::shared_ptr<platform::net::URLSession>& session,
                           const std::shared_ptr<platform::net::URLSessionTask>& task,
                           const platform::net::URLAuthenticationChallenge& challenge,
                           platform::net::URLSessionDelegate::ChallengeCompletion completion);
  void didReceiveResponse(
      const std::shared_ptr<platform::net::URLSession>& session,
      const std::shared_ptr<platform::net::URLSessionTask>& task,
      const platform::net::HTTPURLResponse& response,
      std::function<void(platform::net::URLSessionResponseDisposition)> completion);
  void didReceiveData(const std::shared_ptr<platform::net::URLSession>& session,
                      const std::shared_ptr<platform::net::URLSessionTask>& task,
                      const platform::foundation::Data& data);
  void didCompleteWithError(const std::shared_ptr<platform::net::URLSession>& session,
                            const std::shared_ptr<platform::net::URLSessionTask>& task,
                            const std::optional<platform::foundation::Error>& error);
  void didOpenWebSocket(const std::shared_ptr<platform::net::URLSession>& session,
                        const std::shared_ptr<platform::net::URLSessionWebSocketTask>& task);
  void didCloseWebSocket(const std::shared_ptr<platform::net::URLSession>& session,
                         const std::shared_ptr<platform::net::URLSessionWebSocketTask>& task);

  struct Key {};
  OVNURLSessionHandler(Key, Options options);

 private:
  void start();
  void registerBrokerOnQueue(const std::string& brokerID,
                             std::shared_ptr<OVNURLBrokerConfiguration> configuration);
  std::shared_ptr<OVNURLSessionContainer> containerOf(const platform::net::URLSessionTask* task);
  void fetchSetting(std::uint64_t serviceType, const std::string& key, bool relays);
  void replyWithoutChain(const std::string& brokerID,
                         const std::function<void(std::shared_ptr<OVNURLResponse>)>& reply);

  enum class Kind { Data, Upload, Download };
  struct Request {
    Kind kind;
    platform::net::URLRequest request;
    platform::foundation::Data body;
    std::shared_ptr<OVNURLResponse> record;
    OVNURLBrokerDataReply dataReply;
    OVNURLBrokerDownloadReply downloadReply;
  };
  void attempt(std::shared_ptr<Request> request, std::shared_ptr<OVNURLSessionContainer> container,
               std::shared_ptr<platform::net::URLSession> session);
  void attemptEnded(std::shared_ptr<Request> request,
                    std::shared_ptr<OVNURLSessionContainer> container,
                    std::shared_ptr<platform::net::URLSession> session,
                    std::optional<platform::foundation::Data> data, std::optional<std::string> file,
                    std::optional<platform::net::HTTPURLResponse> response,
                    std::optional<platform::foundation::Error> error);

  // Push and web sockets (on taskQueue_).
  // Their common start: `open` runs on taskQueue_ with the route chain of `brokerID` (an error
  // to `log` when the broker has none).
  void withRouteChain(
      const std::string& brokerID, const platform::log::Log& log,
      std::function<void(OVNURLSessionHandler&, const std::shared_ptr<OVNURLSessionContainer>&)>
          open);
  // An attempt on `session` of the chain (nullptr without a session): the task `make` gives,
  // held by the chain and not yet resumed.
  std::shared_ptr<platform::net::URLSessionTask> newStreamTask(
      const std::shared_ptr<OVNURLSessionContainer>& container,
      const std::shared_ptr<platform::net::URLSession>& session, const platform::log::Log& log,
      const std::function<std::shared_ptr<platform::net::URLSessionTask>()>& make);
  void connectToPushServerOn(const platform::net::URLRequest& request,
                             const std::shared_ptr<OVNURLSessionContainer>& container,
                             const std::shared_ptr<platform::net::URLSession>& session);
  void connectToWebSocketServerOn(const platform::net::URLRequest& request,
                                  const std::shared_ptr<OVNURLSessionContainer>& container,
                                  const std::shared_ptr<platform::net::URLSession>& session);
  void pushTaskCompleted(const std::shared_ptr<OVNURLSessionContainer>& container,
                         const std::shared_ptr<platform::net::URLSession>& session,
                         const std::shared_ptr<platform::net::URLSessionTask>& task,
                         const std::optional<platform::foundation::Error>& error);
  void webSocketTaskCompleted(const std::shared_ptr<OVNURLSessionContainer>& container,
                              const std::shared_ptr<platform::net::URLSession>& session,
                              const std::shared_ptr<platform::net::URLSessionWebSocketTask>& task,
                              const std::optional<platform::foundation::Error>& error);
  void receiveMessageFromWebSocket(
      const std::shared_ptr<platform::net::URLSessionWebSocketTask>& task);
  void endReceiving(const std::shared_ptr<platform::net::URLSessionWebSocketTask>& task);
  void sendPing();
  void invalidateTimer();
  void reportRelayFailure(const Dictionary& details);

  const Options options_;
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  // Push and web-socket state, on taskQueue_ only.
  std::uint64_t sseState_ = 0;
  std::shared_ptr<platform::dispatch::Source> pingTimer_;
  std::vector<std::shared_ptr<platform::net::URLSessionWebSocketTask>> webSocketTasks_;
  std::vector<OVNURLBrokerWebSocketHandler> webSocketHandlers_;
  // Sockets whose receiving runs, and those of them whose close waits for it to end.
  std::set<const platform::net::URLSessionTask*> receiving_;
  std::set<const platform::net::URLSessionTask*> closedWhileReceiving_;
  // On taskQueue_ only.
  std::map<std::string, std::shared_ptr<OVNURLSessionContainer>> containers_;
  std::vector<std::weak_ptr<OVNURLSessionContainer>> existingContainers_;
  // Route settings, under settingsMutex_ (written from reply threads and the bootstrap caller).
  mutable std::mutex settingsMutex_;
  std::optional<Dictionary> customProxyConfig_;
  std::optional<platform::foundation::Value::Array> messageRelayConfigs_;

  std::shared_ptr<OVNXPCClientHelper> clientHelper_;
  std::shared_ptr<OVNDistributedNotification> distributedNotification_;
};
