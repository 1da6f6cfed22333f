/*
 * Declares two layers joined by delegate interfaces: an owner calls the handler, the handler
 * drives its broker, and results travel back the same way. Ownership runs downwards through shared
 * pointers and callbacks run upwards through weak ones, so an owner must keep the handler alive
 * while it waits for an outcome. Atomics carry the states and counters, and a mutex in each class
 * covers the rest of its changing data.
 */
#pragma once

// Registration with the management service: the broker performs one exchange (the computer-status
// document in, the endpoint's id and password out); the handler is what owners use: it reports the
// outcome to its delegate and, for a first registration, tries again after a growing, randomised
// pause on the main queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "platform/dispatch/Source.h"

class OVNYotRegistrationBroker;

// Broker to handler.
class OVNYotRegisterDelegate {
 public:
  virtual ~OVNYotRegisterDelegate() = default;
  // Called once the broker is idle again, so the receiver may start another exchange from inside
  // it. needsReregistration is passed on from the reply, and is false when no request could be
  // built.
  virtual void registrarDidFailWithError(OVNYotRegistrationBroker& broker, std::int32_t error,
                                         bool needsReregistration) = 0;
  // The id and password are those read from the server's reply, not those sent with the request.
  virtual void registrarDidCompleteWithEndpointId(OVNYotRegistrationBroker& broker,
                                                  const std::string& endpointId,
                                                  const std::string& password) = 0;
};

class OVNYotRegistrationHandler;

// Handler to owner.
class OVNYotRegistrationHandlerDelegate {
 public:
  virtual ~OVNYotRegistrationHandlerDelegate() = default;
  // By now the status document is dropped and any pending retry is cancelled; another registration
  // needs a new call to registerWithServer.
  virtual void registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler& handler,
                                                            const std::string& endpointId,
                                                            const std::string& password) = 0;
  // retryCount is the value before this failure is counted, so the first failure of a first
  // registration reports 0.
  virtual void registrationHandlerDidFail(OVNYotRegistrationHandler& handler,
                                          std::uint64_t retryCount, bool needsReregistration) = 0;
};

// The bootstrap daemon's protocol, which the handler adopts.
class RegistrationHandling {
 public:
  virtual ~RegistrationHandling() = default;
  virtual bool registerWithServer(const std::string& server, const std::string& endpointId,
                                  const std::string& password,
                                  const OVNYotComputerStatus& status) = 0;
};

// Must be owned by a shared_ptr, because replies find the broker through weak_from_this.
class OVNYotRegistrationBroker : public std::enable_shared_from_this<OVNYotRegistrationBroker> {
 public:
  // A successful exchange runs 0, 1, 2, 3 and back to 0; a failed one passes through 4 before
  // returning to 0. Registered and Failed are brief, as the broker is idle again before its
  // delegate is called.
  enum State : std::int32_t {
    Idle = 0,
    Registering = 1,
    ReplyReceived = 2,
    Registered = 3,
    Failed = 4
  };

  OVNYotRegistrationBroker(std::weak_ptr<OVNYotRegisterDelegate> delegate,
                           std::shared_ptr<OVNYotHttpHelper> helper);

  // Starts one exchange; ignored unless idle.
  void registerWithServer(const std::string& server, const std::string& endpointId,
                          const std::string& password, const std::string& status);

  bool persistMsgTrails() const { return persistMsgTrails_; }
  void setPersistMsgTrails(bool value) { persistMsgTrails_ = value; }
  std::int32_t currentState() const { return currentState_; }
  std::int32_t httpStatus() const { return httpStatus_; }

 private:
  void dataRequest(const platform::net::URLRequest& request);
  void finishedWithProxyInfo(const std::string& proxy, bool needsReregistration);
  void fail(bool needsReregistration);
  void setIdleState();

  std::weak_ptr<OVNYotRegisterDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::atomic<bool> persistMsgTrails_{false};
  // Also the gate that admits one exchange at a time: only a change from Idle to Registering lets
  // a request start.
  std::atomic<std::int32_t> currentState_{Idle};
  std::atomic<std::int32_t> httpStatus_{0};
  std::mutex mutex_;
  // Body of the current reply, guarded by mutex_ and emptied whenever the broker goes idle.
  platform::foundation::Data currentData_;
  std::string endpointId_, password_;
};

class OVNYotRegistrationHandler : public RegistrationHandling,
                                  public OVNYotRegisterDelegate,
                                  public std::enable_shared_from_this<OVNYotRegistrationHandler> {
 public:
  // The pause before retry number n; OVNYotUtils::retryIntervalSeconds by default.
  using RetryInterval = std::function<std::chrono::milliseconds(std::uint64_t retryCount)>;

  // The only way to create a handler, as the constructor is private; this ensures the shared
  // ownership that weak_from_this relies on.
  static std::shared_ptr<OVNYotRegistrationHandler> initWithDelegate(
      std::weak_ptr<OVNYotRegistrationHandlerDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper(),
      RetryInterval retryInterval = {});

  // Nothing is sent (NO) when the record is incomplete.
  bool registerWithServer(const std::string& server, const std::string& endpointId,
                          const std::string& password, const OVNYotComputerStatus& status) override;
  // Sends the stored values again; does nothing but log when no status document is held.
  void registerEndpoint();
  void enableMessageTrails(bool enabled);
  // Counts failures with an empty password since the last success, which sets it back to 0.
  std::uint32_t retryCount() const { return retryCount_; }
  bool retryPending() const;

  void registrarDidFailWithError(OVNYotRegistrationBroker& broker, std::int32_t error,
                                 bool needsReregistration) override;
  void registrarDidCompleteWithEndpointId(OVNYotRegistrationBroker& broker,
                                          const std::string& endpointId,
                                          const std::string& password) override;

 private:
  OVNYotRegistrationHandler() = default;
  void scheduleRetry(std::uint32_t count);
  void timerAction(const std::shared_ptr<platform::dispatch::Source>& timer);

  std::weak_ptr<OVNYotRegistrationHandlerDelegate> delegate_;
  std::shared_ptr<OVNYotRegistrationBroker> registrar_;
  RetryInterval retryInterval_;
  // Guards the strings, the document and the timer below. Release it before calling the broker or
  // the delegate, since both can come back into methods that lock it.
  mutable std::mutex mutex_;
  std::string server_, endpointId_, password_;
  std::optional<std::string> computerStatus_;
  // Set while a retry waits, null otherwise; timerAction also uses it to recognise the current
  // timer.
  std::shared_ptr<platform::dispatch::Source> retryTimer_;
  std::atomic<std::uint32_t> retryCount_{0};
};
