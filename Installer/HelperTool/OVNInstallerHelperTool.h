#pragma once

// The privileged helper tool's service: a listener on its Mach service that accepts only the
// maker's signed programs running as root, and the four requests of HelperToolProtocol (version,
// launch of a known installer program from a secured copy of its bundle, broker daemon update,
// registration property list). One object per process.
//
// A one-shot service: the first launch request deletes the helper's launchd property list and
// executable, and the end of an accepted connection removes the helper's launchd job (or, when
// that fails, stops the main run loop so that the program ends).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Installer/HelperTool/HelperToolProtocol.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/xpc/XPC.h"

class OVNInstallerHelperTool : public HelperToolProtocol,
                               public platform::xpc::XPCListenerDelegate,
                               public std::enable_shared_from_this<OVNInstallerHelperTool> {
  struct Key {};

 public:
  using Error = platform::foundation::Error;
  using Value = platform::foundation::Value;

  // Creates the listener on the Mach service (not resumed yet).
  static std::shared_ptr<OVNInstallerHelperTool> init();
  explicit OVNInstallerHelperTool(Key);

  // Reads the version, resumes the listener and runs the main run loop until the connection-end
  // handler stops it. False at once when the listener cannot be resumed.
  bool run();
  // Reads the version and resumes the listener without running the loop (tests).
  bool start(Error* error = nullptr);

  const std::shared_ptr<platform::xpc::XPCListener>& listener() const { return listener_; }
  std::optional<std::string> version() const;

  // The peer check.
  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::xpc::XPCListener>& listener,
      const std::shared_ptr<platform::xpc::XPCConnection>& newConnection) override;

  // HelperToolProtocol.
  void getVersionWithReply(platform::xpc::Reply<Text> reply) override;
  void launch(Text program, std::optional<Value> arguments, Text bundlePath, Text supportFolder,
              std::int64_t copyMode, SuccessReply reply) override;
  void updateOrvaneCBRFromBundlePath(Text bundlePath, platform::xpc::Reply<Text> reply) override;
  void writeRegistrationInfoForId(Text customerId, Text token, Text registrationURL, Text fileURL,
                                  SuccessReply reply) override;

  // The launch request's checks (the error only when asked for).
  static bool validateExecutable(const Text& program, const std::string& bundlePath,
                                 const std::optional<Value>& arguments, Error* error = nullptr);
  // The path of a launchable program inside a bundle; nothing for any other name.
  static Text relativePathForExecutable(const Text& program);
  static bool enforceSecureLocation(const std::string& folder, Error* error = nullptr);
  // The install tool's arguments: the option rule of the matched verb (see docs/helper-tool.md).
  static bool areKestrunArgumentsValid(const std::vector<std::string>& arguments);
  // A support folder is one name beside the bundle: no "/", not "." or "..".
  static bool isSupportFolderNameValid(const std::string& name);
  // The registration file: a file URL whose normalised absolute path ends ".plist" and lies below
  // the product support folder. The host path, or nothing.
  static Text registrationFilePath(const Text& fileURL);
  // Writes the registration dictionary (file 0600 root:admin, folders made root:admin 0755),
  // never following a link; the error on failure.
  static bool writeRegistrationFile(const Value::Dictionary& dictionary, const std::string& path,
                                    Error* error);

  // Secured copies ("temp_<pid>" in the product support folder) whose launch has ended: no
  // running program's executable lies inside. Removes them, never following a link; answers the
  // paths removed.
  static std::vector<std::string> removeStaleCopies();

 private:
  void connectionEnded();
  void removeOwnFiles();
  void launchWithValidatedRequest(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& bundle, const Text& supportFolder,
                                  std::int64_t copyMode, Error* error, bool* succeeded);
  // Removes this helper's copy when the program launched from it has ended, unless a later
  // launch has made the copy again since.
  void launchEnded(const std::string& location, std::uint64_t generation);

  std::shared_ptr<platform::xpc::XPCListener> listener_;
  mutable std::mutex m_;
  std::optional<std::string> version_;
  // Held while a copy is made, launched from or removed; counts the copies made.
  std::mutex copyMutex_;
  std::uint64_t copyGeneration_ = 0;
};
