/*
 * Runs one bootstrap as a straight sequence of steps: checks, registration, policy, download,
 * extraction, then the install tool. A step that cannot go on throws BootstrapDownloaderError with
 * its state, which unwinds run() into finishRun(), where the state becomes the exit code. Progress
 * goes the other way, through updateState() to the listener proxy that the connection handler
 * stores under serviceMutex_. A cancel only sets an atomic flag, which the flow reads at a few
 * fixed points. The listener link is requested before the first state is sent, and the final state
 * has to go out before disconnectServices().
 */
#include "bootstrap/DownloadController.h"

#include <filesystem>

#include "Shared/OVNBootstrapPreflight.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "Shared/OVNTamperProtection.h"
#include "bootstrap/InstallController.h"
#include "bootstrap/Timing.h"
#include "bootstrap/UpdatePolicyParser.h"
#include "foundation/OrvaneKit/TARN3Common.h"
#include "foundation/OrvaneKit/TARN3Constants.h"
#include "foundation/OrvaneLogger.h"
#include "ipc/OVNXPCClientHelper.h"
#include "network/OVNRemoteServer.h"
#include "platform/dispatch/Group.h"
#include "platform/sys/Paths.h"
#include "trust/OVNSigningValidator.h"

using platform::foundation::Bundle;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// Formats logged here use %{public}s for values meant to be readable in the system log.
const platform::log::Log& installLog() { return OrvaneLogger::install(); }

// The error out-parameter of a facade call, for a failure that sets none.
Error unsetError() { return Error("com.orvane.quarnel.tarn3", 0); }

// Being noreturn, it can close a catch block in a function that returns a value, as
// performRegistration() does, without a dummy return.
[[noreturn]] void fail(OVNInstallerState state) { throw BootstrapDownloaderError(state); }

// A dictionary's string value; a value of another type counts as absent.
std::optional<std::string> stringFor(const Value::Dictionary& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

}  // namespace

// --- The listener's client helper.

ListenerClientHelper::ListenerClientHelper() : helper_(std::make_unique<OVNXPCClientHelper>()) {}
// Defined here because the header only forward-declares OVNXPCClientHelper, and unique_ptr needs
// the complete type to delete it.
ListenerClientHelper::~ListenerClientHelper() = default;

void ListenerClientHelper::connectService(const std::string& serviceName, StatusHandler handler) {
  helper_->connectService(
      serviceName,
      platform::xpc::XPCInterface::interfaceWithProtocol<DownloadStatusListenerService>(),
      [handler = std::move(handler)](OVNXPCClientHelper::Proxy proxy) {
        // The cast yields null for a null proxy as well as for one of another type, so the handler
        // has to accept null; updateState() then just skips sending.
        handler(std::dynamic_pointer_cast<DownloadStatusListenerService>(proxy));
      });
}

void ListenerClientHelper::disconnectService(const std::string& serviceName) {
  helper_->disconnectService(serviceName);
}

// --- Providers and system checks.

std::shared_ptr<PreflightChecking> PreflightCheckerProvider::makePreflightChecker(
    const Bundle& mainBundle) const {
  return OVNBootstrapPreflight::initWithMainBundle(mainBundle, configuration_);
}

std::optional<std::string> SystemChecks::insecureFileSystemMessage() const {
  return OVNFilePermissionsChecker::messageForInsecureFileSystemAndNotify(true);
}

std::optional<std::string> SystemChecks::misconfiguredUmaskMessage() const {
  return OVNFilePermissionsChecker::messageForMisconfiguredSystemUmaskAndNotify(true);
}

bool SystemChecks::isSignedCodeValid(const std::string& path) const {
  return OVNSigningValidator::isSignedCodeValid(path);
}

bool SystemChecks::enforceRootExecutablePermissions(const std::string& path) const {
  return OVNFilePermissionsChecker::enforceRootExecutablePermissions(path);
}

// --- The controller.

std::shared_ptr<DownloadController> DownloadController::make(Dependencies dependencies) {
  // run() calls shared_from_this() and weak_from_this(), which need an object already owned by a
  // shared_ptr. On a stack instance the former would throw std::bad_weak_ptr.
  return std::make_shared<DownloadController>(std::move(dependencies));
}

DownloadController::DownloadController(Dependencies dependencies) : d_(std::move(dependencies)) {}

// Hands out a copy taken under the lock. The caller then uses the proxy without holding the mutex,
// and a reconnection that replaces the member meanwhile cannot destroy the proxy in use.
std::shared_ptr<DownloadStatusListenerService> DownloadController::downloadStatusService() const {
  std::lock_guard lock(serviceMutex_);
  return downloadStatusService_;
}

