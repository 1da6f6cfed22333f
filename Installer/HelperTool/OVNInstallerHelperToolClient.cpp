/*
 * Connects the installer application to the privileged helper and forwards requests to it. A
 * request goes through withHelperProxy, which asks validHelperToolWithReply for a connection that
 * has just answered a version ping and passed the code signature check, then sends the real
 * message through a second proxy. Requests share one connection, guarded by m_ and kept after
 * success; a proxy error, a failed check or a failure reply drops it, so the next request opens a
 * new one. Installing the helper comes first and needs the authorization obtained here. A separate
 * process-wide state with its own mutex drives the test pauses.
 */
#include "Installer/HelperTool/OVNInstallerHelperToolClient.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "Installer/HelperTool/HelperToolConstants.h"
#include "Installer/HelperTool/HelperToolProtocol.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/PropertyList.h"
#include "platform/launchd/ServiceManagement.h"
#include "platform/sys/Paths.h"
#include "trust/OVNCodeSignValidator.h"

namespace pf = platform::foundation;
namespace px = platform::xpc;

namespace {

constexpr const char* kTagDebug = "install debug";
constexpr const char* kTagError = "install error";

std::string serviceName() { return kOVNHelperToolServiceName; }

std::string describeError(const std::shared_ptr<pf::Error>& error) {
  return error ? error->localizedDescription() : std::string("(null)");
}

// Shared by the static pause functions, whichever thread calls them; m guards both fields. An
// unset settings optional means not read yet, while an empty dictionary means read and nothing to
// pause for.
struct PauseState {
  std::mutex m;
  std::optional<pf::Value::Dictionary> settings;  // read once per process
  std::function<void(std::uint32_t)> sleeper;
};

PauseState& pauseState() {
  static PauseState& state = *new PauseState();
  return state;
}

// Every failure (insecure path, unreadable file, a root that is no dictionary) yields an empty
// dictionary, which the caller caches as no pauses at all.
pf::Value::Dictionary readPauseSettings() {
  const std::string path = platform::sys::path(OVNInstallerHelperToolClient::kTestPausePath);
  // Only a file that root owns, in folders only root may change, is obeyed.
  if (!OVNFilePermissionsChecker::arePathsSecure({path})) return {};
  auto plist = pf::readPropertyListFile(path);
  if (!plist || !plist->asDictionary()) return {};
  return *plist->asDictionary();
}

}  // namespace

// Works in two steps: an empty authorization is created first, then the bless right is requested
// for it. Null means that either step failed, which includes the user declining the prompt.
platform::auth::AuthorizationRef OVNInstallerHelperToolClient::acquireAuthorization() {
  namespace pa = platform::auth;
  pa::AuthorizationRef authorization = nullptr;
  if (pa::AuthorizationCreate(nullptr, nullptr, pa::kAuthorizationFlagDefaults, &authorization) !=
      pa::errAuthorizationSuccess) {
    return nullptr;
  }
  pa::AuthorizationItem item;
  item.name = pa::kSMRightBlessPrivilegedHelper;
  pa::AuthorizationRights rights;
  rights.count = 1;
  rights.items = &item;
  // InteractionAllowed lets the system ask the user for a password, so the call below can block
  // until there is an answer; ExtendRights asks for the right to be granted to this reference.
  const pa::AuthorizationFlags flags = pa::kAuthorizationFlagDefaults |
                                       pa::kAuthorizationFlagInteractionAllowed |
                                       pa::kAuthorizationFlagExtendRights;
  if (pa::AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr) !=
      pa::errAuthorizationSuccess) {
    pa::AuthorizationFree(authorization, pa::kAuthorizationFlagDefaults);
    return nullptr;
  }
  return authorization;
}

