#pragma once

// A child process for tests: started with posix_spawn, its standard input and output on pipes,
// killed and reaped when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::codesign::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string readLine();
  void writeLine(const std::string& line = "");
  // Kills and reaps the child; its pid is free for reuse afterwards.
  void reap();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace platform::codesign::testing
