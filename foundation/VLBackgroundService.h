#pragma once

// A ready-made main program for a daemon that lives on the main run loop. VLBackgroundServiceMain
// ignores the usual termination signals and turns SIGTERM, SIGINT, SIGQUIT and SIGABRT into an
// orderly stop, makes the delegate from a registered class name, records the arguments,
// announces the launch, runs the main run loop until told to stop, announces the end and lets
// pending work run for half a second more.
//
// The run loop and the signal handlers run on the main thread; shouldTerminate may be set from
// any thread and is then noticed after the run loop's next pass.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/NotificationCenter.h"

inline constexpr const char* VLBackgroundServiceDidFinishLaunchingNotification =
    "VLBackgroundServiceDidFinishLaunchingNotification";
inline constexpr const char* VLBackgroundServiceWillTerminateNotification =
    "VLBackgroundServiceWillTerminateNotification";

// The principal object of a background service. It observes the service's two notifications.
class VLBackgroundServiceDelegate {
 public:
  virtual ~VLBackgroundServiceDelegate() = default;
  virtual void backgroundServiceDidFinishLaunching(const platform::foundation::Notification&) {}
  virtual void backgroundServiceWillTerminate(const platform::foundation::Notification&) {}
};

// Delegate classes by name.
class VLBackgroundServiceDelegateRegistry {
 public:
  using Factory = std::function<std::shared_ptr<VLBackgroundServiceDelegate>()>;

  // A later registration of a name replaces the earlier one.
  static void registerClass(const std::string& name, Factory factory);
  template <class T>
  static void registerClass(const std::string& name) {
    registerClass(name, [] { return std::make_shared<T>(); });
  }
  // A new instance, or null for a name nobody registered.
  static std::shared_ptr<VLBackgroundServiceDelegate> make(const std::string& name);
};

class VLBackgroundService : public std::enable_shared_from_this<VLBackgroundService> {
  struct Key {};

 public:
  // The platform's internal-inconsistency exception.
  class InternalInconsistencyException : public std::logic_error {
    using std::logic_error::logic_error;
  };

  // The single instance, made on the first call.
  static std::shared_ptr<VLBackgroundService> sharedBackgroundService();
  // The single instance; the first call also makes the delegate from the registered class name
  // (InternalInconsistencyException "Could not construct a class from <name>" when there is
  // none). Later calls ignore the name.
  static std::shared_ptr<VLBackgroundService> sharedBackgroundServiceWithDelegateClass(
      const std::string& className);
  // Always refused: the service is a singleton.
  [[noreturn]] static void init();
  // Drops the shared instance, its delegate and its observers (tests start afresh).
  static void resetSharedForTesting();

  explicit VLBackgroundService(Key) {}
  ~VLBackgroundService();
  VLBackgroundService(const VLBackgroundService&) = delete;
  VLBackgroundService& operator=(const VLBackgroundService&) = delete;

  // copyWithZone: the same instance.
  std::shared_ptr<VLBackgroundService> copy() { return shared_from_this(); }

  std::shared_ptr<VLBackgroundServiceDelegate> delegate() const;
  bool shouldTerminate() const { return shouldTerminate_.load(); }
  // Sets the flag; when it is set on the main thread, the main run loop stops as well.
  void setShouldTerminate(bool value);
  void terminate(const std::shared_ptr<void>& sender);
  std::vector<std::string> commandLineArguments() const;
  // The argument count in the first word and the argument-vector pointers after it.
  platform::foundation::Data nativeCommandLineArguments() const;

  // Packs argc and argv as nativeCommandLineArguments holds them.
  static platform::foundation::Data packArguments(int argc, char** argv);

  // Records the arguments and announces the launch (once), runs the main run loop until
  // shouldTerminate, then finalises.
  void _runWithArgs(const platform::foundation::Data& arguments);
  void _finalizeLaunch();
  // With shouldTerminate set: announces the end, then runs the main run loop half a second more.
  void _finalizeTermination();

 private:
  void adoptDelegate(std::shared_ptr<VLBackgroundServiceDelegate> delegate);

  mutable std::mutex mutex_;
  std::shared_ptr<VLBackgroundServiceDelegate> delegate_;
  std::vector<platform::foundation::NotificationCenter::Token> observers_;
  std::atomic<bool> shouldTerminate_{false};
  bool launched_ = false;
  platform::foundation::Data nativeArguments_;
  std::vector<std::string> arguments_;
};

// Runs the whole life of the daemon and returns 0.
int VLBackgroundServiceMain(const std::string& delegateClassName, int argc, char** argv);
