#pragma once

// A child process, started with posix_spawn: launch path, arguments, working folder, and
// standard streams that are inherited (the default), connected to a pipe, or sent to /dev/null.
// The child gets the parent's environment, an empty signal mask and default signal dispositions
// (whatever the launching thread had blocked). A task is launched at most once. Every program the
// product starts runs on a Task.
//
// Launch failures are results, never exceptions: launch() answers false with an
// NSPOSIXErrorDomain error carrying the path. A task dropped while its process still runs leaves
// the process running and reaps it when it ends (and still calls its termination handler).

#include <sys/types.h>

#include <functional>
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
    // Output appended to the file, made 0600 when it does not exist.
    static Stream appendingToFile(std::string path) { return {false, nullptr, std::move(path)}; }
    bool null = false;
    std::shared_ptr<Pipe> pipeEnd;
    std::string filePath;
  };

  Task() = default;
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::optional<std::string>& launchPath() const { return launchPath_; }
  void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  // The folder the process starts in; unset, it inherits this process's. A folder that does not
  // exist makes launch() fail with ENOENT.
  const std::optional<std::string>& currentDirectoryPath() const { return currentDirectory_; }
  void setCurrentDirectoryPath(std::string path) { currentDirectory_ = std::move(path); }

  // Called once, on a thread of its own, when the process has ended and been collected, with its
  // termination status and reason. Set it before launch(); it runs even when the task has been
  // dropped by then (the task itself is not passed: it may be gone).
  using TerminationHandler = std::function<void(int terminationStatus, TerminationReason reason)>;
  void setTerminationHandler(TerminationHandler handler) { handler_ = std::move(handler); }

  // The process leads a process group of its own, so that signalProcessGroup() reaches whatever
  // it starts. Off by default.
  void setStartsProcessGroup(bool on) { processGroup_ = on; }
  // The child keeps only its three standard streams, none of this process's other descriptors
  // (even those without close-on-exec). Off by default.
  void setClosesOtherDescriptors(bool on) { closeOthers_ = on; }

  // The child's whole environment ("NAME=value" entries); unset, it gets this process's.
  void setEnvironment(std::vector<std::string> environment) {
    environment_ = std::move(environment);
  }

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

  // Whether the process has ended, without collecting it: until one of the calls above collects
  // it, its pid and process group cannot be taken by another process.
  bool hasExited();
  // Sends a signal to the process (or to its process group, see setStartsProcessGroup) while it
  // has not been collected; false when it has, or before launch.
  bool signal(int signalNumber);
  bool signalProcessGroup(int signalNumber);

 private:
  // What the process's collector (this task, or the handler's thread) shares with the task.
  struct State {
    std::mutex m;
    bool launched = false;
    bool ended = false;
    pid_t pid = 0;
    int status = 0;
    TerminationReason reason = TerminationReason::Exit;
    void reap(bool block);
  };

  std::optional<std::string> launchPath_;
  std::vector<std::string> arguments_;
  std::optional<std::string> currentDirectory_;
  TerminationHandler handler_;
  bool processGroup_ = false;
  bool closeOthers_ = false;
  Stream stdin_, stdout_, stderr_;
  std::optional<std::vector<std::string>> environment_;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  pid_t pid_ = 0;
  FileDescriptor pidfd_;
};

}  // namespace platform::foundation
