/*
 * Registers this computer with the management service and makes the handler's asynchronous
 * callbacks look like one blocking call. Construction fills in default sources and gives the HTTP
 * helper a server authenticator; loadOptionalCertificatesIfPresent can add certificates to that
 * same authenticator, so it belongs before registerEndpoint. registerEndpoint stores a
 * continuation, looks up token and server, collects the computer status, starts the handler and
 * waits. The completion and failure callbacks, or a local failure, take the continuation out under
 * the mutex, so a registration is answered once. The small classes at the top adapt platform
 * queries to the interfaces the status is built from.
 */
#include "bootstrap/Registration.h"

#include "foundation/NSArray+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "network/OVNNetworkStatusInfo.h"
#include "platform/foundation/Bundle.h"
#include "platform/log/Log.h"
#include "platform/sys/ConsoleUser.h"
#include "platform/sys/Paths.h"
#include "platform/sys/SystemInfo.h"
#include "trust/OVNSigningValidator.h"
#include "trust/ZelKeychainPasswordGenerator.h"

using platform::foundation::Value;

namespace {

// A missing dictionary, a missing key and a value that is not a string all give nullopt. An empty
// string is a value and is returned as such, so callers that fall back on nullopt do not fall back
// on "".
std::optional<std::string> stringFor(const std::optional<Value::Dictionary>& dictionary,
                                     const char* key) {
  if (!dictionary) return std::nullopt;
  const Value* value = dictionary->find(key);
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  // Text made only of blanks has no first character to keep; without this return, npos would reach
  // substr as a start position and throw. For " ab " first is 1 and last is 2, so two characters
  // are kept.
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The first element of a list of strings.
std::string firstAddress(const Value::Dictionary& entry, const char* key) {
  const Value* value = entry.find(key);
  const auto* list = value ? value->asArray() : nullptr;
  if (!list || list->empty()) return {};
  for (const auto& element : *list) {
    if (!element.isString()) return {};
  }
  return *list->front().asString();
}

}  // namespace

// --- Sources of the computer status.

NetworkStatusInfoMonitor::NetworkStatusInfoMonitor(std::shared_ptr<OVNNetworkStatusInfo> monitor)
    : monitor_(monitor ? std::move(monitor) : std::make_shared<OVNNetworkStatusInfo>()) {}

// The monitor passes plain values, so both optionals are set whenever the handler is called
// through this class. The null checks in registrationStatus matter for other implementations of
// the interface.
void NetworkStatusInfoMonitor::startMonitoring(Handler handler) {
  monitor_->startMonitoringWithHandler(
      [handler = std::move(handler)](const std::string& primary, const Dictionary& interfaces) {
        handler(primary, interfaces);
      });
}

void NetworkStatusInfoMonitor::stopMonitoring() { monitor_->stopMonitoring(); }

NSProcessInfo::OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
  return NSProcessInfo::osVersion();
}

std::string ProcessInfo::operatingSystemVersionString() const {
  return platform::sys::operatingSystemVersionString();
}

std::optional<std::string> KeychainSerialNumberProvider::machineSerialNumber() const {
  return ZelKeychainPasswordGenerator::machineSerialNumber();
}

UsernameProvider::UsernameProvider() : SCDynamicStoreCopyConsoleUser(&platform::sys::consoleUser) {}

std::optional<std::string> UsernameProvider::currentConsoleUsername() const {
  // Calling an empty std::function would throw; a provider built without a query reports no user
  // instead.
  if (!SCDynamicStoreCopyConsoleUser) return std::nullopt;
  auto user = SCDynamicStoreCopyConsoleUser();
  // "loginwindow": nobody is logged in at the console.
  if (!user || *user == "loginwindow") return std::nullopt;
  return user;
}

