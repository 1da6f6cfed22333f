// ProgressListener (test peer and the demo's listener): serves the installer progress listener
// until it is killed, printing one line per state and flushing each.
//
//   ProgressListener [--cancel-on STATE]
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/dispatch/RunLoop.h"
#include "standins/ProgressListener/ProgressListener.h"

int main(int argc, char** argv) {
  std::optional<std::int64_t> cancelOn;
  if (argc == 3 && std::string(argv[1]) == "--cancel-on") {
    cancelOn = std::strtoll(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::fputs("usage: ProgressListener [--cancel-on STATE]\n", stderr);
    return 2;
  }
  static std::mutex out;
  auto listener = std::make_shared<standins::listener::ProgressListener>(
      [](const std::string& line) {
        std::lock_guard lock(out);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
      },
      cancelOn);
  standins::listener::ProgressListener::start(listener);
  {
    std::lock_guard lock(out);
    std::fputs("listening\n", stdout);
    std::fflush(stdout);
  }
  auto& loop = platform::dispatch::RunLoop::main();
  auto port = loop.addPort();
  while (loop.runUntil(platform::dispatch::DISPATCH_TIME_FOREVER) !=
         platform::dispatch::RunLoop::Result::Finished) {
  }
  return 0;
}
