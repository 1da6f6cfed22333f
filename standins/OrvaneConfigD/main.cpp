// OrvaneConfigD (stand-in): serves the settings domains through "com.orvane.configxpc" until it
// is killed.
//
//   OrvaneConfigD [--notification-map-wait <seconds>]
//
// The option sets every wait of the process's notification map (default: the product's).
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/OrvaneLogger.h"
#include "ipc/Timing.h"
#include "platform/dispatch/RunLoop.h"
#include "standins/OrvaneConfigD/OrvaneConfigDaemon.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--notification-map-wait") {
    auto timing = ipc::timing();
    try {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(std::stod(args[1])));
      if (wait.count() <= 0) throw std::invalid_argument("not positive");
      timing.mapFirstUpdate = timing.mapFirstConnection = timing.mapSubscriberConnection = wait;
    } catch (const std::exception&) {
      std::fputs("OrvaneConfigD: --notification-map-wait takes a positive number of seconds\n",
                 stderr);
      return 2;
    }
    ipc::setTiming(timing);
  } else if (!args.empty()) {
    std::fputs("usage: OrvaneConfigD [--notification-map-wait <seconds>]\n", stderr);
    return 2;
  }
  OrvaneLogger::config().log("Starting OrvaneConfigD");
  auto daemon = std::make_shared<OrvaneConfigDaemon>();
  daemon->start(OVNXPCServiceHelper::sharedHelper());
  auto& loop = platform::dispatch::RunLoop::main();
  // The service works on threads of its own; the port keeps the run loop supplied meanwhile.
  auto port = loop.addPort();
  while (loop.runUntil(platform::dispatch::DISPATCH_TIME_FOREVER) !=
         platform::dispatch::RunLoop::Result::Finished) {
  }
  return 0;
}
