#pragma once

// The facade through which every HTTP client of the product sends its requests: an identifier,
// a route configuration and an authentication handler, all kept by the process-wide session
// handler under the identifier. Every operation posts to the handler and returns at once; the
// replies run on the sessions' queues or the handler's queue, never on the caller's thread.
// Destroying a broker stops it.

#include "network/OVNURLBrokerConfiguration.h"
#include "network/OVNURLBrokerTypes.h"
#include "network/OVNURLSessionHandler.h"

#include <memory>
#include <string>

class OVNURLBroker {
 public:
  // A broker with a fresh identifier on the process-wide handler; usable once started.
  OVNURLBroker();
  // The same on a given handler.
  explicit OVNURLBroker(std::shared_ptr<OVNURLSessionHandler> handler);
  ~OVNURLBroker();
  OVNURLBroker(const OVNURLBroker&) = delete;
  OVNURLBroker& operator=(const OVNURLBroker&) = delete;

  // Creates the process-wide session handler (done by the first broker in any case).
  static void initialize();

  std::string brokerID() const { return brokerID_; }

  void startWithConfiguration(std::shared_ptr<OVNURLBrokerConfiguration> configuration,
                              OVNURLBrokerAuthenticationHandler authHandler);
  // With the default configuration (type 1).
  void startWithAuthHandler(OVNURLBrokerAuthenticationHandler authHandler);
  void updateConfiguration(std::shared_ptr<OVNURLBrokerConfiguration> configuration);
  // Route settings for every broker of the process: "ProxyConfiguration" and
  // "OVNYotMessageRelaysToUse"; an empty dictionary changes nothing.
  void updateConfigurationForBootstrapper(const platform::foundation::Value::Dictionary& settings);
  void stop();

  void dataWithRequest(const platform::net::URLRequest& request, OVNURLBrokerDataReply reply);
  void uploadWithRequest(const platform::net::URLRequest& request, platform::foundation::Data data,
                         OVNURLBrokerDataReply reply);
  void downloadWithRequest(const platform::net::URLRequest& request,
                           OVNURLBrokerDownloadReply reply);

  // A long-lived streaming request over the route chain (server-sent events): the handler hears
  // the established call, every piece of the body, and the end of the chain or its rebuild.
  void connectToPushServer(const platform::net::URLRequest& request,
                           OVNURLBrokerPushHandler handler);
  // A web socket over the route chain: events 1 opened, 2 message, 3 closed, 4 failed.
  void connectToWebSocketServer(const platform::net::URLRequest& request,
                                OVNURLBrokerWebSocketHandler handler);
  // A text message on the broker's open web socket.
  void send(const std::string& message, OVNURLBrokerSendCompletion completion);

 private:
  const std::string brokerID_;
  const std::shared_ptr<OVNURLSessionHandler> handler_;
};
