/*
 * Turns broker operations into calls on a session handler, adding the broker's identifier where
 * the call concerns this one broker. The broker itself keeps only that identifier and a shared
 * pointer to the handler, so configurations and authentication handlers are held on the handler's
 * side. A broker is started first, then used for requests, and is stopped at the latest when it is
 * destroyed.
 */
#include "network/OVNURLBroker.h"

#include "platform/foundation/UUID.h"

OVNURLBroker::OVNURLBroker() : OVNURLBroker(OVNURLSessionHandler::shared()) {}

// The handler must not be null: the destructor and the operations that forward to it dereference
// it without a check.
OVNURLBroker::OVNURLBroker(std::shared_ptr<OVNURLSessionHandler> handler)
    : brokerID_(platform::foundation::UUID().UUIDString()), handler_(std::move(handler)) {}

// Runs also for a broker that was never started or was already stopped, so unregisterBroker can
// get an identifier that is not registered at that moment.
OVNURLBroker::~OVNURLBroker() { stop(); }

void OVNURLBroker::initialize() { OVNURLSessionHandler::shared(); }

void OVNURLBroker::startWithConfiguration(std::shared_ptr<OVNURLBrokerConfiguration> configuration,
                                          OVNURLBrokerAuthenticationHandler authHandler) {
  handler_->registerBroker(brokerID_, std::move(configuration));
  handler_->registerAuthenticationHandlerForBroker(brokerID_, std::move(authHandler));
}

void OVNURLBroker::startWithAuthHandler(OVNURLBrokerAuthenticationHandler authHandler) {
  startWithConfiguration(OVNURLBrokerConfiguration::defaultConfiguration(), std::move(authHandler));
}

void OVNURLBroker::updateConfiguration(std::shared_ptr<OVNURLBrokerConfiguration> configuration) {
  // The same registration call as in a start, under the same identifier, but no authentication
  // handler is passed along with it.
  handler_->registerBroker(brokerID_, std::move(configuration));
}

void OVNURLBroker::updateConfigurationForBootstrapper(
    const platform::foundation::Value::Dictionary& settings) {
  handler_->configFromBootstrapper(settings);
}

void OVNURLBroker::stop() { handler_->unregisterBroker(brokerID_); }

void OVNURLBroker::dataWithRequest(const platform::net::URLRequest& request,
                                   OVNURLBrokerDataReply reply) {
  handler_->dataWithRequest(request, brokerID_, std::move(reply));
}

void OVNURLBroker::uploadWithRequest(const platform::net::URLRequest& request,
                                     platform::foundation::Data data, OVNURLBrokerDataReply reply) {
  handler_->uploadWithRequest(request, brokerID_, std::move(data), std::move(reply));
}

void OVNURLBroker::downloadWithRequest(const platform::net::URLRequest& request,
                                       OVNURLBrokerDownloadReply reply) {
  handler_->downloadWithRequest(request, brokerID_, std::move(reply));
}

void OVNURLBroker::connectToPushServer(const platform::net::URLRequest& request,
                                       OVNURLBrokerPushHandler handler) {
  handler_->connectToPushServer(request, brokerID_, std::move(handler));
}

void OVNURLBroker::connectToWebSocketServer(const platform::net::URLRequest& request,
                                            OVNURLBrokerWebSocketHandler handler) {
  handler_->connectToWebSocketServer(request, brokerID_, std::move(handler));
}

void OVNURLBroker::send(const std::string& message, OVNURLBrokerSendCompletion completion) {
  handler_->send(message, brokerID_, std::move(completion));
}
