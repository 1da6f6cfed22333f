#pragma once

// The route chain of one URL broker: its URL sessions in order of preference (message relays,
// custom proxy, system proxy settings, direct), which session a failed request tries next,
// whether a failed route is dropped for good (discard) and when sessions are reset so that later
// requests open fresh connections (smart reset). It describes each session's route for the
// response record and knows the tasks started on its sessions.
//
// Every operation but addTask runs synchronously on the container's serial queue
// "com.orvane.ovnurlsession.container.taskqueue" (so none may be called from that queue).
// Resets are started and never waited for: a session's reset takes effect at once (later tasks
// get new connections), and its completion only logs. Waiting for it, as the chain's queue is
// held, could never end when the reset is requested from the session's own callback queue.

#include "network/OVNURLBrokerConfiguration.h"
#include "network/OVNURLBrokerTypes.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionWebSocketTask.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class OVNURLSessionContainer {
 public:
  using Session = std::shared_ptr<platform::net::URLSession>;
  using Task = std::shared_ptr<platform::net::URLSessionTask>;

  // Empty chain, both flags off; registers its queue with the queue watchdog.
  explicit OVNURLSessionContainer(std::shared_ptr<OVNURLBrokerConfiguration> configuration);
  // Cancels the open web socket with close code 1001 (going away) and every push stream (they
  // have no end of their own), then tells every session (chain and discarded) to finish its running
  // tasks and invalidate.
  ~OVNURLSessionContainer();
  OVNURLSessionContainer(const OVNURLSessionContainer&) = delete;
  OVNURLSessionContainer& operator=(const OVNURLSessionContainer&) = delete;

  void addSession(const Session& session,
                  const std::shared_ptr<OVNURLBrokerConfiguration>& configuration);
  std::shared_ptr<OVNURLBrokerConfiguration> findConfigurationForSession(
      const Session& session) const;
  Session firstSession() const;
  // The session to try after `failed`, or null at the end of the chain.
  Session nextSession(const Session& failed);
  void reportSuccessForSession(const Session& session);
  // Asynchronous.
  void addTask(const Task& task);
  bool hasTask(const platform::net::URLSessionTask* task) const;
  // "proxyUsageDescription", "brokerConfigType" and, for proxies and relays, "customProxyDetails".
  platform::foundation::Value::Dictionary proxyDetailsForSession(const Session& session) const;

  std::vector<Session> sessions() const;
  std::vector<Session> invalidSessions() const;
  const std::shared_ptr<OVNURLBrokerConfiguration>& initialConfiguration() const {
    return initialConfiguration_;
  }
  OVNURLBrokerAuthenticationHandler authHandler() const;
  void setAuthHandler(OVNURLBrokerAuthenticationHandler handler);
  OVNURLBrokerPushHandler connectionHandler() const;
  void setConnectionHandler(OVNURLBrokerPushHandler handler);
  OVNURLBrokerWebSocketHandler webSocketHandler() const;
  void setWebSocketHandler(OVNURLBrokerWebSocketHandler handler);
  // The broker's open web socket, if any.
  std::shared_ptr<platform::net::URLSessionWebSocketTask> webSocketTask() const;
  void setWebSocketTask(std::shared_ptr<platform::net::URLSessionWebSocketTask> task);
  // Every push stream started on the chain that is still running: a broker that opens its
  // channel again before the first stream ended has two, and destruction cancels them all.
  std::vector<Task> pushTasks() const;
  void addPushTask(const Task& task);
  bool discardInvalidSession() const;
  bool enableSmartReset() const;
  Session lastSuccessfulSession() const;
  const std::shared_ptr<platform::dispatch::Queue>& taskQueue() const { return taskQueue_; }

 private:
  static void reset(const Session& session, bool logged);

  const std::shared_ptr<OVNURLBrokerConfiguration> initialConfiguration_;
  std::shared_ptr<platform::dispatch::Queue> taskQueue_;
  // On taskQueue_ only.
  std::vector<Session> sessions_;
  std::vector<Session> invalidSessions_;
  std::map<std::uint64_t, std::shared_ptr<OVNURLBrokerConfiguration>> sessionConfigType_;
  std::vector<std::weak_ptr<platform::net::URLSessionTask>> availableTasks_;
  OVNURLBrokerAuthenticationHandler authHandler_;
  OVNURLBrokerPushHandler connectionHandler_;
  OVNURLBrokerWebSocketHandler webSocketHandler_;
  std::shared_ptr<platform::net::URLSessionWebSocketTask> webSocketTask_;
  std::vector<std::weak_ptr<platform::net::URLSessionTask>> pushTasks_;
  bool discardInvalidSession_ = false;
  bool enableSmartReset_ = false;
  Session lastSuccessfulSession_;
};
