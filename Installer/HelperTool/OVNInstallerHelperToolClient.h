#pragma once

// The installer application's side of the privileged helper tool: one privileged connection to
// the helper's Mach service, proven on every use to end at the maker's signed helper (through
// the connection's audit token), and the requests forwarded with every failure handed on as text.
// Replies come on the connection's thread, never on the caller's.
//
// The class also carries the installer programs' test pause: a wait at numbered stages ("1" and
// "2" in the application, "3" in the helper tool) read from a root-owned property list.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/auth/Authorization.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

class HelperToolProtocol;

class OVNInstallerHelperToolClient
    : public std::enable_shared_from_this<OVNInstallerHelperToolClient> {
 public:
  using Text = std::optional<std::string>;
  using Connection = std::shared_ptr<platform::xpc::XPCConnection>;
  using ValidReply = std::function<void(Connection connection, Text error)>;
  using TextReply = std::function<void(Text error)>;
  using SuccessReply = std::function<void(bool success, Text error)>;

  // The stage-pause property list (product path) and its largest pause, in seconds.
  static constexpr const char* kTestPausePath =
      "/Library/Preferences/com.orvane-installer.configuration.plist";
  static constexpr std::uint32_t kMaximumPauseSeconds = 59;

  OVNInstallerHelperToolClient() = default;
  ~OVNInstallerHelperToolClient();
  OVNInstallerHelperToolClient(const OVNInstallerHelperToolClient&) = delete;
  OVNInstallerHelperToolClient& operator=(const OVNInstallerHelperToolClient&) = delete;

  // A reference that holds the right to bless a privileged helper, or null (the caller frees
  // it with AuthorizationFree).
  static platform::auth::AuthorizationRef acquireAuthorization();
  // Blesses the helper tool into the system launchd domain; the platform's error when refused.
  bool installHelperToolUsingAuthorization(platform::auth::AuthorizationRef authorization,
                                           platform::foundation::Error* error = nullptr);

  Connection helperConnection() const;
  void setHelperConnection(Connection connection);

  // The checked connection: made when there is none, pinged with the version request, and
  // handed on only when the peer is the maker's signed program.
  void validHelperToolWithReply(ValidReply reply);
  void updateOrvaneCBRFromBundlePath(const Text& bundlePath, TextReply reply);
  void launch(const Text& program, const std::optional<platform::foundation::Value>& arguments,
              const Text& bundlePath, const Text& supportFolder, std::int64_t copyMode,
              SuccessReply reply);
  void writeRegistrationInfoForId(const Text& customerId, const Text& token,
                                  const Text& registrationURL, const Text& fileURL,
                                  SuccessReply reply);

  // Waits at a stage when the stage-pause property list asks for it (its "sleep", below 60).
  static void pauseForTestingStage(const std::string& stage);
  // The sleeper of the pause (default: sleeps the calling thread) and a fresh read of the
  // property list at the next pause. Null restores the default sleeper.
  static void setSleeperForTesting(std::function<void(std::uint32_t seconds)> sleeper);
  static void resetTestPauseForTesting();

 private:
  // Invalidates the connection (when it is still the current one) and forgets it.
  void dropConnection(const Connection& connection);
  // Runs `use` with the helper's proxy on a checked connection and a `drop` that ends that
  // connection; a failure to connect or a proxy error ends in `fail` with its text.
  void withHelperProxy(
      std::function<void(const Text& error)> fail,
      std::function<void(std::shared_ptr<HelperToolProtocol> proxy, std::function<void()> drop)>
          use);

  mutable std::mutex m_;
  Connection helperConnection_;
};
