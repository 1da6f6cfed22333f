/*
 * Checks that a posted notification reaches observers in other processes, and that removing an
 * observer ends its registrations. The first test starts two peer programs, waits until both
 * report that they observe, posts, and reads back what they print. The second stays in this
 * process and posts a last notification as a marker, so the absence of earlier ones can be checked
 * without sleeping.
 */
#include "ipc/OVNDistributedNotificationCenter.h"

#include <gtest/gtest.h>

#include "ipc/testing/BrokeredTest.h"

namespace {

using NotificationCenterTest = BrokeredTest;

TEST_F(NotificationCenterTest, PostReachesObserversInTwoOtherProcesses) {
  auto first = startPeer({"observe", "com.orvane.test.ping"});
  auto second = startPeer({"observe", "com.orvane.test.ping", "com.orvane.test.other"});
  // Both peers must have registered before the post; one that registered later would miss it.
  ASSERT_TRUE(first->waitForLine("observing"));
  ASSERT_TRUE(second->waitForLine("observing"));

  OVNDistributedNotificationCenter::postNotificationName(
      "com.orvane.test.ping", OVNDistributedNotificationCenter::UserInfo{{"ticket", "42"}});

  for (auto* peer : {first.get(), second.get()}) {
    auto line = peer->waitForLine("notification ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("com.orvane.test.ping"), std::string::npos) << *line;
    EXPECT_NE(line->find("42"), std::string::npos) << *line;
  }
}

TEST_F(NotificationCenterTest, RemoveObserverDropsEveryRegistrationOfThatObserver) {
  int removed = 0, kept = 0;
  std::vector<std::string> removedSaw, keptSaw;
  std::mutex m;
  // The handlers keep references to m and to the vectors, so these must outlive the registrations.
  // That is why kept is removed below before the test returns.
  auto record = [&m](std::vector<std::string>& into) {
    return [&m, &into](const OVNDistributedNotificationCenter::Notification& n) {
      std::lock_guard lock(m);
      into.push_back(n.name);
    };
  };
  OVNDistributedNotificationCenter::addObserver(&removed, record(removedSaw), "com.orvane.test.a");
  OVNDistributedNotificationCenter::addObserver(&removed, record(removedSaw), "com.orvane.test.b",
                                                std::nullopt);
  OVNDistributedNotificationCenter::addObserver(&kept, record(keptSaw), "com.orvane.test.a");
  // Registered before the posts, as a notification posted earlier would not reach it.
  NotificationWaiter last("com.orvane.test.last");

  OVNDistributedNotificationCenter::removeObserver(&removed);
  OVNDistributedNotificationCenter::postNotificationName("com.orvane.test.a");
  OVNDistributedNotificationCenter::postNotificationName("com.orvane.test.b",
                                                         std::string("sender"));
  OVNDistributedNotificationCenter::postNotificationName("com.orvane.test.last");

  // Delivery is in order on one thread: once the last one came, the others have been handled.
  ASSERT_TRUE(last.waitFor(1));
  OVNDistributedNotificationCenter::removeObserver(&kept);
  std::lock_guard lock(m);
  EXPECT_TRUE(removedSaw.empty());
  EXPECT_EQ(keptSaw, std::vector<std::string>{"com.orvane.test.a"});
}

}  // namespace
