#pragma once

// The update policy and the JSON web token of a registered endpoint: fetched through the token
// broker and the command broker of the management-service client, their callbacks turned into
// awaited results, the policy polled for until one arrives or 20 exchanges brought none.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotCommandBroker.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "YotClient/OVNYotJWTokenBroker.h"
#include "bootstrap/UpdatePolicyParser.h"
#include "platform/dispatch/Continuation.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

struct ALCPolicy {
  struct Subscription {
    std::string id;
    std::string tag;
    bool operator==(const Subscription&) const = default;
  };

  std::vector<Subscription> subscriptions;
  std::vector<std::string> features;
  std::string ruxLocation;
  std::string cdnLocation;
  std::string telemetryServer;
  std::optional<UpdateCacheDictionary> updateCacheDict;
  std::string fixedVersionToken;
  bool operator==(const ALCPolicy&) const = default;
};

// "No policy was recieved"
class ALCPolicyManagerError : public std::exception {
 public:
  enum Code { noPolicyRecieved };
  explicit ALCPolicyManagerError(Code code = noPolicyRecieved) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override { return "No policy was recieved"; }

 private:
  Code code_;
};

// A failed command exchange: "OVNYOTErrorDomain" with the broker's code, or the communication
// error as it came.
class ALCPolicyExchangeError : public std::exception {
 public:
  explicit ALCPolicyExchangeError(platform::foundation::Error error)
      : error_(std::move(error)), description_(error_.localizedDescription()) {}
  const platform::foundation::Error& error() const { return error_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  platform::foundation::Error error_;
  std::string description_;
};

inline constexpr const char* kOVNYOTErrorDomain = "OVNYOTErrorDomain";

class ALCPolicyManaging {
 public:
  virtual ~ALCPolicyManaging() = default;
  // Token, then policy; waits (running the main run loop). Throws what ended the poll.
  virtual void fetchPrereqs() = 0;
  virtual std::string jwtToken() const = 0;
  virtual std::string deviceId() const = 0;
  virtual std::string tenantId() const = 0;
  virtual ALCPolicy alcPolicy() const = 0;
};

class ALCPolicyManagerProviding {
 public:
  virtual ~ALCPolicyManagerProviding() = default;
  virtual std::shared_ptr<ALCPolicyManaging> make(const std::string& endpointId,
                                                  const std::string& password,
                                                  const std::string& serverUrl) const = 0;
};

struct ALCPolicyManagerProvider : public ALCPolicyManagerProviding {
  std::shared_ptr<ALCPolicyManaging> make(const std::string& endpointId,
                                          const std::string& password,
                                          const std::string& serverUrl) const override;
};

class ALCPolicyManager : public ALCPolicyManaging,
                         public OVNYotJWTokenDelegate,
                         public OVNYotCommandDelegate,
                         public std::enable_shared_from_this<ALCPolicyManager> {
  struct Key {};

 public:
  static constexpr const char* kAppId = "ALC";
  static constexpr const char* kSubscriptionId = "8A41D6F2-5E93-4C07-B1D8-E2F07A35C916";
  static constexpr int kAttempts = 20;
  static constexpr std::chrono::nanoseconds kPause = std::chrono::seconds(3);

  // The wait between two exchanges; may throw to end the poll (a cancelled wait). The default
  // runs the main run loop for the pause, so the main thread is never blocked.
  using Pause = std::function<void(std::chrono::nanoseconds)>;
  static void defaultPause(std::chrono::nanoseconds duration);

  struct Options {
    std::shared_ptr<JWTokenBrokering> tokenBroker;  // made on first use when null
    std::shared_ptr<YOTBrokering> yotBroker;        // made on first use when null
    std::shared_ptr<OVNYotHttpHelper> httpHelper;   // for the brokers made here; null: shared
    Pause pause;                                    // null: defaultPause
  };

  static std::shared_ptr<ALCPolicyManager> init(std::string endpointId, std::string password,
                                                std::string serverUrl, Options options = {});
  ALCPolicyManager(Key, std::string endpointId, std::string password, std::string serverUrl,
                   Options options);

  void fetchPrereqs() override;
  std::string jwtToken() const override;
  std::string deviceId() const override;
  std::string tenantId() const override;
  ALCPolicy alcPolicy() const override;

  // The steps of fetchPrereqs.
  void pollForPolicy();
  platform::foundation::Value::Dictionary fetchJWToken();
  ALCPolicy fetchAlcPolicy();

  // Token broker callbacks.
  void tokenHandlerDidCompleteTokenRequest(
      OVNYotJWTokenBroker& broker,
      const std::optional<platform::foundation::Value::Dictionary>& token) override;
  void tokenHandlerDidFail(OVNYotJWTokenBroker& broker, bool needsReregistration) override;

  // Command broker callbacks.
  OVN_YOT_COMMAND_DELEGATE_OVERRIDES;

  // The challenge answered by the HTTP helper's authenticator (nothing without one).
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password);

  // Test hooks: the pending slots' state.
  bool tokenRequestPending() const;
  bool policyRequestPending() const;

 private:
  using TokenPending = platform::dispatch::Continuation<platform::foundation::Value::Dictionary>;
  using PolicyPending = platform::dispatch::Continuation<std::string>;
  std::shared_ptr<JWTokenBrokering> tokenBroker();
  std::shared_ptr<YOTBrokering> yotBroker();
  std::shared_ptr<TokenPending> takeToken();
  std::shared_ptr<PolicyPending> takePolicy();

  Options options_;
  const std::string endpointId_;
  const std::string password_;
  const std::string serverUrl_;

  mutable std::mutex mutex_;
  std::shared_ptr<JWTokenBrokering> tokenBroker_;
  std::shared_ptr<YOTBrokering> yotBroker_;
  std::shared_ptr<TokenPending> tokenFetchContinuation_;
  std::shared_ptr<PolicyPending> alcPolicyFetchContinuation_;
  std::string jwtToken_;
  std::string deviceId_;
  std::string tenantId_;
  ALCPolicy alcPolicy_{{}, {}, {}, {}, {}, UpdateCacheDictionary{}, {}};
};
