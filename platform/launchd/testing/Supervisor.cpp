/*
 * Runs the built launchd as a child process: the constructor prepares the root, starts it and
 * waits for its ready line, and stop() ends and collects it. The process pointer also tells
 * whether it is running, so after stop() pid() gives -1 and the destructor's own stop() does
 * nothing.
 */
#include "platform/launchd/testing/Supervisor.h"

#include <signal.h>

#include <filesystem>
#include <system_error>

#include "platform/sys/Paths.h"
#include "platform/testing/PeerProcess.h"

namespace platform::launchd::testing {

std::string launchdProgram() { return ORV_LAUNCHD_PROGRAM; }
std::string launchctlProgram() { return ORV_LAUNCHCTL_PROGRAM; }

void installLaunchctl() {
  namespace fs = std::filesystem;
  const fs::path link = platform::sys::path("/bin/launchctl");
  fs::create_directories(link.parent_path());
  // create_symlink throws when the name is taken, so a link from an earlier call goes first. An
  // error in removing it is ignored here.
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(launchctlProgram(), link);
  fs::create_directories(platform::sys::path("/Library/LaunchDaemons"));
}

Supervisor::Supervisor(std::vector<std::string> arguments) {
  installLaunchctl();
  process_ = std::make_unique<platform::testing::PeerProcess>(launchdProgram(), arguments);
  ready_ = process_->waitForLine("launchd: ready").has_value();
}

Supervisor::~Supervisor() { stop(); }

pid_t Supervisor::pid() const { return process_ ? process_->pid() : -1; }

int Supervisor::stop() {
  if (!process_) return -1;
  ::kill(process_->pid(), SIGTERM);
  int status = process_->wait();
  process_.reset();
  return status;
}

}  // namespace platform::launchd::testing
