#pragma once

// One pass over the endpoint's pending commands as a state machine: fetch the commands, then for
// each (smallest sequence number first) fetch a policy (whole or in fragments), apply flags, run
// an action or take a migration request, and acknowledge it so that the service drops it. Each
// result goes to the delegate, which owns the application logic. Replies are judged on the URL
// broker's queues; steps that end without a request continue on the main queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotCommandParser.h"
#include "YotClient/OVNYotHttpHelper.h"

class OVNYotCommandBroker;

class OVNYotCommandDelegate {
 public:
  using Data = platform::foundation::Data;
  virtual ~OVNYotCommandDelegate() = default;
  virtual void yotCommandDidComplete(OVNYotCommandBroker& broker) = 0;
  virtual void yotCommandAdministrateCommandDidFailWithError(OVNYotCommandBroker& broker,
                                                             std::int32_t code) = 0;
  virtual void yotCommandAdministrateCommandDidFailWithCommunicationError(
      OVNYotCommandBroker& broker, const platform::foundation::Error& error,
      bool needsReregistration) = 0;
  // Answers whether the command is to be acknowledged.
  virtual bool yotCommandDidRecievePolicy(OVNYotCommandBroker& broker, const std::string& policy,
                                          const std::string& appId) = 0;
  virtual bool yotCommandDidReceiveFlags(OVNYotCommandBroker& broker,
                                         const platform::foundation::Value::Dictionary& flags) = 0;
  virtual bool yotCommandDidRecieveAction(OVNYotCommandBroker& broker, const std::string& body,
                                          const std::string& actionId,
                                          const std::string& appId) = 0;
  virtual bool yotCommandDidReceiveMigrationRequestWithConclaveURL(
      OVNYotCommandBroker& broker, const std::optional<std::string>& url,
      const std::optional<std::string>& registrationToken) = 0;
  virtual void didReceiveFragment(const Data& fragment, const std::string& key,
                                  const std::string& appId) = 0;
  virtual std::optional<Data> getFragmentWithKey(const std::string& key,
                                                 const std::string& appId) = 0;
  virtual void updateFragmentList(const std::vector<std::string>& list,
                                  const std::string& appId) = 0;
  virtual void updateProxyUsage(const std::string& route, const std::string& user,
                                std::uint64_t brokerConfigType) = 0;
};

// The declarations, in a class, of every operation of OVNYotCommandDelegate: for the classes that
// answer them all (the facade's command handler, the bootstrap daemon's policy manager).
#define OVN_YOT_COMMAND_DELEGATE_OVERRIDES                                                         \
  void yotCommandDidComplete(OVNYotCommandBroker& broker) override;                                \
  void yotCommandAdministrateCommandDidFailWithError(OVNYotCommandBroker& broker,                  \
                                                     std::int32_t code) override;                  \
  void yotCommandAdministrateCommandDidFailWithCommunicationError(                                 \
      OVNYotCommandBroker& broker, const platform::foundation::Error& error,                       \
      bool needsReregistration) override;                                                          \
  bool yotCommandDidRecievePolicy(OVNYotCommandBroker& broker, const std::string& policy,          \
                                  const std::string& appId) override;                              \
  bool yotCommandDidReceiveFlags(OVNYotCommandBroker& broker,                                      \
                                 const platform::foundation::Value::Dictionary& flags) override;   \
  bool yotCommandDidRecieveAction(OVNYotCommandBroker& broker, const std::string& body,            \
                                  const std::string& actionId, const std::string& appId) override; \
  bool yotCommandDidReceiveMigrationRequestWithConclaveURL(                                        \
      OVNYotCommandBroker& broker, const std::optional<std::string>& url,                          \
      const std::optional<std::string>& registrationToken) override;                               \
  void didReceiveFragment(const Data& fragment, const std::string& key, const std::string& appId)  \
      override;                                                                                    \
  std::optional<Data> getFragmentWithKey(const std::string& key, const std::string& appId)         \
      override;                                                                                    \
  void updateFragmentList(const std::vector<std::string>& list, const std::string& appId)          \
      override;                                                                                    \
  void updateProxyUsage(const std::string& route, const std::string& user,                         \
                        std::uint64_t brokerConfigType) override

