/*
 * Talks to the broker service to check it, register listener endpoints and look them up. Each
 * operation opens a fresh connection through validXPCBrokerWithReply, which asks for the status
 * and verifies the peer's code signature before handing the connection on. From then on the
 * receiver owns the connection and must invalidate it, as the three callers here do once they have
 * an answer or an error. Results come only through the reply callbacks, with errors as text.
 */
#include "ipc/OVNOrvaneXPCBroker.h"

#include <mutex>

#include "foundation/OrvaneLogger.h"
#include "ipc/OVNOrvaneXPCInterfaceProtocol.h"
#include "ipc/OVNXPCConstants.h"
#include "trust/OVNCodeSignValidator.h"

using platform::foundation::Error;
using platform::xpc::XPCConnection;
using platform::xpc::XPCInterface;
using platform::xpc::XPCListener;

namespace {

// Runs the wrapped reply once: the layer answers every call once, and this keeps it so should
// the error path and the reply path ever both reach a caller.
template <class... A>
std::function<void(A...)> once(std::function<void(A...)> reply) {
  // Shared, so that all copies of the returned function use one flag. If the error handler has
  // answered, a reply arriving later through another copy is dropped. An empty reply is accepted
  // and simply not called.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, reply = std::move(reply)](A... args) {
    std::call_once(*flag, [&] {
      if (reply) reply(std::move(args)...);
    });
  };
}

std::string remoteProxyErrorForSelector(const std::string& selector, const Error& error) {
  return "Remote proxy error for selector '" + selector + "': " + error.description();
}

std::string remoteProxyError(const Error& error) {
  return "Remote proxy error: " + error.description();
}

}  // namespace

std::shared_ptr<XPCListener> OVNOrvaneXPCBroker::createListenerForBrokerService() {
  return XPCListener::initWithMachServiceName(kOVNXPCBrokerServiceName);
}

// Answers with either a live connection and the status, or a null connection and an error text.
void OVNOrvaneXPCBroker::validXPCBrokerWithReply(ValidReply reply) const {
  auto answer = once(std::move(reply));
  // Privileged means the name is looked up among the system-wide services, not those of the user's
  // session.
  auto connection = XPCConnection::initWithMachServiceName(
      kOVNXPCBrokerServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
  // A connection starts suspended, so the interface is set first and messages flow only from here.
  connection->resume();
  // Both handlers capture the connection, which keeps it alive after this function returns.
  auto proxy = connection->remoteObjectProxyWithErrorHandler<OVNOrvaneXPCInterfaceProtocol>(
      [answer, connection](const Error& error) {
        answer(nullptr, std::nullopt, remoteProxyErrorForSelector("statusWithReply:", error));
        connection->invalidate();
      });
  proxy->statusWithReply([answer, connection](std::optional<std::string> status) {
    // The signature is checked before the connection is passed on, so a caller does not send
    // endpoints to a peer that failed the check. On failure the connection is closed before the
    // error is reported.
    if (OVNCodeSignValidator::isOrvaneSignTypeForConnection(connection.get())) {
      answer(connection, std::move(status), std::nullopt);
      return;
    }
    std::string error =
        "Invalid codesign detected. (pid: " + std::to_string(connection->processIdentifier()) +
        ").";
    connection->invalidate();
    answer(nullptr, std::nullopt, std::move(error));
  });
}

// The status text from the check serves as the version, so no second message is sent. The reply
// needs no wrapper of its own, since the one in validXPCBrokerWithReply already limits it to one
// call.
void OVNOrvaneXPCBroker::versionWithReply(VersionReply reply) const {
  validXPCBrokerWithReply([reply = std::move(reply)](Connection connection,
                                                     std::optional<std::string> status,
                                                     std::optional<std::string> error) {
    if (connection && !error) {
      // The handlers are cleared first so that this deliberate close does not set them off.
      connection->setInterruptionHandler(nullptr);
      connection->setInvalidationHandler(nullptr);
      connection->invalidate();
    }
    if (reply) reply(std::move(status), std::move(error));
  });
}

void OVNOrvaneXPCBroker::postListenerEndpoint(Endpoint listenerEndpoint, Endpoint controlEndpoint,
                                              const std::optional<std::string>& serviceName,
                                              PostReply reply) const {
  // The wrapper is shared by the failed check, the error handler and the broker's reply, and the
  // first of them to arrive decides the answer.
  auto answer = once(std::move(reply));
  validXPCBrokerWithReply([answer, listenerEndpoint = std::move(listenerEndpoint),
                           controlEndpoint = std::move(controlEndpoint),
                           serviceName](Connection connection, std::optional<std::string>,
                                        std::optional<std::string> error) {
    if (error || !connection) {
      // The fallback text covers a missing connection that came without an error.
      answer(error.value_or("Remote proxy error: no connection"));
      return;
    }
    // A new proxy is needed because the error handler of the status call answers a different
    // callback, one that is already used up.
    auto proxy = connection->remoteObjectProxyWithErrorHandler<OVNOrvaneXPCInterfaceProtocol>(
        [answer, connection](const Error& e) {
          answer(remoteProxyError(e));
          connection->invalidate();
        });
    proxy->registerXPCListenerEndpoint(listenerEndpoint, controlEndpoint, serviceName,
                                       [answer, connection](std::optional<std::string> result) {
                                         // The broker's result is passed on unchanged, and the
                                         // connection, used for this one request, is then closed.
                                         answer(std::move(result));
                                         connection->invalidate();
                                       });
  });
}

// Follows the same steps as postListenerEndpoint, but yields two endpoints. On an error raised on
// this side both are null and the text is set, so callers should look at the error first.
void OVNOrvaneXPCBroker::requestListenerEndpointForService(
    const std::optional<std::string>& serviceName, RequestReply reply) const {
  auto answer = once(std::move(reply));
  validXPCBrokerWithReply([answer, serviceName](Connection connection, std::optional<std::string>,
                                                std::optional<std::string> error) {
    if (error || !connection) {
      answer(nullptr, nullptr, error.value_or("Remote proxy error: no connection"));
      return;
    }
    auto proxy = connection->remoteObjectProxyWithErrorHandler<OVNOrvaneXPCInterfaceProtocol>(
        [answer, connection](const Error& e) {
          answer(nullptr, nullptr, remoteProxyError(e));
          connection->invalidate();
        });
    proxy->xpcListenerEndpointForService(
        serviceName, [answer, connection](Endpoint listener, Endpoint control,
                                          std::optional<std::string> result) {
          // Listener comes before control here, the same order in which postListenerEndpoint sends
          // them. Swapping them would still compile, as both have the same type.
          answer(std::move(listener), std::move(control), std::move(result));
          connection->invalidate();
        });
  });
}
