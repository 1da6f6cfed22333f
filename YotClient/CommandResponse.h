#pragma once

// Command responses: an application's answer to a command of the management service, sent back
// over the version 2 interface by device, application id and correlation id. Only a failure is
// reported back; nothing is queued or retried here.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "YotClient/OVNYotHttpHelper.h"
#include "platform/foundation/Data.h"

class OVNYotCommandResponseHandlerDelegate {
 public:
  virtual ~OVNYotCommandResponseHandlerDelegate() = default;
  virtual void commandResponseDidFailWithNeedsReregistration(bool needsReregistration) = 0;
};

class CommandResponseBrokerDelegate {
 public:
  virtual ~CommandResponseBrokerDelegate() = default;
  virtual void commandResponseDidFail(bool needsReregistration) = 0;
};

// One upload per call; copied into each request's reply.
class CommandResponseBroker {
 public:
  CommandResponseBroker();
  CommandResponseBroker(
      std::weak_ptr<CommandResponseBrokerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> httpHelper = OVNYotHttpHelper::sharedHelper());

  // The answer's URL: the server extended by the path components of the route, each
  // percent-encoded where a path needs it, one "/" between them.
  static std::string responseURL(const std::string& server, const std::string& deviceId,
                                 const std::string& appId, const std::string& correlationId);

  void sendCommandResponse(const platform::foundation::Data& data, const std::string& deviceId,
                           const std::string& appId, const std::string& correlationId,
                           const std::string& server);

 private:
  double defaultRequestTimeoutInterval_ = 60;
  std::weak_ptr<CommandResponseBrokerDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> httpHelper_;
};

// Known as OVNYotCommandResponseHandler to the facade.
class CommandResponseHandler : public CommandResponseBrokerDelegate,
                               public std::enable_shared_from_this<CommandResponseHandler> {
 public:
  static std::shared_ptr<CommandResponseHandler> initWithDelegate(
      std::weak_ptr<OVNYotCommandResponseHandlerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> httpHelper = OVNYotHttpHelper::sharedHelper());

  static constexpr const char* commandResponseDirName = "commandResponses";

  void setPreferredServerWithUrl(const std::string& url);
  void enableMessageTrails(bool enable);
  // The answer text must be UTF-8; it is sent, then recorded as a trail when trails are on.
  void sendCommandResponse(const std::string& responseBody, const std::string& deviceId,
                           const std::string& appId, const std::string& correlationId);

  std::string preferredServer() const;
  bool persistMessageTrails() const { return persistMessageTrails_; }

  void commandResponseDidFail(bool needsReregistration) override;

 private:
  CommandResponseHandler() = default;

  std::weak_ptr<OVNYotCommandResponseHandlerDelegate> delegate_;
  mutable std::mutex mutex_;
  std::string preferredServer_;
  std::atomic<bool> persistMessageTrails_{false};
  CommandResponseBroker broker_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool OVNYotIsValidUTF8(const std::string& text);