std::int64_t DownloadController::run() {
  // The progress link to the installer application, then the daemon's own cancel service.
  connectToStatusUpdateXPCService();
  // Started ahead of the checks so that a cancel can already arrive while they run; it takes
  // effect at the next isCancelled() test, the first of which is in the download step.
  d_.xpcServiceHelper->startService(
      kOVNBootstrapDownloadControllerServiceName,
      platform::xpc::ExportedObject::of<DownloadControllerService>(shared_from_this()),
      platform::xpc::XPCInterface::interfaceWithProtocol<DownloadControllerService>());

  // The command line (usage, validity), the system folders and umask, and the bundle.
  exitOnDisplayUsage();
  // Comes after the usage test, so a command line that asks for usage ends with the success state
  // even when the configuration is not valid.
  exitIfConfigInvalid();
  updateState(OVNInstallerStatePreparing);
  checkFsSecurity();
  checkSystemUmask();
  Bundle bundle = getBundleOrExit();

  // The preflight checks, each failure with its own state.
  auto preflightChecker = d_.preflightCheckerProviding->makePreflightChecker(bundle);
  // The same checker object is used again below for the registration, the cloud settings, the
  // management-client configuration and the desired features.
  preflightChecks(*preflightChecker, *d_.config);

  // Registration, then the service that hands its values to the install tool.
  updateState(OVNInstallerStateReadyToDownload);
  updateState(OVNInstallerStateRegistering);
  auto registrator =
      d_.registrationProvider->registrator(preflightChecker, d_.config, d_.utilities);
  RegistrationResponse registration = performRegistration(*registrator);
  BootstrapService::start(d_.registrationValuesService, d_.xpcServiceHelper);
  d_.registrationValuesService->setRegistrationValues(registration);
  d_.registrationValuesService->setBootstrapConfig(d_.config);
  d_.registrationValuesService->setPreflightChecker(preflightChecker);
  installLog().log("BootstrapRuxDownloader: Registration did complete with username: %{public}s",
                   registration.username);

  // Token and update policy. Their errors are not the run's own: state 1.
  auto policyManager = d_.alcPolicyManagerProviding->make(
      registration.username, registration.password, registration.yotServerUrl);
  // Has to precede the reads of alcPolicy(), tenantId() and jwtToken() below, which take their
  // values from this manager.
  policyManager->fetchPrereqs();

  // The cache folders, the repository facade, and the download with its extraction.
  TARN3HandlerDirectories directories = makeTemporaryDirectoriesForTARN3(bundle);
  // An absent cloud configuration becomes an empty dictionary, so the lookups below find nothing
  // and leave their options unset.
  Value::Dictionary cloudConfig = preflightChecker->cloudConfig().value_or(Value::Dictionary{});
  std::optional<bool> useHttps;
  // Three outcomes: true, false or not specified. A value of another type, such as the string
  // "true", counts as not specified.
  if (const Value* v = cloudConfig.find("RUXUseHttps"); v && v->isBoolean()) useHttps = v->asBool();
  const ALCPolicy policy = policyManager->alcPolicy();
  // Receives a bare pointer to the policy manager. policyManager is declared earlier in this
  // function and so is destroyed after parameters.
  RuxParameters parameters(directories, useHttps, stringFor(cloudConfig, "RUXLocation"),
                           stringFor(cloudConfig, "CDNLocation"), policyManager.get(),
                           d_.config->productId(), d_.config->subscriptionId(),
                           policy.fixedVersionToken);
  auto facade = d_.tarn3Provider->makeTarn3Wrapper(parameters.product,
                                                   OrvaneKit::TARN3Constants::defaultPlatform,
                                                   parameters.subscription, parameters);
  // Tenant, device and token are set before the facade is moved into the strategy; after that move
  // the local pointer is null.
  facade->setTenantId(policyManager->tenantId(), policyManager->deviceId());
  facade->setJwt(policyManager->jwtToken());
  // A strategy without a facade is the signal for the developer folder, and
  // downloadAndRetailPackages() then skips request, sync and extraction.
  const DownloadStrategy strategy = directories.usingDevCid
                                        ? DownloadStrategy::useDevCid()
                                        : DownloadStrategy::download(std::move(facade));
  downloadAndRetailPackages(strategy, *policyManager, directories);

  // The fixed version installed, a last look at a cancel, and the management client's
  // configuration file.
  d_.registrationValuesService->setInstalledFixedVersionToken(policy.fixedVersionToken);
  // The flag is not read again in this function, so a later cancel does not stop the steps below
  // from here.
  if (isCancelled()) fail(OVNInstallerStateUserCancelled);
  Value::Dictionary yotConfig = preflightChecker->yotConfig();
  yotConfig.set("CommandLineArgsEnabled", Value(true));
  writeYotConfiguration(yotConfig);

  // The install tool: its status is the run's result.
  std::optional<std::string> desiredFeatures;
  // Without a checker configuration, or with a value that is not a string, desiredFeatures stays
  // unset.
  if (auto config = preflightChecker->config())
    desiredFeatures = stringFor(*config, "DesiredFeatures");
  // The proxy is the one held at this moment: a later reconnection replaces downloadStatusService_
  // but not the pointer passed here.
  InstallController installController(d_.utilities, d_.config, downloadStatusService(),
                                      d_.systemChecks);
  const std::int64_t installState = installController.launchInstaller(
      directories, desiredFeatures, d_.config->notificationId(), policy.telemetryServer);

  // Done: the progress link and the cancel service go.
  disconnectServices();
  // A failing status is returned, not thrown, and finishRun() sends nothing more for it. That is
  // why the services can be let go first.
  return installState;
}

