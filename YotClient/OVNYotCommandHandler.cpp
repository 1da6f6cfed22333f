/*
 * Keeps a server, an endpoint id and a password for a command broker, and relays the broker's
 * callbacks to a weakly held delegate. The credentials are stored as a set and copied out when a
 * command run starts; the broker then reports back through the callback methods below. Each relay
 * locks the weak delegate for the length of one call and falls back to false, an empty optional or
 * no action once the delegate is gone. The mutex guards the three credentials and is not held
 * during calls to the broker or the delegate.
 */
#include "YotClient/OVNYotCommandHandler.h"

// The handler must be owned by a shared_ptr before the broker is created, because the broker is
// given a weak_ptr to it. The handler owns the broker and passes back just that weak reference, so
// this argument creates no ownership cycle.
std::shared_ptr<OVNYotCommandHandler> OVNYotCommandHandler::initWithDelegate(
    std::weak_ptr<OVNYotCommandHandlerDelegate> delegate,
    std::shared_ptr<OVNYotHttpHelper> helper) {
  std::shared_ptr<OVNYotCommandHandler> handler(new OVNYotCommandHandler());
  handler->delegate_ = std::move(delegate);
  handler->commandBroker_ = OVNYotCommandBroker::initWithDelegate(
      std::weak_ptr<OVNYotCommandDelegate>(handler), std::move(helper));
  return handler;
}

bool OVNYotCommandHandler::setPreferredServer(const std::optional<std::string>& server,
                                              const std::optional<std::string>& endpointId,
                                              const std::optional<std::string>& password) {
  // Validation comes before the lock and before the first assignment, so a rejected set leaves the
  // earlier credentials in force.
  if (!OVNYotValidateServerCredentials(server, endpointId, password)) return false;
  // One lock spans the three assignments, so a command run starting at the same time cannot pair a
  // new server with an old password.
  std::lock_guard lock(mutex_);
  server_ = server;
  endpointId_ = endpointId;
  password_ = password;
  return true;
}

// Returns a copy taken under the lock. The three getters lock separately, so calling them in a row
// can mix values from two setPreferredServer() calls.
std::optional<std::string> OVNYotCommandHandler::server() const {
  std::lock_guard lock(mutex_);
  return server_;
}
std::optional<std::string> OVNYotCommandHandler::endpointId() const {
  std::lock_guard lock(mutex_);
  return endpointId_;
}
std::optional<std::string> OVNYotCommandHandler::password() const {
  std::lock_guard lock(mutex_);
  return password_;
}

void OVNYotCommandHandler::enableMessageTrails(bool persist, bool showCerts) {
  commandBroker_->setPersistMsgTrails(persist);
  commandBroker_->setShowCertsInMsgTrails(showCerts);
}

void OVNYotCommandHandler::handleCommandsForAppIds(const std::vector<std::string>& appIds) {
  std::string server, endpoint, secret;
  {
    // Copies the set in one locked step and releases the mutex before calling the broker. The
    // mutex is not recursive: a callback that reached server() on this thread while it was held
    // would deadlock. Credentials that were not set go to the broker as empty strings.
    std::lock_guard lock(mutex_);
    server = server_.value_or("");
    endpoint = endpointId_.value_or("");
    secret = password_.value_or("");
  }
  commandBroker_->administrateCommands(server, endpoint, secret, appIds);
}

void OVNYotCommandHandler::getFlags() { commandBroker_->getFlags(); }

std::optional<platform::net::URLCredential> OVNYotCommandHandler::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  // The local shared_ptr keeps the delegate alive until the call returns, even if its owner
  // releases it meanwhile.
  auto d = delegate();
  return d ? d->verifyAuthenticationChallenge(challenge, user, password) : std::nullopt;
}

void OVNYotCommandHandler::yotCommandDidComplete(OVNYotCommandBroker&) {
  if (auto d = delegate()) d->commandHandlerDidComplete(*this);
}

// The type goes no further than this method: a nonzero value such as 5 reaches the delegate as a
// plain failure without the number.
void OVNYotCommandHandler::yotCommandAdministrateCommandDidFailWithError(OVNYotCommandBroker&,
                                                                         std::int32_t errorType) {
  // Error type 0 (the last status counted as success) reaches nobody.
  if (errorType == 0) return;
  if (auto d = delegate()) d->commandHandlerDidFail(*this);
}

void OVNYotCommandHandler::yotCommandAdministrateCommandDidFailWithCommunicationError(
    OVNYotCommandBroker&, const platform::foundation::Error& error, bool needsReregistration) {
  if (auto d = delegate())
    d->commandHandlerDidFailWithCommunicationError(*this, error, needsReregistration);
}

// False means either that the delegate declined or that it no longer exists; the broker cannot
// tell the two apart from the result.
bool OVNYotCommandHandler::yotCommandDidRecievePolicy(OVNYotCommandBroker&,
                                                      const std::string& policy,
                                                      const std::string& appId) {
  auto d = delegate();
  return d && d->commandHandlerDidReceivePolicy(*this, policy, appId);
}

bool OVNYotCommandHandler::yotCommandDidReceiveFlags(
    OVNYotCommandBroker&, const platform::foundation::Value::Dictionary& flags) {
  auto d = delegate();
  return d && d->commandHandlerDidReceiveFlags(*this, flags);
}

bool OVNYotCommandHandler::yotCommandDidRecieveAction(OVNYotCommandBroker&, const std::string& body,
                                                      const std::string& actionId,
                                                      const std::string& appId) {
  auto d = delegate();
  return d && d->commandHandlerDidReceiveAction(*this, body, actionId, appId);
}

bool OVNYotCommandHandler::yotCommandDidReceiveMigrationRequestWithConclaveURL(
    OVNYotCommandBroker&, const std::optional<std::string>& url,
    const std::optional<std::string>& registrationToken) {
  auto d = delegate();
  return d &&
         d->commandHandlerDidReceiveMigrationRequestWithConclaveURL(*this, url, registrationToken);
}

void OVNYotCommandHandler::didReceiveFragment(const Data& fragment, const std::string& key,
                                              const std::string& appId) {
  if (auto d = delegate()) d->didReceiveFragment(fragment, key, appId);
}

// An empty result covers both a delegate that has no such fragment and a delegate that is gone.
std::optional<platform::foundation::Data> OVNYotCommandHandler::getFragmentWithKey(
    const std::string& key, const std::string& appId) {
  auto d = delegate();
  return d ? d->getFragmentWithKey(key, appId) : std::nullopt;
}

void OVNYotCommandHandler::updateFragmentList(const std::vector<std::string>& list,
                                              const std::string& appId) {
  if (auto d = delegate()) d->updateFragmentList(list, appId);
}

void OVNYotCommandHandler::updateProxyUsage(const std::string& route, const std::string& user,
                                            std::uint64_t brokerConfigType) {
  if (auto d = delegate()) d->updateProxyUsage(route, user, brokerConfigType);
}
