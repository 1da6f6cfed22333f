/*
 * Turns one command line into a single request to the supervisor over a privileged XPC connection
 * and waits for the result. Relative paths are made absolute first, because they are meant from
 * this process's working directory. Either the reply or the error handler completes one shared
 * promise; the calling thread then prints the texts and returns the status, or 1 when no reply
 * came.
 */
#include "platform/launchd/Launchctl.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/launchd/LaunchdControl.h"
#include "platform/xpc/XPCConnection.h"

namespace platform::launchd {

using platform::foundation::Value;

namespace {

constexpr std::chrono::minutes kSafetyNet{5};

struct Answer {
  std::int64_t status = 1;
  std::string output;
  std::string error;
};

}  // namespace

int launchctlMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) {
    err << "usage: launchctl <command> [arguments...]\n";
    return 64;
  }
  // Paths go to the supervisor absolute.
  Value::Array sent;
  const bool takesPaths = arguments[0] == "load" || arguments[0] == "unload";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string a = arguments[i];
    // Options and absolute paths go unchanged; `jobs/a.plist` given in `/tmp` becomes
    // `/tmp/jobs/a.plist`.
    if (takesPaths && i > 0 && !a.empty() && a[0] != '-' && a[0] != '/') {
      std::error_code ec;
      a = std::filesystem::absolute(a, ec).string();
    }
    sent.emplace_back(a);
  }
  auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
      kLaunchdControlServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<LaunchdControlProtocol>());
  connection->resume();
  auto answer = std::make_shared<std::promise<std::optional<Answer>>>();
  // Reply and error handler may both fire, and a second set_value would throw. Shared ownership
  // keeps this state alive for a callback that comes after the timeout.
  auto once = std::make_shared<std::once_flag>();
  auto failure = std::make_shared<std::string>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler<LaunchdControlProtocol>(
      [answer, once, failure](const platform::foundation::Error& error) {
        std::call_once(*once, [&] {
          *failure = error.localizedDescription();
          answer->set_value(std::nullopt);
        });
      });
  proxy->command(Value(std::move(sent)),
                 [answer, once](std::int64_t status, std::string output, std::string error) {
                   std::call_once(*once, [&] {
                     answer->set_value(Answer{status, std::move(output), std::move(error)});
                   });
                 });
  auto future = answer->get_future();
  std::optional<Answer> result;
  // `failure` may be read only after an answer: it is written before set_value, so a ready future
  // makes it visible here.
  bool answered = future.wait_for(kSafetyNet) == std::future_status::ready;
  if (answered) result = future.get();
  connection->invalidateQuietly();
  if (!result) {
    err << "launchctl: cannot reach launchd"
        << (answered ? ": " + *failure : std::string(" (no answer)")) << "\n";
    return 1;
  }
  out << result->output;
  err << result->error;
  out.flush();
  err.flush();
  return static_cast<int>(result->status);
}

}  // namespace platform::launchd