// The bootstrap daemon's protocol, which the broker adopts.
class YOTBrokering {
 public:
  virtual ~YOTBrokering() = default;
  virtual void administrateCommands(const std::string& server, const std::string& endpointId,
                                    const std::string& password,
                                    const std::vector<std::string>& appIds) = 0;
};

class OVNYotCommandBroker : public YOTBrokering,
                            public std::enable_shared_from_this<OVNYotCommandBroker> {
 public:
  enum State : std::int32_t {
    Idle = 0,
    FetchCommands = 1,
    FetchPolicy = 2,
    FetchFragment = 3,
    FetchFlags = 4,
    ApplyPolicy = 5,
    ApplyFlags = 6,
    Acknowledge = 7,
    RunAction = 8,
    Migration = 9,
    Done = 10,
    Error = 11,
  };

  static std::shared_ptr<OVNYotCommandBroker> initWithDelegate(
      std::weak_ptr<OVNYotCommandDelegate> delegate,
      std::shared_ptr<OVNYotHttpHelper> helper = OVNYotHttpHelper::sharedHelper());

  // Starts a pass when idle; ignored otherwise.
  void administrateCommands(const std::string& server, const std::string& endpointId,
                            const std::string& password,
                            const std::vector<std::string>& appIds) override;
  // The next pass fetches the flags first.
  void getFlags();

  std::int32_t currentState() const { return currentState_; }
  std::int32_t httpStatus() const { return httpStatus_; }
  bool flagPollingTriggered() const { return flagPollingTriggered_; }
  void setPersistMsgTrails(bool value) { persistMsgTrails_ = value; }
  void setShowCertsInMsgTrails(bool value) { showCertsInMsgTrails_ = value; }

  // The "server" and "token" of a migration command's body; nothing unless both are there.
  static std::optional<std::pair<std::string, std::string>> extractMigrationDataFromCommand(
      const std::string& body);
  static std::optional<platform::foundation::Value::Dictionary> extractFlags(
      const std::optional<platform::foundation::Data>& data);

 private:
  OVNYotCommandBroker() = default;
  void beginStateAction();
  void finishStateAction(bool needsReregistration);
  void performFinishStateAction();
  void executeNextCommand();
  void sendRequest(const std::string& path, const std::string& method);
  void verifyResponse(std::uint64_t status, const std::string& route,
                      const std::optional<platform::foundation::Error>& error,
                      bool needsReregistration);
  void reportProxyUsage(const std::string& route, const std::string& user,
                        std::uint64_t brokerConfigType, const std::string& compactDescription);
  void finishFragment();
  void persist(const char* subDirectory);
  void setIdleState();
  std::shared_ptr<OVNYotCommandDelegate> delegate() const { return delegate_.lock(); }
  std::string commandText(const char* key) const;

  std::weak_ptr<OVNYotCommandDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::atomic<bool> persistMsgTrails_{false};
  std::atomic<bool> showCertsInMsgTrails_{false};
  std::atomic<bool> flagPollingTriggered_{false};
  std::atomic<std::int32_t> currentState_{Idle};
  std::atomic<std::int32_t> httpStatus_{0};

  // The pass: touched by one step at a time (each step hands over to the next through a queue).
  bool acknowledgeCurrentCommand_ = false;
  platform::foundation::Data currentData_;
  std::vector<OVNYotCommandParser::Command> currentCommands_;
  std::optional<OVNYotCommandParser::Command> currentCommand_;
  std::string currentAppId_, endpointId_, password_, server_;
  platform::foundation::Data aggregatedFragmentData_;
  std::optional<std::vector<std::string>> currentFragmentList_;
  std::uint32_t currentFragmentIndex_ = 0;
  std::string currentFragmentId_;
  std::vector<std::string> registeredAppIds_;
  std::optional<std::string> lastProxyUsed_, lastProxyUsedUsername_;
};
