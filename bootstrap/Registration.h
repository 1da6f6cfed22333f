#pragma once

// The registration of this computer with the management service: the trust material handed to
// the management-service client before any request (the installer bundle's certificates and
// revocation list, and an optional extra CA bundle that must be root-owned and validly signed),
// the registration token and server, the computer status, and the handler's callbacks turned
// into one awaited result.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/BootstrapConfigurating.h"
#include "Shared/PreflightChecking.h"
#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/OVNYotComputerStatusHelper.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "YotClient/OVNYotRegistration.h"
#include "YotClient/OVNYotServerAuthenticator.h"
#include "bootstrap/BootstrapperUtilities.h"
#include "foundation/NSProcessInfo+Orvane.h"
#include "foundation/OrvaneKit/OSFFileManager.h"
#include "platform/dispatch/Continuation.h"
#include "platform/foundation/Value.h"

// What the registration answers: the endpoint's credentials and the server registered with.
struct RegistrationResponse {
  std::string username;      // the endpoint id
  std::string password;      // the endpoint's password
  std::string yotServerUrl;  // the management server the registration went to
  bool operator==(const RegistrationResponse&) const = default;
};

// A failed registration; the description is optional (what() is "" without one).
class RegistrationError : public std::exception {
 public:
  explicit RegistrationError(std::optional<std::string> errorDescription = std::nullopt)
      : errorDescription_(std::move(errorDescription)) {}
  const std::optional<std::string>& errorDescription() const { return errorDescription_; }
  const char* what() const noexcept override {
    return errorDescription_ ? errorDescription_->c_str() : "";
  }

 private:
  std::optional<std::string> errorDescription_;
};

// The sources of the computer status, each replaceable.
class NetworkStatusHelping {
 public:
  using Dictionary = platform::foundation::Value::Dictionary;
  // (primary interface name, interface dictionary)
  using Handler = std::function<void(const std::optional<std::string>& primaryInterface,
                                     const std::optional<Dictionary>& interfaces)>;
  virtual ~NetworkStatusHelping() = default;
  // Calls the handler once before it returns.
  virtual void startMonitoring(Handler handler) = 0;
  virtual void stopMonitoring() = 0;
};

// The network monitor of the network layer.
class OVNNetworkStatusInfo;
class NetworkStatusInfoMonitor : public NetworkStatusHelping {
 public:
  explicit NetworkStatusInfoMonitor(std::shared_ptr<OVNNetworkStatusInfo> monitor = nullptr);
  void startMonitoring(Handler handler) override;
  void stopMonitoring() override;

 private:
  std::shared_ptr<OVNNetworkStatusInfo> monitor_;
};

class ProcessInfoProviding {
 public:
  virtual ~ProcessInfoProviding() = default;
  virtual NSProcessInfo::OperatingSystemVersion operatingSystemVersion() const = 0;
  // "Version 14.5 (Build 23F79)"
  virtual std::string operatingSystemVersionString() const = 0;
};

// The running system's facts.
class ProcessInfo : public ProcessInfoProviding {
 public:
  NSProcessInfo::OperatingSystemVersion operatingSystemVersion() const override;
  std::string operatingSystemVersionString() const override;
};

class MachineSerialNumberProviding {
 public:
  virtual ~MachineSerialNumberProviding() = default;
  virtual std::optional<std::string> machineSerialNumber() const = 0;
};

// ZelKeychainPasswordGenerator's serial number.
class KeychainSerialNumberProvider : public MachineSerialNumberProviding {
 public:
  std::optional<std::string> machineSerialNumber() const override;
};

class UsernameProviding {
 public:
  virtual ~UsernameProviding() = default;
  virtual std::optional<std::string> currentConsoleUsername() const = 0;
};

// The console user: none when the query answers nothing or "loginwindow".
struct UsernameProvider : public UsernameProviding {
  // The console-user query (the platform's by default).
  std::function<std::optional<std::string>()> SCDynamicStoreCopyConsoleUser;

  UsernameProvider();
  explicit UsernameProvider(std::function<std::optional<std::string>()> query)
      : SCDynamicStoreCopyConsoleUser(std::move(query)) {}
  std::optional<std::string> currentConsoleUsername() const override;
};

// The daemon's addition to the computer-status record: the status of a registration.
struct OVNYotComputerStatusRegistration {
  static OVNYotComputerStatus registrationStatus(
      const BootstrapConfigurating& bootstrapConfig, ComputerStatusHelping& helper,
      NetworkStatusHelping& networkStatusHelper, const ProcessInfoProviding& processInfo,
      const MachineSerialNumberProviding& serialNoProviding,
      const UsernameProviding& usernameProvider);
};