bool OVNInstallerHelperToolClient::installHelperToolUsingAuthorization(
    platform::auth::AuthorizationRef authorization, pf::Error* error) {
  pf::Error failure(platform::launchd::kSMErrorDomainFramework, 0);
  if (!platform::launchd::SMJobBless(platform::launchd::kSMDomainSystemLaunchd, serviceName(),
                                     authorization, &failure)) {
    OrvaneDiagnostics(kTagError, "[%s:%d] failed to install %s. %@",
                      orvane_diagnostics_srcbasename(__FILE__), __LINE__, kOVNHelperToolServiceName,
                      failure.description());
    pf::setError(error, failure);
    return false;
  }
  OrvaneDiagnostics(kTagDebug, "successfully installed %s", kOVNHelperToolServiceName);
  pauseForTestingStage("2");
  return true;
}

OVNInstallerHelperToolClient::~OVNInstallerHelperToolClient() {
  // The reply handlers hold only weak references to this object. Once destruction has begun their
  // lock() fails and they invalidate the connection themselves, so none of them touches the member
  // here.
  if (helperConnection_) helperConnection_->invalidate();
}

OVNInstallerHelperToolClient::Connection OVNInstallerHelperToolClient::helperConnection() const {
  std::lock_guard lock(m_);
  return helperConnection_;
}

void OVNInstallerHelperToolClient::setHelperConnection(Connection connection) {
  std::lock_guard lock(m_);
  helperConnection_ = std::move(connection);
}

// Comparing before the reset keeps a late failure on an old connection from discarding a newer one
// that another request has stored meanwhile. The given connection is invalidated in either case.
void OVNInstallerHelperToolClient::dropConnection(const Connection& connection) {
  if (!connection) return;
  {
    std::lock_guard lock(m_);
    if (helperConnection_ == connection) helperConnection_.reset();
  }
  // Done outside the lock, because m_ is not recursive and a handler set off by the invalidation
  // may come back into this object.
  connection->invalidate();
}

// Every call pings, even on a stored connection, so a connection that no longer works is noticed
// before the real request is sent. The reply gets either a connection and no text, or null and a
// text.
void OVNInstallerHelperToolClient::validHelperToolWithReply(ValidReply reply) {
  Connection connection;
  {
    // Held over both the test and the creation, so two requests arriving together share one
    // connection instead of each opening its own.
    std::lock_guard lock(m_);
    if (!helperConnection_) {
      helperConnection_ =
          px::XPCConnection::initWithMachServiceName(serviceName(), px::NSXPCConnectionPrivileged);
      helperConnection_->setRemoteObjectInterface(
          px::XPCInterface::interfaceWithProtocol<HelperToolProtocol>());
      // A new connection starts suspended; without this no message would leave and no reply would
      // come.
      helperConnection_->resume();
    }
    connection = helperConnection_;
  }
  // The handlers must not keep the client alive. weak_from_this is empty unless a shared_ptr owns
  // the object, and then a drop would invalidate the connection but leave it stored, so create the
  // client through make_shared.
  std::weak_ptr<OVNInstallerHelperToolClient> weak = weak_from_this();
  auto proxy = connection->remoteObjectProxyWithErrorHandler<HelperToolProtocol>(
      [weak, connection, reply](const pf::Error& error) {
        std::string text = "Unable to get remote proxy for selector 'getVersionWithReply:': " +
                           error.localizedDescription();
        if (auto self = weak.lock())
          self->dropConnection(connection);
        else
          connection->invalidate();
        reply(nullptr, text);
      });
  // The version is only logged and plays no part in the decision; what counts is that the peer
  // answered and that its signature check succeeds.
  proxy->getVersionWithReply([weak, connection, reply](Text version) {
    const int pid = static_cast<int>(connection->processIdentifier());
    // The very process at the other end (its audit token), not whatever now has its pid.
    if (OVNCodeSignValidator::isOrvaneSignTypeForConnection(connection.get())) {
      OrvaneDiagnostics(kTagDebug, "valid connection to service: %@ version: %@ on pid: %d",
                        serviceName(), version.value_or("(null)"), pid);
      reply(connection, std::nullopt);
      return;
    }
    if (auto self = weak.lock())
      self->dropConnection(connection);
    else
      connection->invalidate();
    reply(nullptr, "Invalid codesign detected. (pid: " + std::to_string(pid) + ").");
  });
}