// Builds the record in one pass from the helper, the network monitor and the small providers. The
// order of the steps counts: the helper is loaded before it is read, and the last-user string
// comes last because it needs fields set earlier.
OVNYotComputerStatus OVNYotComputerStatusRegistration::registrationStatus(
    const BootstrapConfigurating& bootstrapConfig, ComputerStatusHelping& helper,
    NetworkStatusHelping& networkStatusHelper, const ProcessInfoProviding& processInfo,
    const MachineSerialNumberProviding& serialNoProviding,
    const UsernameProviding& usernameProvider) {
  OVNYotComputerStatus status;
  // The helper keeps state: these two calls come before the first getter below, and both get the
  // overrides from the configuration.
  helper.fetchComputerStatusWithOverrides(bootstrapConfig.overridableComputerDetails());
  helper.updateComputerDetailsWithOverrides(bootstrapConfig.overridableComputerDetails());
  status.domainName = helper.domainName();
  status.isInDomain = helper.isInDomain();
  status.computerName = helper.computerName();
  status.computerDescription = helper.computerDescription();
  status.operatingSystem = helper.operatingSystem();

  // The handler writes to a local by reference. That holds only because startMonitoring calls it
  // before returning and monitoring is stopped before status goes out of scope; an implementation
  // that calls back later would write to a dead object.
  networkStatusHelper.startMonitoring(
      [&status](const std::optional<std::string>& primary,
                const std::optional<Value::Dictionary>& interfaces) {
        // Without interface data the addresses and the MAC list keep their defaults.
        if (!interfaces) return;
        const Value* entry = primary ? interfaces->find(*primary) : nullptr;
        const auto* primaryEntry = entry ? entry->asDictionary() : nullptr;
        // With no primary interface, or one missing from the dictionary, both addresses become
        // empty, but the MAC addresses below are still collected.
        status.ipv4 = primaryEntry ? firstAddress(*primaryEntry, "inet") : std::string();
        status.ipv6 = primaryEntry ? firstAddress(*primaryEntry, "inet6") : std::string();
        std::vector<std::string> macs;
        // Runs over all interfaces, not just the primary one. Entries without a string "mac" are
        // skipped, and duplicates are kept.
        for (const auto& [name, value] : *interfaces) {
          const auto* item = value.asDictionary();
          const Value* mac = item ? item->find("mac") : nullptr;
          if (mac && mac->isString()) macs.push_back(trimmed(*mac->asString()));
        }
        status.macAddresses = std::move(macs);
      });
  networkStatusHelper.stopMonitoring();

  status.fqdn = helper.fqdn();
  status.processorArchitecture = helper.processorArchitecture();
  const auto version = processInfo.operatingSystemVersion();
  // The version goes out as three separate strings: 14.5.0 becomes "14", "5" and "0".
  status.osMajorVersion = std::to_string(version.majorVersion);
  status.osMinorVersion = std::to_string(version.minorVersion);
  status.bugFixVersion = std::to_string(version.patchVersion);
  status.osName = processInfo.operatingSystemVersionString();
  // Serial number and device group are assigned only when known; otherwise the record's defaults
  // stay.
  if (auto serial = serialNoProviding.machineSerialNumber()) status.hardwareSerialNumber = *serial;
  if (auto group = bootstrapConfig.deviceGroup()) status.deviceGroup = *group;
  // Reads computerName and domainName back from the record, so it has to follow their assignment.
  // No console user is passed on as an empty name.
  status.lastLoggedOnUser = helper.buildLastLoggedOnUserString(
      usernameProvider.currentConsoleUsername().value_or(""), status.computerName,
      status.domainName, bootstrapConfig.enablePreferredDomainName());
  return status;
}

// --- Registration.

std::shared_ptr<Registering> RegistrationProvider::registrator(
    std::shared_ptr<PreflightChecking> preflightChecker,
    std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
    std::shared_ptr<BootstrapperUtility> utilities) const {
  // The null handler makes Registration create its own on first use, with itself as the delegate.
  return Registration::make(std::move(preflightChecker), std::move(bootstrapConfig), nullptr,
                            std::move(utilities));
}

// Creation goes through make_shared because handler() relies on weak_from_this, which yields an
// empty pointer for an object no shared_ptr owns. The private Key steers callers to this function.
std::shared_ptr<Registration> Registration::make(
    std::shared_ptr<PreflightChecking> preflightChecker,
    std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
    std::shared_ptr<RegistrationHandling> registrationHandler,
    std::shared_ptr<BootstrapperUtility> utilities,
    std::shared_ptr<OrvaneKit::OSFFileManagerProtocol> fileManager,
    std::shared_ptr<OVNYotHttpHelper> httpHelper, StatusSources sources) {
  return std::make_shared<Registration>(Key{}, std::move(preflightChecker),
                                        std::move(bootstrapConfig), std::move(registrationHandler),
                                        std::move(utilities), std::move(fileManager),
                                        std::move(httpHelper), std::move(sources));
}

