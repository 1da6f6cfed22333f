#pragma once

// The bootstrap daemon's run: one download-and-install flow from top to bottom, on the main
// thread. It reports an installer state at every step to the installer application (the
// progress link) and ends with a state that becomes the process's exit code.
//
// Every dependency is held through a protocol, so the flow can be driven with stand-ins of the
// preflight checker, the registration, the update policy, the facade and the system checks.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/BootstrapConfigurating.h"
#include "Shared/DownloadControllerService.h"
#include "Shared/DownloadStatusListenerService.h"
#include "Shared/OVNInstallerState.h"
#include "Shared/PreflightChecking.h"
#include "bootstrap/BootstrapperUtilities.h"
#include "bootstrap/Registration.h"
#include "bootstrap/RegistrationValues.h"
#include "bootstrap/RuxParameters.h"
#include "bootstrap/UpdatePolicyManager.h"
#include "ipc/OVNXPCServiceHelperProtocol.h"
#include "platform/foundation/Bundle.h"

class OVNBootstrapConfiguration;
class OVNXPCClientHelper;

// The error that ends a run with a known state.
class BootstrapDownloaderError : public std::exception {
 public:
  explicit BootstrapDownloaderError(OVNInstallerState state) : state_(state) {}
  OVNInstallerState state() const { return state_; }
  const char* what() const noexcept override { return "BootstrapDownloaderError"; }

 private:
  OVNInstallerState state_;
};

// The client side of the installer application's listener service.
class XPCClientHelping {
 public:
  // Called with the listener's proxy when the link comes up (again on every reconnection), with
  // nil when it is lost.
  using StatusHandler = std::function<void(std::shared_ptr<DownloadStatusListenerService>)>;
  virtual ~XPCClientHelping() = default;
  virtual void connectService(const std::string& serviceName, StatusHandler handler) = 0;
  virtual void disconnectService(const std::string& serviceName) = 0;
};

// OVNXPCClientHelper with the listener's protocol.
class ListenerClientHelper : public XPCClientHelping {
 public:
  ListenerClientHelper();
  ~ListenerClientHelper() override;
  void connectService(const std::string& serviceName, StatusHandler handler) override;
  void disconnectService(const std::string& serviceName) override;

 private:
  std::unique_ptr<OVNXPCClientHelper> helper_;
};

// Makes the run's preflight checker from the opened installer bundle.
class PreflightCheckerProviding {
 public:
  virtual ~PreflightCheckerProviding() = default;
  virtual std::shared_ptr<PreflightChecking> makePreflightChecker(
      const platform::foundation::Bundle& mainBundle) const = 0;
};

// OVNBootstrapPreflight, made with the command-line configuration it holds.
class PreflightCheckerProvider : public PreflightCheckerProviding {
 public:
  explicit PreflightCheckerProvider(std::shared_ptr<OVNBootstrapConfiguration> configuration)
      : configuration_(std::move(configuration)) {}
  std::shared_ptr<PreflightChecking> makePreflightChecker(
      const platform::foundation::Bundle& mainBundle) const override;

 private:
  std::shared_ptr<OVNBootstrapConfiguration> configuration_;
};

// The system checks the run and the install step ask (class operations of the file-permission
// checker and the signing validator), behind one protocol.
class SystemChecking {
 public:
  virtual ~SystemChecking() = default;
  // OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(YES): nil when secure.
  virtual std::optional<std::string> insecureFileSystemMessage() const = 0;
  // OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(YES).
  virtual std::optional<std::string> misconfiguredUmaskMessage() const = 0;
  // OVNSigningValidator::isSignedCodeValid.
  virtual bool isSignedCodeValid(const std::string& path) const = 0;
  // OVNFilePermissionsChecker::enforceRootExecutablePermissions.
  virtual bool enforceRootExecutablePermissions(const std::string& path) const = 0;
};

struct SystemChecks : public SystemChecking {
  std::optional<std::string> insecureFileSystemMessage() const override;
  std::optional<std::string> misconfiguredUmaskMessage() const override;
  bool isSignedCodeValid(const std::string& path) const override;
  bool enforceRootExecutablePermissions(const std::string& path) const override;
};