void OVNInstallerHelperToolClient::withHelperProxy(
    std::function<void(const Text& error)> fail,
    std::function<void(std::shared_ptr<HelperToolProtocol> proxy, std::function<void()> drop)>
        use) {
  std::weak_ptr<OVNInstallerHelperToolClient> weak = weak_from_this();
  validHelperToolWithReply([weak, fail, use](Connection connection, Text error) {
    if (!connection) {
      OrvaneDiagnostics(kTagError, "[%s:%d] failed to connect to %@. %@",
                        orvane_diagnostics_srcbasename(__FILE__), __LINE__, serviceName(),
                        error.value_or("(null)"));
      fail(error);
      return;
    }
    OrvaneDiagnostics(kTagDebug, "connected to %@.", connection->description());
    // Dropped before any failure reply: a caller that sends its next request from the reply
    // must get a new connection, not the one about to close.
    std::function<void()> drop = [weak, connection] {
      if (auto self = weak.lock())
        self->dropConnection(connection);
      else
        connection->invalidate();
    };
    // The ping's proxy had its own handler. This one covers the real request, so an error that
    // comes after use has sent it still reaches the caller through fail.
    auto proxy = connection->remoteObjectProxyWithErrorHandler<HelperToolProtocol>(
        [drop, fail](const pf::Error& e) {
          std::string text = "Remote proxy error: " + e.localizedDescription();
          OrvaneDiagnostics(kTagError, "[%s:%d] %@", orvane_diagnostics_srcbasename(__FILE__),
                            __LINE__, text);
          drop();
          fail(text);
        });
    OrvaneDiagnostics(kTagDebug, "proxy object for HelperTool: %@.",
                      std::string("HelperToolProtocol proxy"));
    // The drop is handed over because a refusal by the helper arrives as an ordinary reply, which
    // the error handler above does not see.
    use(std::move(proxy), std::move(drop));
  });
}

void OVNInstallerHelperToolClient::updateOrvaneCBRFromBundlePath(const Text& bundlePath,
                                                                 TextReply reply) {
  OrvaneDiagnostics(kTagDebug, "requesting updateOrvaneCBR from %@ using service %@",
                    bundlePath.value_or("(null)"), serviceName());
  withHelperProxy(
      [reply](const Text& error) { reply(error); },
      [bundlePath, reply](std::shared_ptr<HelperToolProtocol> proxy, std::function<void()> drop) {
        proxy->updateOrvaneCBRFromBundlePath(bundlePath, [drop, reply](Text helperError) {
          if (helperError) {
            OrvaneDiagnostics(kTagError, "[%s:%d] failed to update OrvaneCBR using %@. %@",
                              orvane_diagnostics_srcbasename(__FILE__), __LINE__, serviceName(),
                              *helperError);
            drop();
            reply(helperError);
            return;
          }
          OrvaneDiagnostics(kTagDebug, "successfully updated OrvaneCBR using %@", serviceName());
          reply(std::nullopt);
        });
      });
}

void OVNInstallerHelperToolClient::launch(const Text& program,
                                          const std::optional<pf::Value>& arguments,
                                          const Text& bundlePath, const Text& supportFolder,
                                          std::int64_t copyMode, SuccessReply reply) {
  OrvaneDiagnostics(kTagDebug, "requesting launch of %@ using %@", program.value_or("(null)"),
                    serviceName());
  // The lambdas capture by value, since the replies can come after this function has returned and
  // its reference parameters are gone.
  withHelperProxy(
      [reply](const Text& error) { reply(false, error); },
      [=](std::shared_ptr<HelperToolProtocol> proxy, std::function<void()> drop) {
        proxy->launch(program, arguments, bundlePath, supportFolder, copyMode,
                      [drop, reply, program](bool success, std::shared_ptr<pf::Error> helperError) {
                        if (success) {
                          OrvaneDiagnostics(kTagDebug, "successfully launched %@ using %@",
                                            program.value_or("(null)"), serviceName());
                          reply(true, std::nullopt);
                          return;
                        }
                        const std::string text = describeError(helperError);
                        OrvaneDiagnostics(kTagError, "[%s:%d] failed to launch %@ using %@. %@",
                                          orvane_diagnostics_srcbasename(__FILE__), __LINE__,
                                          program.value_or("(null)"), serviceName(), text);
                        drop();
                        reply(false, text);
                      });
      });
}

