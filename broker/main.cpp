// OrvaneCBR: the endpoint broker daemon. Runs in the foreground until it is killed.

#include "broker/OVNOrvaneXPCHandler.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/RunLoop.h"

int main() {
  OrvaneLogger::cbr().log("Starting OrvaneCBR");
  auto handler = OVNOrvaneXPCHandler::sharedHandler();
  if (!handler->isListening()) return 1;
  auto& loop = platform::dispatch::RunLoop::main();
  // The listener works on threads of its own; the port keeps the run loop supplied meanwhile.
  auto port = loop.addPort();
  while (loop.runUntil(platform::dispatch::DISPATCH_TIME_FOREVER) !=
         platform::dispatch::RunLoop::Result::Finished) {
  }
  return 0;
}