class DownloadController : public DownloadControllerService,
                           public std::enable_shared_from_this<DownloadController> {
 public:
  // The download step's strategy: download with the facade, or use the developer folder.
  struct DownloadStrategy {
    std::shared_ptr<OVNTARN3Protocol> facade;  // null: useDevCid
    static DownloadStrategy download(std::shared_ptr<OVNTARN3Protocol> f) { return {std::move(f)}; }
    static DownloadStrategy useDevCid() { return {}; }
  };

  struct Dependencies {
    std::shared_ptr<BootstrapConfigurating> config;
    std::shared_ptr<XPCClientHelping> xpcClientHelper;
    std::shared_ptr<BootstrapperUtility> utilities;
    std::shared_ptr<TARN3Providing> tarn3Provider;
    std::shared_ptr<PreflightCheckerProviding> preflightCheckerProviding;
    std::shared_ptr<RegistrationProviding> registrationProvider;
    std::shared_ptr<ALCPolicyManagerProviding> alcPolicyManagerProviding;
    std::shared_ptr<BootstrapService> registrationValuesService;
    std::shared_ptr<OVNXPCServiceHelperProtocol> xpcServiceHelper;
    std::shared_ptr<SystemChecking> systemChecks;
  };

  static std::shared_ptr<DownloadController> make(Dependencies dependencies);
  explicit DownloadController(Dependencies dependencies);

  // The whole flow. Returns the last state of the install channel after the install tool ran
  // (or could not be run); throws BootstrapDownloaderError for a known failure, anything else
  // for an unknown one.
  std::int64_t run();

  // The steps, each throwing BootstrapDownloaderError.
  void exitOnDisplayUsage();
  void exitIfConfigInvalid();
  void checkFsSecurity();
  void checkSystemUmask();
  platform::foundation::Bundle getBundleOrExit();
  void preflightChecks(PreflightChecking& preflightChecker, const BootstrapConfigurating& config);
  RegistrationResponse performRegistration(Registering& registrator);
  TARN3HandlerDirectories makeTemporaryDirectoriesForTARN3(
      const platform::foundation::Bundle& mainBundle);
  void downloadAndRetailPackages(const DownloadStrategy& strategy,
                                 const ALCPolicyManaging& policyManager,
                                 const TARN3HandlerDirectories& directories);
  bool trySyncUsingUpdateCacheIfAvailable(const ALCPolicyManaging& policyManager,
                                          OVNTARN3Protocol& facade);
  void writeYotConfiguration(const platform::foundation::Value::Dictionary& config);
  void cleanUpTemporaryDirectories();
  // The clean-up's first half: the folders, without letting the services go.
  void removeTemporaryDirectories();

  // The progress link.
  void connectToStatusUpdateXPCService();
  void updateState(std::int64_t state);
  void cancelInstall() override;
  // Disconnects the listener and stops the controller service.
  void disconnectServices();

  bool isCancelled() const { return isCancelled_.load(); }
  std::shared_ptr<DownloadStatusListenerService> downloadStatusService() const;
  std::optional<TARN3HandlerDirectories> temporaryDirectories() const {
    return temporaryDirectories_;
  }
  const Dependencies& dependencies() const { return d_; }

 private:
  // The state an incompatible system reports, from the checker's reasons.
  static OVNInstallerState incompatibleSystemState(const PreflightChecking::Array& reasons);

  Dependencies d_;
  mutable std::mutex serviceMutex_;
  std::shared_ptr<DownloadStatusListenerService> downloadStatusService_;
  std::atomic<bool> isCancelled_{false};
  std::optional<TARN3HandlerDirectories> temporaryDirectories_;
};

// The end of the process for a run's outcome: the line, the clean-up and the final state on the
// download channel; answers the exit code. `run` is the run (DownloadController::run()).
int finishRun(DownloadController& controller, const std::function<std::int64_t()>& run);
