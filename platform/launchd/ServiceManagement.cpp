/*
 * Asks the job supervisor over its control connection to bless a helper, and turns the
 * asynchronous answer into a blocking true or false. The reply and the connection's error handler
 * share one promise, and whichever runs first decides the result. The domain and the authorization
 * are checked before a connection is made, so those two refusals never reach the supervisor.
 */
#include "platform/launchd/ServiceManagement.h"

#include <chrono>
#include <future>
#include <memory>

#include "platform/launchd/LaunchdControl.h"
#include "platform/log/Log.h"
#include "platform/xpc/XPCConnection.h"

namespace platform::launchd {

using platform::foundation::Error;

namespace {

// Bounds the wait in SMJobBless when neither the reply nor the error handler runs; either of them
// ends the wait at once.
constexpr std::chrono::minutes kSafetyNet{5};

// The result is false in every case, so a caller can refuse with a single return statement. With a
// null outError the code and text are dropped.
bool fail(Error* outError, std::int64_t code, const std::string& text) {
  if (outError)
    *outError = Error(kSMErrorDomainFramework, code,
                      {{platform::foundation::NSLocalizedDescriptionKey, text}});
  return false;
}

}  // namespace

bool SMJobBless(const std::string& domain, const std::string& label,
                platform::auth::AuthorizationRef authorization, Error* outError) {
  if (domain != kSMDomainSystemLaunchd)
    return fail(outError, kSMErrorInternalFailure, "only the system domain takes blessed jobs");
  if (!platform::auth::AuthorizationHoldsRight(authorization,
                                               platform::auth::kSMRightBlessPrivilegedHelper))
    return fail(outError, kSMErrorAuthorizationFailure,
                "the authorization does not hold the right to bless a helper");
  auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
      kLaunchdControlServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<LaunchdControlProtocol>());
  connection->resume();
  // Both callbacks hold the promise and the flag by shared pointer, because one may still run
  // after the wait has timed out and this function has returned.
  auto answer = std::make_shared<std::promise<std::pair<std::int64_t, std::string>>>();
  // A second set_value on a promise throws std::future_error, for instance when the connection
  // fails after the reply came.
  auto once = std::make_shared<std::once_flag>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler<LaunchdControlProtocol>(
      [answer, once](const Error& error) {
        std::call_once(*once, [&] {
          answer->set_value({kSMErrorServiceUnavailable,
                             "launchd cannot be reached: " + error.localizedDescription()});
        });
      });
  proxy->bless(label, [answer, once](std::int64_t code, std::string text) {
    std::call_once(*once, [&] { answer->set_value({code, text}); });
  });
  auto future = answer->get_future();
  // This preset stands when the wait times out, so the caller then gets code 7, the same as for a
  // connection error.
  std::pair<std::int64_t, std::string> result{kSMErrorServiceUnavailable, "launchd did not answer"};
  if (future.wait_for(kSafetyNet) == std::future_status::ready) result = future.get();
  connection->invalidateQuietly();
  if (result.first != 0) return fail(outError, result.first, result.second);
  return true;
}

}  // namespace platform::launchd