// The run's view of the registration.
class Registering {
 public:
  virtual ~Registering() = default;
  // Throws RegistrationError.
  virtual void loadOptionalCertificatesIfPresent() = 0;
  // Waits (running the main run loop) for the outcome; throws RegistrationError.
  virtual RegistrationResponse registerEndpoint() = 0;
};

class RegistrationProviding {
 public:
  virtual ~RegistrationProviding() = default;
  virtual std::shared_ptr<Registering> registrator(
      std::shared_ptr<PreflightChecking> preflightChecker,
      std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
      std::shared_ptr<BootstrapperUtility> utilities) const = 0;
};

struct RegistrationProvider : public RegistrationProviding {
  std::shared_ptr<Registering> registrator(
      std::shared_ptr<PreflightChecking> preflightChecker,
      std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
      std::shared_ptr<BootstrapperUtility> utilities) const override;
};

class Registration : public Registering,
                     public OVNYotRegistrationHandlerDelegate,
                     public std::enable_shared_from_this<Registration> {
  struct Key {};

 public:
  static constexpr const char* kOptionalCABundlePath =
      "/Library/Application Support/OrvaneYotCa.bundle";
  static constexpr const char* kCertificatesFolder = "certificates";
  static constexpr const char* kRevocationList = "revocations.plist";
  static constexpr const char* kRegistrationTokenKey = "RegistrationToken";
  static constexpr const char* kRegistrationServerURLKey = "RegistrationServerURL";

  // What the computer status is built from; each empty member takes the platform's source.
  struct StatusSources {
    std::function<std::unique_ptr<ComputerStatusHelping>()> makeHelper;
    std::shared_ptr<NetworkStatusHelping> networkStatusHelper;
    std::shared_ptr<ProcessInfoProviding> processInfo;
    std::shared_ptr<MachineSerialNumberProviding> serialNoProviding;
    std::shared_ptr<UsernameProviding> usernameProvider;
  };

  // Loads the installer bundle's trust material and installs the authenticator on the HTTP
  // helper. A null handler is made on first use (on `httpHelper`); a null file manager is the
  // default one; a null HTTP helper is the process's.
  static std::shared_ptr<Registration> make(
      std::shared_ptr<PreflightChecking> preflightChecker,
      std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
      std::shared_ptr<RegistrationHandling> registrationHandler,
      std::shared_ptr<BootstrapperUtility> utilities,
      std::shared_ptr<OrvaneKit::OSFFileManagerProtocol> fileManager = nullptr,
      std::shared_ptr<OVNYotHttpHelper> httpHelper = nullptr, StatusSources sources = {});
  Registration(Key, std::shared_ptr<PreflightChecking> preflightChecker,
               std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
               std::shared_ptr<RegistrationHandling> registrationHandler,
               std::shared_ptr<BootstrapperUtility> utilities,
               std::shared_ptr<OrvaneKit::OSFFileManagerProtocol> fileManager,
               std::shared_ptr<OVNYotHttpHelper> httpHelper, StatusSources sources);

  void loadOptionalCertificatesIfPresent() override;
  RegistrationResponse registerEndpoint() override;

  // Handler callbacks (any thread): the first answers the pending registration.
  void registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler& handler,
                                                    const std::string& endpointId,
                                                    const std::string& password) override;
  void registrationHandlerDidFail(OVNYotRegistrationHandler& handler, std::uint64_t retryCount,
                                  bool needsReregistration) override;
  void authorisationFailure(const platform::foundation::Value& object);
  std::optional<platform::net::URLCredential> verifyAuthenticationChallenge(
      const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
      const std::string& password);

  // (token, server) of the configuration; nothing when either is missing.
  std::optional<std::pair<std::string, std::string>> getRegistrationDetails() const;

  const std::shared_ptr<OVNYotServerAuthenticator>& serverAuthenticator() const {
    return serverAuthenticator_;
  }
  std::optional<std::string> registrationUrl() const;
  bool registrationPending() const;

 private:
  using Pending = platform::dispatch::Continuation<RegistrationResponse>;
  std::shared_ptr<RegistrationHandling> handler();
  std::shared_ptr<Pending> takePending();

  std::shared_ptr<PreflightChecking> preflightChecker_;
  std::shared_ptr<BootstrapConfigurating> bootstrapConfig_;
  std::shared_ptr<BootstrapperUtility> utilities_;
  std::shared_ptr<OrvaneKit::OSFFileManagerProtocol> fileManager_;
  std::shared_ptr<OVNYotHttpHelper> httpHelper_;
  StatusSources sources_;
  std::shared_ptr<OVNYotServerAuthenticator> serverAuthenticator_;

  mutable std::mutex mutex_;
  std::optional<std::string> registrationUrl_;
  std::shared_ptr<RegistrationHandling> handler_;
  std::shared_ptr<Pending> registrationContinuation_;
};
