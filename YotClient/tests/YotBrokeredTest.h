#pragma once

// The brokered fixture of the management client's tests that need the settings daemon: the
// broker daemon and OrvaneConfigD running (the daemon's start announced), the client connections
// retrying after 200 ms. The test target defines ORVANE_CONFIGD.

#include <chrono>
#include <memory>

#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"

class YotBrokeredTest : public BrokeredTest {
 protected:
  // Client connections that retry after 200 ms (for this process and its peers).
  static ipc::Timing quickRetries() {
    ipc::Timing timing;
    timing.clientRetryDelay = std::chrono::milliseconds(200);
    return timing;
  }

  // Call at the start of SetUp, inside ASSERT_NO_FATAL_FAILURE or followed by a check of
  // HasFatalFailure().
  void startBrokerAndSettingsDaemon() {
    BrokeredTest::SetUp();
    ipc::setTiming(quickRetries());
    broker = startBroker();
    NotificationWaiter started(
        OVNConfigServiceDomainForType(OVNConfigServiceTypeYot)->startUpNotificationName);
    configD = startPeer({}, longMapWaits(), ORVANE_CONFIGD);
    ASSERT_TRUE(started.waitFor(1)) << "OrvaneConfigD did not start";
  }

  std::unique_ptr<PeerProcess> broker, configD;
};
