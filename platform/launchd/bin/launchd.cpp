// The job supervisor: launchd [--throttle-ms N] [--exit-timeout-ms N]. Runs as root in the
// foreground under the root prefix (ORV_ROOT); prints "launchd: ready" once it serves.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/launchd/Launchd.h"

namespace {

bool number(const char* text, long long* out) {
  try {
    std::size_t used = 0;
    *out = std::stoll(text, &used);
    return used == std::string(text).size() && *out >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The supervisor of this process. Never destroyed: control connections may call in until the
// process has exited. Held here, not only on main's stack, so that it stays reachable (and what
// it holds: its jobs, its control listener) once main has returned and the process exits.
platform::launchd::Launchd* supervisor = nullptr;

}  // namespace

int main(int argc, char** argv) {
  platform::launchd::LaunchdTiming timing;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    long long n = 0;
    if ((a == "--throttle-ms" || a == "--exit-timeout-ms") && i + 1 < argc &&
        number(argv[i + 1], &n)) {
      (a == "--throttle-ms" ? timing.throttle : timing.exitTimeout) = std::chrono::milliseconds(n);
      ++i;
    } else {
      std::cerr << "usage: launchd [--throttle-ms N] [--exit-timeout-ms N]\n";
      return 64;
    }
  }
  if (::geteuid() != 0) {
    std::cerr << "launchd: must run as root\n";
    return 1;
  }
  // SIGTERM and SIGINT end the supervisor through its loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  supervisor = new platform::launchd::Launchd(timing);
  std::string why;
  if (!supervisor->start(&why)) {
    std::cerr << "launchd: " << why << "\n";
    return 1;
  }
  std::thread([stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    supervisor->stop();
  }).detach();
  std::cout << "launchd: ready" << std::endl;
  supervisor->run();
  return 0;
}