void OVNInstallerHelperToolClient::writeRegistrationInfoForId(const Text& customerId,
                                                              const Text& token,
                                                              const Text& registrationURL,
                                                              const Text& fileURL,
                                                              SuccessReply reply) {
  // The message names neither the customer id, the token nor the URLs; keep them out of the log
  // when changing it.
  OrvaneDiagnostics(kTagDebug, "requesting write registration info");
  withHelperProxy([reply](const Text& error) { reply(false, error); },
                  [=](std::shared_ptr<HelperToolProtocol> proxy, std::function<void()> drop) {
                    proxy->writeRegistrationInfoForId(
                        customerId, token, registrationURL, fileURL,
                        [drop, reply](bool success, std::shared_ptr<pf::Error> helperError) {
                          if (success) {
                            OrvaneDiagnostics(kTagDebug, "successfully wrote registration info %@",
                                              serviceName());
                            reply(true, std::nullopt);
                            return;
                          }
                          const std::string text = describeError(helperError);
                          OrvaneDiagnostics(
                              kTagError, "[%s:%d] failed to write registration info using %@. %@",
                              orvane_diagnostics_srcbasename(__FILE__), __LINE__, serviceName(),
                              text);
                          drop();
                          reply(false, text);
                        });
                  });
}

// ---------------------------------------------------------------------------------------------
// Test pause

void OVNInstallerHelperToolClient::setSleeperForTesting(
    std::function<void(std::uint32_t seconds)> sleeper) {
  auto& state = pauseState();
  std::lock_guard lock(state.m);
  state.sleeper = std::move(sleeper);
}

void OVNInstallerHelperToolClient::resetTestPauseForTesting() {
  auto& state = pauseState();
  std::lock_guard lock(state.m);
  state.settings.reset();
}

void OVNInstallerHelperToolClient::pauseForTestingStage(const std::string& stage) {
  auto& state = pauseState();
  std::optional<std::uint32_t> seconds;
  std::function<void(std::uint32_t)> sleeper;
  {
    std::lock_guard lock(state.m);
    // The first pause of the process reads the file, whatever its stage; later changes to the file
    // have no effect until resetTestPauseForTesting.
    if (!state.settings) state.settings = readPauseSettings();
    // The expected shape is one dictionary per stage name, such as "2" holding "sleep" = 10. A
    // missing or wrongly typed part leaves seconds unset, so there is no pause.
    if (const auto* entry = state.settings->find(stage); entry && entry->asDictionary()) {
      if (const auto* value = entry->asDictionary()->find("sleep"); value && value->isNumber()) {
        // The value as an unsigned 32-bit number, as the stage list is read everywhere.
        const auto n = static_cast<std::uint32_t>(value->integerValue());
        // A value above the limit is ignored, not cut down to it: 59 pauses, 60 does not, and -1
        // becomes 4294967295 and does not either.
        if (n <= kMaximumPauseSeconds) seconds = n;
      }
    }
    // Copied so that the wait below runs without the lock; a pause held under it would stall other
    // threads' pauses and the test setters.
    sleeper = state.sleeper;
  }
  if (!seconds) return;
  OrvaneDiagnostics(kTagDebug, "pausing for %u seconds at stage: %@", *seconds, stage);
  if (sleeper) {
    sleeper(*seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  }
}