void DownloadController::exitOnDisplayUsage() {
  // Throwing the success state is how the run stops early without being a failure; finishRun()
  // turns it into exit code 0.
  if (!d_.config->displayUsage()) return;
  installLog().log("BootstrapRuxDownloader: displayUsage, exit()");
  fail(OVNInstallerStateSuccess);
}

void DownloadController::exitIfConfigInvalid() {
  if (d_.config->isValid()) return;
  installLog().error("BootstrapRuxDownloader: config not valid, exit()");
  fail(OVNInstallerStateConfigurationInvalid);
}

void DownloadController::checkFsSecurity() {
  // A message means trouble and no message means the check passed, so the if body is the failure
  // path. checkSystemUmask() reads its result the same way.
  if (auto message = d_.systemChecks->insecureFileSystemMessage()) {
    installLog().error("BootstrapRuxDownloader: Installation failed. %s", *message);
    fail(OVNInstallerStatePathInsecure);
  }
}

void DownloadController::checkSystemUmask() {
  if (auto message = d_.systemChecks->misconfiguredUmaskMessage()) {
    installLog().error("BootstrapRuxDownloader: Installation failed. %s", *message);
    fail(OVNInstallerStateUmaskMisconfigured);
  }
}

Bundle DownloadController::getBundleOrExit() {
  auto path = d_.config->bundlePath();
  std::optional<Bundle> bundle;
  // The order matters: the bundle is opened only after its path is known and its security check
  // has passed. A missing path, a failed check and a bundle that cannot be opened all end in the
  // same state.
  if (path && d_.utilities->validateBundleSecurity(*path)) bundle = Bundle::bundleWithPath(*path);
  if (!bundle) {
    installLog().error("BootstrapRuxDownloader: bundle not found or was damaged, exit()");
    fail(OVNInstallerStateInstallerDamaged);
  }
  return *bundle;
}

OVNInstallerState DownloadController::incompatibleSystemState(
    const PreflightChecking::Array& reasons) {
  // Entries that are not strings are skipped, not treated as an error.
  auto has = [&](const char* reason) {
    for (const auto& r : reasons)
      if (r.isString() && *r.asString() == reason) return true;
    return false;
  };
  // Priority is set by these tests, not by the order of the reasons. For example,
  // InsufficientDiskSpace followed by InvalidOSVersion still gives the OS version state. An empty
  // list or an unknown reason falls through to the general failure.
  if (has("InvalidOSVersion")) return OVNInstallerStateInvalidOSVersion;
  if (has("InsufficientDiskSpace")) return OVNInstallerStateInsufficientDiskSpace;
  if (has("InvalidSystemForDeviceEncryption")) return OVNInstallerStateIncompatibleSystem;
  return OVNInstallerStateFailed;
}

