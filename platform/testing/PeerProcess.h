#pragma once

// The one harness for programs that tests start: standard input and output on pipes, standard
// error inherited, optionally one more descriptor handed over as descriptor 3. Lines are read
// with a safety time-out (never a synchronisation: a peer that is well says its line long
// before); the process is killed and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

class PeerProcess {
 public:
  static constexpr std::chrono::milliseconds kSafetyNet{30000};

  // Throws std::runtime_error when the program cannot be started. The program inherits this
  // process's environment, with the "NAME=value" entries of `environment` set on top.
  PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
              int descriptor3 = -1, const std::vector<std::string>& environment = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line without its newline; nullopt at the end of the output or when the safety net
  // strikes.
  std::optional<std::string> readLine(std::chrono::milliseconds safetyNet = kSafetyNet);
  // Reads until a line that starts with `prefix` and returns it; nullopt as readLine.
  std::optional<std::string> waitForLine(std::string_view prefix,
                                         std::chrono::milliseconds safetyNet = kSafetyNet);

  // Writes the line and a newline. A peer that has gone must not take the test with it: SIGPIPE
  // is held back for this write, and one it raised is taken off again. False when not all of it
  // was written.
  bool writeLine(const std::string& line = "");

  // Kills and reaps the process (nothing when it ended already); its pid is free afterwards.
  void kill();
  // Waits for the process to end by itself; its exit status, or -1 when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
};

}  // namespace platform::testing
