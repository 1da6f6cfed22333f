#pragma once

// The push command channel: a long-lived server-sent-events stream to the management service's
// push server over a URL broker of its own, assembled into command documents; each complete
// event's last command goes to the delegate (the client facade) with its body, correlation id and
// app id. The delegate also hears when the channel is established and when it fails. A command
// response can be uploaded through the shared HTTP helper.
//
// All channel events, state changes and delegate calls run on the main queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotAuthenticationProtocol.h"
#include "YotClient/OVNYotCommandParser.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "network/OVNURLBroker.h"

class OVNYotPushCommandHandler;

class OVNYotPushCommandDelegate : public OVNYotAuthenticationProtocol {
 public:
  virtual bool pushCommandHandlerDidReceiveAction(OVNYotPushCommandHandler& handler,
                                                  const std::string& body,
                                                  const std::string& correlationId,
                                                  const std::string& appId) = 0;
  virtual void pushCommandHandlerEstablishedConnection(OVNYotPushCommandHandler& handler) = 0;
  virtual void pushCommandHandlerDidFail(OVNYotPushCommandHandler& handler,
                                         const std::optional<platform::foundation::Error>& error,
                                         bool needsReregistration) = 0;
  virtual void sendCommandResponseDidFail(OVNYotPushCommandHandler& handler,
                                          bool needsReregistration) = 0;
};

// What one examination of the whole received text finds (the stream's own format: an event is
// "id: " and "data: " lines ended by an empty line; ":" begins a comment).
struct OVNYotPushStreamExamination {
  enum class Kind {
    Nothing,     // no content, or no line ended yet
    Comment,     // a keep-alive: the buffers are cleared
    Incomplete,  // lines of an event, no empty line yet
    Complete,    // a whole event: `payload` is the text after its last "data: "
    Invalid,     // any other beginning (another field, such as "event:" or "retry:")
  };
  Kind kind = Kind::Nothing;
  std::string payload;  // trimmed of leading and trailing new lines
  bool beganWithId = false;
};

// Examines everything received since the last reset. The payload is always taken from the whole
// text, so an event split across pieces is assembled once, without repeating its first part.
OVNYotPushStreamExamination OVNYotExaminePushStream(const std::string& text);

class OVNYotPushCommandHandler : public OVNYotAuthenticationProtocol,
                                 public std::enable_shared_from_this<OVNYotPushCommandHandler> {
 public:
  enum PushState : std::uint64_t {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Receiving = 3,
    CommandReady = 4,
    Error = 5,
  };

  // `sessionHandler` null: the process-wide session handler; `configuration` null: the default
  // configuration with smart reset.
  static std::shared_ptr<OVNYotPushCommandHandler> initWithDelegate(
      std::weak_ptr<OVNYotPushCommandDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper(),
      std::shared_ptr<OVNURLSessionHandler> sessionHandler = nullptr,
      std::shared_ptr<OVNURLBrokerConfiguration> configuration = nullptr);
  ~OVNYotPushCommandHandler();

  bool setYotServer(const std::optional<std::string>& server,
                    const std::optional<std::string>& endpointId,
                    const std::optional<std::string>& password);
  void enableMessageTrails(bool value) { persistMsgTrails_ = value; }
  // Refused (logged) while the state is not idle. `timeout` is the request's idle time-out.
  void connectToPushServer(const std::string& server, double timeout);
  void disconnectFromPushServer();
  void setIdleState();
  std::optional<platform::net::URLCredential> receivedChallenge(
      const platform::net::URLAuthenticationChallenge& challenge);
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password) override;

  void uploadWithRequest(const platform::net::URLRequest& request,
                         const platform::foundation::Data& commandResponse);
  void finishCommandResponse(bool needsReregistration);

  // One call of the channel's connection handler (on the main queue).
  void handleChannelEvent(OVNURLBrokerPushEvent event,
                          const std::shared_ptr<OVNURLResponse>& record,
                          const std::optional<platform::foundation::Data>& data,
                          const std::optional<platform::foundation::Error>& error);
  // The parse of everything received since the last reset.
  void receivedDataFromPush(bool needsReregistration);

  std::uint64_t pushState() const { return pushState_; }
  std::int32_t httpStatus() const { return httpStatus_; }
  std::uint64_t commandResponseState() const { return commandResponseState_; }
  std::optional<std::string> sseData() const { return sseData_; }

 private:
  OVNYotPushCommandHandler() = default;
  void connectToPush(const platform::net::URLRequest& request);
  void startBroker();
  void handlePushState(bool needsReregistration);
  void dispatchCommand();
  void fail(const std::optional<platform::foundation::Error>& error, bool needsReregistration);
  void dropBroker();
  std::shared_ptr<OVNYotPushCommandDelegate> delegate() const { return delegate_.lock(); }

  std::atomic<bool> persistMsgTrails_{false};
  std::atomic<std::int32_t> httpStatus_{0};
  std::weak_ptr<OVNYotPushCommandDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::shared_ptr<OVNURLSessionHandler> sessionHandler_;
  mutable std::mutex credentialsMutex_;  // challenges are answered on the sessions' threads
  std::optional<std::string> yotServer_, endpointId_, password_;
  std::shared_ptr<OVNURLBroker> urlBroker_push_;
  std::shared_ptr<OVNURLBrokerConfiguration> sessionConfig_;
  // Channel state: on the main queue.
  std::optional<std::string> sseData_;
  std::optional<platform::foundation::Data> currentData_;
  std::atomic<std::uint64_t> pushState_{Idle};
  std::vector<OVNYotCommandParser::Command> currentCommands_;
  std::optional<OVNYotCommandParser::Command> currentCommand_;
  std::atomic<std::uint64_t> commandResponseState_{0};
  // Channel events of a dropped broker are ignored; a broker is dropped by a disconnect and by a
  // failure (its stream may still be open, and must not feed the next channel).
  std::atomic<std::uint64_t> generation_{0};
};