void DownloadController::preflightChecks(PreflightChecking& checker,
                                         const BootstrapConfigurating& config) {
  installLog().debug("BootstrapRuxDownloader: preflightChecks()");
  // The first failing check decides the state, so reordering these lines changes what is reported
  // when several conditions fail together.
  if (!checker.systemIsCompatible())
    fail(incompatibleSystemState(checker.incompatibleSpecifications()));
  if (!checker.filePermissionIsSecure()) fail(OVNInstallerStatePathInsecure);
  if (!checker.systemUmaskIsCorrect()) fail(OVNInstallerStateUmaskMisconfigured);
  if (!checker.checkCrossgrade()) fail(OVNInstallerStateIncompatibleProduct);
  if (checker.isCurrentProductInstalled()) fail(OVNInstallerStateAlreadyInstalled);
  // The password is looked at only when the checker requires one; otherwise the second operand is
  // not evaluated.
  if (checker.isTamperPasswordRequired() &&
      !OVNTamperProtection::checkTamperPassword(config.tamperPassword()))
    fail(OVNInstallerStateTamperAuthenticationFailed);
  // Tested ahead of the token and the validity, so an absent file is reported as missing and not
  // as an invalid configuration.
  if (checker.isCloudConfigFileMissing()) fail(OVNInstallerStateExternalFileMissing);
  // Sent before the token is asked for, and the matching "received" state only once it is there.
  // The listener therefore sees "requested" followed by either "received" or the token failure.
  updateState(OVNInstallerStateDeploymentTokenRequested);
  if (!checker.hasDeploymentToken()) fail(OVNInstallerStateDeploymentTokenFailed);
  updateState(OVNInstallerStateDeploymentTokenReceived);
  if (!checker.isCloudConfigValid()) fail(OVNInstallerStateConfigurationInvalid);
}

RegistrationResponse DownloadController::performRegistration(Registering& registrator) {
  // Whatever either call throws is replaced by the one registration state, so callers see no other
  // exception from here. Certificates are loaded first, ahead of the endpoint's registration.
  try {
    registrator.loadOptionalCertificatesIfPresent();
    return registrator.registerEndpoint();
  } catch (...) {
    installLog().error("BootstrapRuxDownloader: Registration failed");
    fail(OVNInstallerStateRegistrationFailed);
  }
}

TARN3HandlerDirectories DownloadController::makeTemporaryDirectoriesForTARN3(
    const Bundle& mainBundle) {
  try {
    auto resources = mainBundle.resourcePath();
    if (!resources) {
      installLog().error("BootstrapRuxDownloader: Bundle resourceURL was nil, exit()");
      // Caught by the handler below, so a missing resource folder ends in the same state as a
      // failure to create the folders.
      throw std::runtime_error("no resource folder");
    }
    // The utilities secure the cache folder (root's, 0755, whatever the umask) and refuse one
    // that was planted before they look for the developer folder or write anything.
    TARN3HandlerDirectories directories =
        d_.utilities->makeTemporaryDirectoriesForTARN3(*resources);
    // Recorded only after the utilities succeed. When creation throws, the member stays empty and
    // removeTemporaryDirectories() has nothing to delete.
    temporaryDirectories_ = directories;
    return directories;
  } catch (...) {
    installLog().error("BootstrapRuxDownloader: Couldn't create cache directories, exit()");
    fail(OVNInstallerStateCacheUpdateFailed);
  }
}

bool DownloadController::trySyncUsingUpdateCacheIfAvailable(const ALCPolicyManaging& policyManager,
                                                            OVNTARN3Protocol& facade) {
  // False means "use the normal sync" and covers both no cache in the policy and no server that
  // worked; neither ends the run.
  const ALCPolicy policy = policyManager.alcPolicy();
  if (!policy.updateCacheDict) return false;
  UpdateCaches caches(*policy.updateCacheDict);
  // Set before the loop so that the certificates are in place for the first attempt.
  d_.tarn3Provider->setCurrentUpdateCacheCerts(caches.certificates);
  for (const auto& server :
       OVNRemoteServerHelper::shared().sortRemoteServerLocations(caches.remoteServers)) {
    const std::string host = server->hostname();
    installLog().log("Attempting sync using update cache: %{public}s", host);
    // A fresh error for each server keeps one server's message from being logged for the next.
    // With two servers where the first fails, its error is logged, the second is tried, and a
    // success there returns at once.
    Error error = unsetError();
    if (facade.syncWithUpdateCache("https://" + host + "/v3", &error)) return true;
    installLog().error("Failed to sync using update cache %{public}s: %{public}s", host,
                       error.localizedDescription());
  }
  return false;
}

