// The daemon program with real service and client processes.

#include <gtest/gtest.h>

#include "ipc/Timing.h"
#include "ipc/testing/BrokeredTest.h"

namespace {

using OrvaneCBRTest = BrokeredTest;

// Long retry delays: every reconnection below comes from the daemon's announcements.
ipc::Timing longRetries() {
  ipc::Timing timing;
  timing.clientRetryDelay = timing.serviceRetryDelay = std::chrono::minutes(10);
  return timing;
}

TEST_F(OrvaneCBRTest, ServiceAndClientsMeetThroughTheDaemonAcrossLossesAndRestarts) {
  const std::string name = "com.orvane.test.meet";
  NotificationWaiter asked(kOVNXPCRegistrationRequestNotification);
  auto broker = startBroker();
  auto client = startPeer({"client", name}, longRetries());
  ASSERT_TRUE(asked.waitFor(1));

  auto service = startPeer({"service", name}, longRetries());
  EXPECT_EQ(client->waitForLine("connected"), "connected " + std::to_string(service->pid()));
  client->writeLine("echo hi");
  EXPECT_EQ(client->waitForLine("reply"), "reply " + std::to_string(service->pid()) + ":hi");

  // The service dies: the client hears of the loss and joins its successor.
  service->kill();
  EXPECT_EQ(client->waitForLine("lost"), "lost");
  service = startPeer({"service", name}, longRetries());
  EXPECT_EQ(client->waitForLine("connected"), "connected " + std::to_string(service->pid()));

  // The daemon restarts: the service posts again and a new client finds it.
  broker->kill();
  broker = startBroker();
  auto another = startPeer({"client", name}, longRetries());
  EXPECT_EQ(another->waitForLine("connected"), "connected " + std::to_string(service->pid()));
  another->writeLine("echo again");
  EXPECT_EQ(another->waitForLine("reply"), "reply " + std::to_string(service->pid()) + ":again");
}

}  // namespace
