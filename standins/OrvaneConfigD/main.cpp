// OrvaneConfigD (stand-in): serves the settings domains through "com.orvane.configxpc" until it
// is killed.
//
//   OrvaneConfigD
//
// Its waits (those of the process's notification map among them) are the ipc timing of
// ORV_IPC_TIMING (ipc/Timing.h), the product's by default.
#include <cstdio>

#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "standins/OrvaneConfigD/OrvaneConfigDaemon.h"

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: OrvaneConfigD\n", stderr);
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