void DownloadController::downloadAndRetailPackages(const DownloadStrategy& strategy,
                                                   const ALCPolicyManaging& policyManager,
                                                   const TARN3HandlerDirectories&) {
  if (!strategy.facade) {
    installLog().log("BootstrapRuxDownloader: Using dev_CID. Skipping download");
    updateState(OVNInstallerStateSuccess);
    return;
  }
  OVNTARN3Protocol& facade = *strategy.facade;
  // The error is taken by reference on purpose: in check(call(&error), error) the order of
  // argument evaluation is unspecified, and a copy could be made before the call fills it in.
  auto check = [](bool ok, const Error& error) {
    if (!ok) throw error;
  };
  try {
    installLog().log("BootstrapRuxDownloader: starting RUX request");
    updateState(OVNInstallerStatePreparingDownload);
    Error error = unsetError();
    check(facade.performRuxRequest(&error), error);
    updateState(OVNInstallerStateDownloading);
    // A cancel is noticed here and again before extraction, so one that arrives during the sync
    // waits until the sync returns.
    if (isCancelled()) fail(OVNInstallerStateUserCancelled);
    // The regular sync runs only when no update cache delivered.
    if (!trySyncUsingUpdateCacheIfAvailable(policyManager, facade))
      check(facade.sync(&error), error);
    updateState(OVNInstallerStateDownloaded);
    updateState(OVNInstallerStateRetailing);
    if (isCancelled()) fail(OVNInstallerStateUserCancelled);
    // Extraction comes before the purge, and a failure in either one skips the steps after it,
    // including the success state.
    check(facade.extractPackages(&error), error);
    check(facade.purge(&error), error);
    OrvaneKit::TARN3Common::bundleOrvaneInstaller();
    updateState(OVNInstallerStateSuccess);
  } catch (const BootstrapDownloaderError&) {
    // BootstrapDownloaderError is a std::exception, so without this clause a user cancel would be
    // caught below and reported as a failed download.
    throw;
  } catch (const Error& error) {
    installLog().error("BootstrapRuxDownloader: Error while downloading: %{public}s",
                       error.localizedDescription());
    fail(OVNInstallerStateDownloadFailed);
  } catch (const std::exception& error) {
    installLog().error("BootstrapRuxDownloader: Error while downloading: %{public}s",
                       std::string(error.what()));
    fail(OVNInstallerStateDownloadFailed);
  }
}

void DownloadController::writeYotConfiguration(const Value::Dictionary& config) {
  // A std::exception is logged and goes no further, so the install continues even though the file
  // was not written.
  try {
    d_.utilities->writeYotConfiguration(config);
  } catch (const std::exception& error) {
    installLog().error("Error writing the YOT config to disk: %s", std::string(error.what()));
  }
}

void DownloadController::cleanUpTemporaryDirectories() {
  // finishRun() calls the two halves itself instead, because it has to send the final state
  // between them.
  removeTemporaryDirectories();
  disconnectServices();
}

void DownloadController::removeTemporaryDirectories() {
  installLog().debug("Cleaning temporary directories");
  // Empty when the run ended before the folders were made.
  if (temporaryDirectories_) {
    try {
      d_.utilities->removeItem(temporaryDirectories_->repoDirectory);
      // The developer folder was there before the run and is kept; only an unpacked-bundle folder
      // made for this run is removed.
      if (!temporaryDirectories_->usingDevCid)
        d_.utilities->removeItem(temporaryDirectories_->cidDirectory);
    } catch (const std::exception& error) {
      installLog().error("Failed to clean up temporary directories: %s", std::string(error.what()));
    }
  }
}

void DownloadController::disconnectServices() {
  // After this the listener gets no further states, so the caller has to send its last one first.
  d_.xpcClientHelper->disconnectService(kOVNBootstrapdownloadStatusListnerServiceName);
  d_.xpcServiceHelper->stopService(kOVNBootstrapDownloadControllerServiceName);
}

// --- The progress link.

