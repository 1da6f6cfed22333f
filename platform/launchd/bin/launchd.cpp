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

  // Never destroyed: control connections may call in until the process has exited.
  auto& launchd = *new platform::launchd::Launchd(timing);
  std::string why;
  if (!launchd.start(&why)) {
    std::cerr << "launchd: " << why << "\n";
    return 1;
  }
  std::thread([&launchd, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    launchd.stop();
  }).detach();
  std::cout << "launchd: ready" << std::endl;
  launchd.run();
  return 0;
}
