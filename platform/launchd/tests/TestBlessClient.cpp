// The installing application of the blessing tests, run from the bundle that carries the helper:
//   launchd_test_bless_client [--as-nobody] [--direct] <label>
// asks for the blessing right and blesses the helper; --direct skips the authorisation and asks
// the supervisor itself. Prints "blessed", "auth <status>" or "refused <code> <text>".

#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "platform/auth/Authorization.h"
#include "platform/launchd/LaunchdControl.h"
#include "platform/launchd/ServiceManagement.h"
#include "platform/xpc/XPCConnection.h"

namespace auth = platform::auth;
namespace ld = platform::launchd;

// Optionally drops privileges, then takes one of two routes to the same blessing and prints the
// outcome. The direct route calls the supervisor's Mach service over XPC and waits on a promise
// that either the reply or the error handler fulfils. The other obtains the blessing right on an
// authorization reference and hands that to SMJobBless. A refusal still exits with 0, so callers
// must read the text; 90 and 91 end the run with nothing printed.
int main(int argc, char** argv) {
  bool nobody = false, direct = false;
  std::string label;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--as-nobody") {
      nobody = true;
    } else if (a == "--direct") {
      direct = true;
    } else {
      label = a;
    }
  }
  // The group goes first: once the user id is given up, the process may no longer change its
  // group.
  if (nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
  if (direct) {
    auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
        ld::kLaunchdControlServiceName, platform::xpc::NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface(
        platform::xpc::XPCInterface::interfaceWithProtocol<ld::LaunchdControlProtocol>());
    connection->resume();
    // Shared with both handlers, which may outlive this block when the time-out below makes main
    // return.
    auto answer = std::make_shared<std::promise<std::string>>();
    // A second set_value on a promise throws, so only the first of reply and connection error
    // counts.
    auto once = std::make_shared<std::once_flag>();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<ld::LaunchdControlProtocol>(
        [answer, once](const platform::foundation::Error&) {
          std::call_once(*once, [&] { answer->set_value("refused connection"); });
        });
    proxy->bless(label, [answer, once](std::int64_t code, std::string text) {
      std::call_once(*once, [&] {
        answer->set_value(code == 0 ? "blessed" : "refused " + std::to_string(code) + " " + text);
      });
    });
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 91;
    std::cout << future.get() << std::endl;
    connection->invalidateQuietly();
    return 0;
  }
  auth::AuthorizationRef reference = nullptr;
  // The new reference carries no rights yet; the blessing right is requested separately below.
  auth::OSStatus status =
      auth::AuthorizationCreate(nullptr, nullptr, auth::kAuthorizationFlagDefaults, &reference);
  if (status == auth::errAuthorizationSuccess) {
    auth::AuthorizationItem item{auth::kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
    auth::AuthorizationRights rights{1, &item};
    status = auth::AuthorizationCopyRights(
        reference, &rights, nullptr,
        auth::kAuthorizationFlagInteractionAllowed | auth::kAuthorizationFlagExtendRights, nullptr);
  }
  if (status != auth::errAuthorizationSuccess) {
    std::cout << "auth " << status << std::endl;
    // The reference is set if only the rights request failed, and still null if creation itself
    // failed.
    if (reference) auth::AuthorizationFree(reference, auth::kAuthorizationFlagDefaults);
    return 0;
  }
  platform::foundation::Error error("", 0);
  const bool blessed = ld::SMJobBless(ld::kSMDomainSystemLaunchd, label, reference, &error);
  // Must come after SMJobBless, which is passed this reference.
  auth::AuthorizationFree(reference, auth::kAuthorizationFlagDefaults);
  if (blessed) {
    std::cout << "blessed" << std::endl;
  } else {
    std::cout << "refused " << error.code() << " " << error.localizedDescription() << std::endl;
  }
  return 0;
}