void DownloadController::connectToStatusUpdateXPCService() {
  // The box: the group until the first status call empties it.
  struct Box {
    // Needed because the handler may run on another thread while this function is waiting or
    // giving up.
    std::mutex mutex;
    std::shared_ptr<platform::dispatch::Group> group;
  };
  // Shared with the handler, which is called again on reconnection and so outlives this function.
  auto box = std::make_shared<Box>();
  box->group = std::make_shared<platform::dispatch::Group>();
  // Entered before connecting: the handler may fire at once, and its leave() needs a matching
  // enter().
  box->group->enter();
  // A second reference, because the handler moves the pointer out of the box while this function
  // still has to wait on the group.
  auto group = box->group;
  // The client helper belongs to the controller's dependencies and keeps the handler, so a strong
  // pointer in it would form a cycle and the controller would not be freed.
  std::weak_ptr<DownloadController> weak = weak_from_this();
  d_.xpcClientHelper->connectService(
      kOVNBootstrapdownloadStatusListnerServiceName,
      [weak, box](std::shared_ptr<DownloadStatusListenerService> proxy) {
        OrvaneLogger::xpc().log("New connection to %s",
                                std::string(kOVNBootstrapdownloadStatusListnerServiceName));
        if (auto self = weak.lock()) {
          // The proxy is stored before the group is left, so once the wait ends it is visible to
          // updateState(). A lost link stores null here.
          std::lock_guard lock(self->serviceMutex_);
          self->downloadStatusService_ = std::move(proxy);
        }
        std::shared_ptr<platform::dispatch::Group> g;
        {
          std::lock_guard lock(box->mutex);
          // Moving empties the box, so only the first call finds a group and leaves it; later
          // reconnections just replace the proxy.
          g = std::move(box->group);
        }
        if (g) g->leave();
      });
  bool waiting;
  {
    std::lock_guard lock(box->mutex);
    waiting = box->group != nullptr;
  }
  // The handler has already run during connectService(), so there is nothing to wait for.
  if (!waiting) return;
  const auto wait = bootstrapTiming().listenerWait;
  // Nonzero means the wait timed out. This does not fail the run: it goes on without a listener,
  // and a late connection still stores its proxy for the states that follow.
  if (group->wait(platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, wait)) !=
      0) {
    OrvaneLogger::xpc().error("Timed out after waiting 3 seconds to connect to %s",
                              std::string(kOVNBootstrapdownloadStatusListnerServiceName));
    // Late status calls must not leave a group nobody waits for any more.
    std::lock_guard lock(box->mutex);
    // The handler may have taken the group between the timeout and this lock. Whoever finds it in
    // the box does the leaving, so enter() is balanced exactly once.
    if (box->group) {
      box->group.reset();
      group->leave();
    }
  }
}

void DownloadController::updateState(std::int64_t state) {
  installLog().log("Update installer state to %{public}ld", static_cast<long>(state));
  // Without a proxy the state is only logged; it is not queued for a later connection.
  if (auto service = downloadStatusService()) service->downloadStatusUpdateWithNewStatus(state);
}

void DownloadController::cancelInstall() {
  installLog().log("DownloadController: setting cancel flag");
  // Interrupts nothing by itself. It is atomic because the call comes through the cancel service,
  // while the run reads the flag on its own thread.
  isCancelled_.store(true);
}

// --- The end of the process.

int finishRun(DownloadController& controller, const std::function<std::int64_t()>& run) {
  try {
    const std::int64_t installState = run();
    // A failed install phase is not a success: any status but 0 is the exit code, whether or
    // not it is one of the installer's failure states (a tool may end with 127 or 255). A status
    // an exit code cannot carry is reported as 1.
    if (installState == OVNInstallerStateSuccess) return 0;
    // For example, 127 stays 127, while 256 and -1 become the general failure. Passed on as it is,
    // 256 would be cut to its low eight bits and look like success.
    return installState > 0 && installState < 256 ? static_cast<int>(installState)
                                                  : static_cast<int>(OVNInstallerStateFailed);
  } catch (const BootstrapDownloaderError& error) {
    const std::int64_t state = error.state();
    // Reached when a step ends the run early without a failure, as the usage request does.
    if (state == OVNInstallerStateSuccess) {
      controller.updateState(state);
      return 0;
    }
    installLog().log("BootstrapRuxDownloader encountered error %{public}ld. Exiting...",
                     static_cast<long>(state));
    // The failure state goes out before the link to the listener is let go: sent after the
    // clean-up's disconnect, it never reached the application.
    controller.removeTemporaryDirectories();
    controller.updateState(state);
    controller.disconnectServices();
    return static_cast<int>(state);
  } catch (const Error& error) {
    installLog().error("BootstrapRuxDownloader encountered error %{public}s",
                       error.localizedDescription());
  } catch (const std::exception& error) {
    installLog().error("BootstrapRuxDownloader encountered error %{public}s",
                       std::string(error.what()));
  } catch (...) {
    installLog().error("BootstrapRuxDownloader encountered error %{public}s",
                       std::string("unknown error"));
  }
  // The three handlers above fall through to here: an error without a state of its own is reported
  // as the general failure, to the listener and as the exit code alike.
  controller.updateState(OVNInstallerStateFailed);
  return OVNInstallerStateFailed;
}
