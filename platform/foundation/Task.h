#pragma once

// A child process, started with posix_spawn: launch path, arguments, and standard streams that
// are inherited (the default), connected to a pipe, or sent to /dev/null. The child gets the
// parent's environment, an empty signal mask and default signal dispositions (whatever the
// launching thread had blocked). A task is launched at most once.
//
// Launch failures are results, never exceptions: launch() answers false with an
// NSPOSIXErrorDomain error carrying the path. A task dropped while its process still runs leaves
// the process running and reaps it when it ends.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileDescriptor.h"

namespace platform::foundation {

// Both ends of a pipe, close-on-exec. A task that gets a pipe for an output stream closes the
// write end in this process once the child has it, so that reading ends when the child's copies
// are closed (and the other way round for standard input).
class Pipe {
 public:
  // Nothing, with the POSIX error in `error`, when the system has no pipe to give.
  static std::shared_ptr<Pipe> make(Error* error = nullptr);

  int readDescriptor() const { return read_.get(); }
  int writeDescriptor() const { return write_.get(); }
  void closeReadEnd() { read_.reset(); }
  void closeWriteEnd() { write_.reset(); }

 private:
  FileDescriptor read_;
  FileDescriptor write_;
};

class Task {
 public:
  enum class TerminationReason { Exit = 1, UncaughtSignal = 2 };
  // Where a standard stream goes.
  struct Stream {
    static Stream inherit() { return {}; }
    static Stream nullDevice() { return {true, nullptr}; }
    static Stream pipe(std::shared_ptr<Pipe> p) { return {false, std::move(p)}; }
    bool null = false;
    std::shared_ptr<Pipe> pipeEnd;
  };

  Task() = default;
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::optional<std::string>& launchPath() const { return launchPath_; }
  void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  void setStandardInput(Stream stream) { stdin_ = std::move(stream); }
  void setStandardOutput(Stream stream) { stdout_ = std::move(stream); }
  void setStandardError(Stream stream) { stderr_ = std::move(stream); }

  // Starts the process. False with an error when there is no launch path, the task was launched
  // already, or the system cannot start the program (missing, not executable, ...).
  bool launch(Error* error = nullptr);

  // 0 before launch.
  pid_t processIdentifier() const { return pid_; }
  // A descriptor that becomes readable when the process ends (for poll); -1 before launch.
  // It names this very process, never a later one that reuses its pid.
  int exitDescriptor() const { return pidfd_.get(); }

  // Blocks until the process has ended; returns at once before launch.
  void waitUntilExit();
  bool isRunning();
  // The exit status, or the signal number that ended the process; 0 until it ended.
  int terminationStatus();
  TerminationReason terminationReason();

 private:
  void reap(bool block);

  std::optional<std::string> launchPath_;
  std::vector<std::string> arguments_;
  Stream stdin_, stdout_, stderr_;

  std::mutex m_;
  bool launched_ = false;
  bool ended_ = false;
  pid_t pid_ = 0;
  FileDescriptor pidfd_;
  int status_ = 0;
  TerminationReason reason_ = TerminationReason::Exit;
};

}  // namespace platform::foundation
