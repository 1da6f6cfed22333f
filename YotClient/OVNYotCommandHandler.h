/*
 * Declares both ends of the relay: the callbacks a client implements, and the handler that
 * implements the broker's delegate interface and forwards to them. A handler is obtained through
 * initWithDelegate() and is always held by shared_ptr. It owns its broker and refers weakly to its
 * delegate, so the client must keep the delegate alive for as long as it wants callbacks.
 * Credentials should be set before a command run is started, since the run uses the values stored
 * at that moment.
 */
#pragma once

// Adapts the command broker to the client facade: keeps the server and the endpoint's
// credentials, starts command runs and flag fetches, and turns every broker callback into the
// facade's callback, synchronously on the thread the broker calls it on.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotAuthenticationProtocol.h"
#include "YotClient/OVNYotCommandBroker.h"

class OVNYotCommandHandler;

// Each callback about a command's progress names the handler it came from, so one delegate can
// serve several handlers. The bool results go back to the broker unchanged. The fragment and proxy
// callbacks carry no handler, so a shared delegate cannot tell their source from the arguments.
class OVNYotCommandHandlerDelegate : public OVNYotAuthenticationProtocol {
 public:
  using Data = platform::foundation::Data;
  virtual bool commandHandlerDidReceivePolicy(OVNYotCommandHandler& handler,
                                              const std::string& policy,
                                              const std::string& appId) = 0;
  virtual bool commandHandlerDidReceiveFlags(
      OVNYotCommandHandler& handler, const platform::foundation::Value::Dictionary& flags) = 0;
  virtual bool commandHandlerDidReceiveAction(OVNYotCommandHandler& handler,
                                              const std::string& body, const std::string& actionId,
                                              const std::string& appId) = 0;
  // Either optional may arrive empty, because the handler passes both on without checking them.
  virtual bool commandHandlerDidReceiveMigrationRequestWithConclaveURL(
      OVNYotCommandHandler& handler, const std::optional<std::string>& url,
      const std::optional<std::string>& registrationToken) = 0;
  virtual void commandHandlerDidComplete(OVNYotCommandHandler& handler) = 0;
  // Carries no error type; the handler drops it after filtering out type 0.
  virtual void commandHandlerDidFail(OVNYotCommandHandler& handler) = 0;
  virtual void commandHandlerDidFailWithCommunicationError(OVNYotCommandHandler& handler,
                                                           const platform::foundation::Error& error,
                                                           bool needsReregistration) = 0;
  virtual void didReceiveFragment(const Data& fragment, const std::string& key,
                                  const std::string& appId) = 0;
  virtual std::optional<Data> getFragmentWithKey(const std::string& key,
                                                 const std::string& appId) = 0;
  virtual void updateFragmentList(const std::vector<std::string>& list,
                                  const std::string& appId) = 0;
  virtual void updateProxyUsage(const std::string& route, const std::string& user,
                                std::uint64_t brokerConfigType) = 0;
};

class OVNYotCommandHandler : public OVNYotCommandDelegate,
                             public OVNYotAuthenticationProtocol,
                             public std::enable_shared_from_this<OVNYotCommandHandler> {
 public:
  static std::shared_ptr<OVNYotCommandHandler> initWithDelegate(
      std::weak_ptr<OVNYotCommandHandlerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper());

  // Stores the three only when none is absent or empty; answers whether it did.
  bool setPreferredServer(const std::optional<std::string>& server,
                          const std::optional<std::string>& endpointId,
                          const std::optional<std::string>& password);
  void enableMessageTrails(bool persist, bool showCerts);
  void handleCommandsForAppIds(const std::vector<std::string>& appIds);
  void getFlags();

  std::optional<std::string> server() const;
  std::optional<std::string> endpointId() const;
  std::optional<std::string> password() const;
  // Returns a reference to the member, so a caller that may outlive the handler should copy the
  // shared_ptr.
  const std::shared_ptr<OVNYotCommandBroker>& commandBroker() const { return commandBroker_; }

  // OVNYotAuthenticationProtocol: the delegate's answer.
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) override;

  // OVNYotCommandDelegate: passed on to the delegate.
  OVN_YOT_COMMAND_DELEGATE_OVERRIDES;

 private:
  // Private so that each handler comes from initWithDelegate(); one made elsewhere would have a
  // null commandBroker_, which the methods dereference unchecked.
  OVNYotCommandHandler() = default;
  std::shared_ptr<OVNYotCommandHandlerDelegate> delegate() const { return delegate_.lock(); }

  // Set once in initWithDelegate(), before the handler is returned, and not reassigned afterwards,
  // which is why it is read without the mutex. The same holds for delegate_.
  std::shared_ptr<OVNYotCommandBroker> commandBroker_;
  std::weak_ptr<OVNYotCommandHandlerDelegate> delegate_;
  // Mutable because the const getters lock it. It guards the three optionals below and nothing
  // else.
  mutable std::mutex mutex_;
  std::optional<std::string> server_, endpointId_, password_;
};
