// The notification-map updater (stand-in): serves "com.orvane.OVNDistributedNotificationMapUpdater"
// until it is killed.
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/RunLoop.h"
#include "standins/NotificationMapUpdater/OVNDistributedNotificationMapUpdater.h"

int main() {
  OrvaneLogger::notification().log("Starting the notification-map updater");
  auto updater = std::make_shared<OVNDistributedNotificationMapUpdater>();
  updater->start(OVNXPCServiceHelper::sharedHelper());
  auto& loop = platform::dispatch::RunLoop::main();
  auto port = loop.addPort();
  while (loop.runUntil(platform::dispatch::DISPATCH_TIME_FOREVER) !=
         platform::dispatch::RunLoop::Result::Finished) {
  }
  return 0;
}
