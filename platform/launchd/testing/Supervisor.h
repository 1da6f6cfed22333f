#pragma once

// Test support: the job supervisor running in a test's temporary root, for the tests of the
// components that install, load or remove jobs (the helper tool, the broker installer).
// A test that uses it names the programs it runs: orv_test_runs(<test> launchd launchctl).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::testing {
class PeerProcess;
}

namespace platform::launchd::testing {

// The built programs.
std::string launchdProgram();
std::string launchctlProgram();

// Links the built launchctl at <root>/bin/launchctl (where the product runs it) and makes
// <root>/Library/LaunchDaemons, in the current root prefix.
void installLaunchctl();

// `launchd` as root in the current root prefix (installLaunchctl() done first), started and ready
// when made; ended with SIGTERM (which ends its jobs) and collected when it goes. The defaults
// start an exited job again at once and send SIGKILL 300 ms after SIGTERM.
class Supervisor {
 public:
  explicit Supervisor(std::vector<std::string> arguments = {"--throttle-ms", "0",
                                                            "--exit-timeout-ms", "300"});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // False when the supervisor did not say it was ready (not root, or it failed to start).
  bool ready() const { return ready_; }
  pid_t pid() const;
  // Ends it now (as the destructor); its exit status, or -1 when a signal ended it.
  int stop();

 private:
  std::unique_ptr<platform::testing::PeerProcess> process_;
  bool ready_ = false;
};

}  // namespace platform::launchd::testing
