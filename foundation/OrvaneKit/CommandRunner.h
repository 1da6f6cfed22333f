#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/OrvaneKit/CommandRunnerResult.h"

namespace OrvaneKit {

// Runs shell command lines one after another, each as `/bin/zsh -c <line>`, under one deadline
// for the whole run. Every failure is folded into the outcome of the result; run() never throws.
//
// The deadline is kept by the run itself: a command that is still running at the deadline gets
// SIGTERM (its whole process group), and SIGKILL once `terminationGrace` has passed; a command
// whose turn comes after the deadline is not started. Command lines are run as given: quoting
// is the caller's business.
class CommandRunner {
 public:
  using CommandRunnerResult = OrvaneKit::CommandRunnerResult;

  struct Options {
    // The shell that runs each command line with "-c".
    std::string shell = "/bin/zsh";
    // How long a command may take to end after SIGTERM before SIGKILL follows.
    std::chrono::milliseconds terminationGrace{5000};
  };

  // `timeout`: seconds for the whole run, counted from its start; zero or less is due at once.
  // `continueOnError`: a command that exits non-zero does not stop the run.
  CommandRunner(std::vector<std::string> commands, std::int64_t timeout, bool continueOnError);
  CommandRunner(std::vector<std::string> commands, std::int64_t timeout, bool continueOnError,
                Options options);

  const std::vector<std::string>& commands() const { return commands_; }
  std::int64_t timeout() const { return timeout_; }
  bool continueOnError() const { return continueOnError_; }

  // Blocks until the run is over. May be called again; every call is a run of its own.
  CommandRunnerResult run() const;

 private:
  // A command exited non-zero while the runner stops at errors.
  struct CommandError {};
  // The deadline passed before the command could end.
  struct TimeoutError {};

  std::vector<std::string> commands_;
  std::int64_t timeout_;
  bool continueOnError_;
  Options options_;
};

}  // namespace OrvaneKit