Registration::Registration(Key, std::shared_ptr<PreflightChecking> preflightChecker,
                           std::shared_ptr<BootstrapConfigurating> bootstrapConfig,
                           std::shared_ptr<RegistrationHandling> registrationHandler,
                           std::shared_ptr<BootstrapperUtility> utilities,
                           std::shared_ptr<OrvaneKit::OSFFileManagerProtocol> fileManager,
                           std::shared_ptr<OVNYotHttpHelper> httpHelper, StatusSources sources)
    : preflightChecker_(std::move(preflightChecker)),
      bootstrapConfig_(std::move(bootstrapConfig)),
      utilities_(std::move(utilities)),
      fileManager_(fileManager ? std::move(fileManager)
                               : std::static_pointer_cast<OrvaneKit::OSFFileManagerProtocol>(
                                     OrvaneKit::OSFFileManager::defaultManager())),
      httpHelper_(httpHelper ? std::move(httpHelper) : OVNYotHttpHelper::sharedHelper()),
      sources_(std::move(sources)),
      serverAuthenticator_(std::make_shared<OVNYotServerAuthenticator>()),
      handler_(std::move(registrationHandler)) {
  // Each source is defaulted on its own, so a caller can replace one, such as the username
  // provider, and keep the platform's for the rest.
  if (!sources_.makeHelper) {
    sources_.makeHelper = [] {
      return std::make_unique<OVNYotComputerStatusHelper>(
          OVNYotComputerStatusHelper::withSettingsClients());
    };
  }
  if (!sources_.networkStatusHelper) {
    sources_.networkStatusHelper = std::make_shared<NetworkStatusInfoMonitor>();
  }
  if (!sources_.processInfo) sources_.processInfo = std::make_shared<ProcessInfo>();
  if (!sources_.serialNoProviding) {
    sources_.serialNoProviding = std::make_shared<KeychainSerialNumberProvider>();
  }
  if (!sources_.usernameProvider) sources_.usernameProvider = std::make_shared<UsernameProvider>();

  // The installer bundle's certificates and revocation list; a bundle without a resource folder
  // has nothing to load.
  const std::string bundlePath =
      bootstrapConfig_ ? bootstrapConfig_->bundlePath().value_or("") : std::string();
  // A null configuration or an unset bundle path ends up as an empty path here. A bundle that
  // cannot be opened is skipped without an error, and the authenticator is still installed below.
  if (auto bundle = platform::foundation::Bundle::bundleWithPath(bundlePath)) {
    if (auto resources = bundle->resourcePath()) {
      serverAuthenticator_->loadCertificates(*resources + "/" + kCertificatesFolder);
      serverAuthenticator_->loadRevocationList(*resources + "/" + kRevocationList);
    }
  }
  // Every request of the management-service client in this process is trusted against it.
  httpHelper_->setServerAuthenticator(serverAuthenticator_);
}

// An absent bundle is the normal case and returns quietly. If it exists, it has to pass both the
// ownership and the signature check; either failure throws before a certificate is loaded. The
// HTTP helper was given the same authenticator object in the constructor, so it needs no second
// handover.
void Registration::loadOptionalCertificatesIfPresent() {
  const auto& log = OrvaneLogger::install();
  const std::string path = platform::sys::path(kOptionalCABundlePath);
  if (!fileManager_->fileExists(path)) return;

  BootstrapperUtility::Paths paths;
  try {
    // Uses OVNSecureCopyNever, as the installer launch does, but passes false as the last
    // argument. Exceptions derived from std::exception become a RegistrationError naming the path.
    paths = utilities_->secureFolders({path}, OVNSecureCopyNever, std::nullopt, false);
  } catch (const std::exception&) {
    log.error(
        "Optional certificate bundle path: '%s' is modifiable by users other than root, "
        "will not continue",
        path);
    throw RegistrationError(path + " is insecure");
  }
  // Converted to a Value array only because the one-line formatter takes that type.
  Value::Array printed;
  for (const auto& p : paths) printed.emplace_back(p);
  log.log("Optional certificate bundle path: '%s' is secure",
          NSArray::singleLineDescription(printed));

  if (!OVNSigningValidator::isSignedCodeValid(path)) {
    log.error("Failed to validate signing of %{public}s, will not continue", path);
    throw RegistrationError("Failed to validate signing of " + path + ", will not continue");
  }
  if (auto bundle = platform::foundation::Bundle::bundleWithPath(path)) {
    if (auto resources = bundle->resourcePath()) {
      // Only certificates are taken from this bundle; the revocation list is loaded from the
      // installer bundle alone.
      serverAuthenticator_->loadCertificates(*resources + "/" + kCertificatesFolder);
    }
  }
}

// Token and server are looked up independently, each with the cloud configuration as second
// choice: the token first in the preflight configuration, the server first in the bootstrap
// configuration. A local token can therefore be paired with a cloud server.
std::optional<std::pair<std::string, std::string>> Registration::getRegistrationDetails() const {
  auto token = stringFor(preflightChecker_->config(), kRegistrationTokenKey);
  const auto cloudConfig = preflightChecker_->cloudConfig();
  if (!token) token = stringFor(cloudConfig, kRegistrationTokenKey);
  auto server = bootstrapConfig_->yotServer();
  if (!server) server = stringFor(cloudConfig, kRegistrationServerURLKey);
  if (!token || !server) return std::nullopt;
  return std::make_pair(*token, *server);
}

