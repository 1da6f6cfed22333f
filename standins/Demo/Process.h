#pragma once

// A program the demo or an end-to-end test starts: standard output on a pipe (read as lines,
// each stamped with the time it arrived), standard error appended to a log file, a few
// environment variables added to the inherited ones. Stopped by its pid (SIGTERM, then SIGKILL
// after a grace period) and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Task.h"

namespace standins::demo {

struct OutputLine {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

class Process {
 public:
  // Throws std::runtime_error when the program cannot be started. `workingDirectory` empty:
  // this process's own.
  Process(std::string name, const std::string& program, const std::vector<std::string>& arguments,
          const std::string& logFile, const std::map<std::string, std::string>& environment = {},
          const std::string& workingDirectory = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // The next line not yet taken, waiting at most `safetyNet` (a bound, not a synchronisation:
  // a well peer says its line long before). nullopt at the end of the output or on the bound.
  std::optional<OutputLine> nextLine(std::chrono::milliseconds safetyNet);
  // Waits until a line from index `from` on satisfies `matches`, at most `safetyNet`.
  bool waitForLine(std::size_t from, const std::function<bool(const std::string&)>& matches,
                   std::chrono::milliseconds safetyNet);
  // Every line so far.
  std::vector<OutputLine> lines() const;
  // Waits until the output ends (the program closed it or ended), at most `safetyNet`.
  bool waitForEndOfOutput(std::chrono::milliseconds safetyNet);

  // Waits for the end of the program: its exit status, or 128 + the signal that ended it
  // (`*signal` set then). nullopt when `safetyNet` passed first.
  std::optional<int> wait(std::chrono::milliseconds safetyNet, int* signal = nullptr);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void readOutput(int fd);

  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  platform::foundation::Task task_;
  std::shared_ptr<platform::foundation::Pipe> output_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutputLine> lines_;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

}  // namespace standins::demo