// Created here rather than in the constructor, where weak_from_this is still empty. The lock keeps
// two threads from each making a handler. The delegate is passed as a weak pointer because this
// object owns the handler, and a strong one would form a cycle.
std::shared_ptr<RegistrationHandling> Registration::handler() {
  std::lock_guard lock(mutex_);
  if (!handler_)
    handler_ = OVNYotRegistrationHandler::initWithDelegate(weak_from_this(), httpHelper_);
  return handler_;
}

// Empties the slot under the lock and hands the continuation to the caller, who resumes it with
// the lock released. Whoever comes second gets null and does nothing, which is what keeps a
// registration from being answered twice.
std::shared_ptr<Registration::Pending> Registration::takePending() {
  std::lock_guard lock(mutex_);
  return std::exchange(registrationContinuation_, nullptr);
}

// Takes the mutex itself, and std::mutex is not recursive, so it must not be called with the lock
// held. Returns a copy for the same reason the lock exists: the member can change on another
// thread.
std::optional<std::string> Registration::registrationUrl() const {
  std::lock_guard lock(mutex_);
  return registrationUrl_;
}

bool Registration::registrationPending() const {
  std::lock_guard lock(mutex_);
  return registrationContinuation_ != nullptr;
}

// Failures found here are also delivered through the continuation, so the caller sees every
// RegistrationError come out of await and the slot is emptied on the way. There is a single slot,
// so registrations have to run one at a time.
RegistrationResponse Registration::registerEndpoint() {
  auto pending = Pending::make();
  {
    std::lock_guard lock(mutex_);
    // Stored before any work starts, because a handler callback may arrive on another thread
    // before registerWithServer has returned.
    registrationContinuation_ = pending;
  }
  // Goes through takePending, so it has no effect if a callback has already answered the request.
  auto fail = [this](std::optional<std::string> description) {
    if (auto request = takePending()) {
      request->resumeThrowing(std::make_exception_ptr(RegistrationError(std::move(description))));
    }
  };

  auto details = getRegistrationDetails();
  if (!details) {
    OrvaneLogger::install().error("Registration: Invalid cloud config. Cannot register");
    fail(std::nullopt);
    return pending->await();
  }
  const auto& [token, server] = *details;
  {
    std::lock_guard lock(mutex_);
    // Set before the handler starts, since the completion callback reads it to fill in the
    // response's server.
    registrationUrl_ = server;
  }
  // The token has to be on the HTTP helper before the handler sends its request.
  httpHelper_->setRegToken(token);

  // A new helper for each registration, so no details carry over from an earlier attempt.
  auto helper = sources_.makeHelper();
  const OVNYotComputerStatus status = OVNYotComputerStatusRegistration::registrationStatus(
      *bootstrapConfig_, *helper, *sources_.networkStatusHelper, *sources_.processInfo,
      *sources_.serialNoProviding, *sources_.usernameProvider);

  // An empty endpoint id and password mark a first registration.
  if (!handler()->registerWithServer(server, "", "", status)) {
    fail("Registration was not attempted. The computer status might be incomplete");
  }
  return pending->await();
}

// Logs the endpoint id but not the password, which goes only into the response.
void Registration::registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler&,
                                                                const std::string& endpointId,
                                                                const std::string& password) {
  OrvaneLogger::install().log("Registration successful with endpointId: %{public}s", endpointId);
  platform::log::signpostEvent(OrvaneLogger::pointofinterest(), "Registration",
                               "Registration successful with endpointId: %{public}@",
                               std::string(endpointId));
  if (auto request = takePending()) {
    // takePending has released the mutex by now, so registrationUrl can lock it again.
    request->resume(RegistrationResponse{endpointId, password, registrationUrl().value_or("")});
  }
}

// The retry count and the re-registration flag are ignored: the first failure reported ends the
// wait, with an error that has no description. A success arriving later finds the slot empty and
// is only logged.
void Registration::registrationHandlerDidFail(OVNYotRegistrationHandler&, std::uint64_t, bool) {
  OrvaneLogger::install().error("Registration failed");
  platform::log::signpostEvent(OrvaneLogger::pointofinterest(), "Registration",
                               "Registration failed");
  if (auto request = takePending()) {
    request->resumeThrowing(std::make_exception_ptr(RegistrationError()));
  }
}

// Leaves a pending registration untouched; only the two callbacks above and the local failure path
// resolve it.
void Registration::authorisationFailure(const Value&) {}

// Asks the HTTP helper for its current authenticator instead of using the member, so the answer
// follows whatever the helper holds at that moment. Without one there is no credential.
std::optional<platform::net::URLCredential> Registration::verifyAuthenticationChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  auto authenticator = httpHelper_->serverAuthenticator();
  if (!authenticator) return std::nullopt;
  return authenticator->verifyServerAuthForChallenge(challenge, user, password);
}
