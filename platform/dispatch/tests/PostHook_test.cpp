// The hook through which another event loop on the main thread learns of main-queue work.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace platform::dispatch {
namespace {

std::atomic<int> wakeups{0};
void countWakeup() { ++wakeups; }

TEST(RunLoopPostHook, EveryPostWakesTheOtherLoopWhichDrainsWithoutWaiting) {
  RunLoop::setPostHook(countWakeup);
  std::vector<int> ran;
  std::thread([&] {
    Queue::main()->async([&] {
      ran.push_back(1);
      // Posted while draining: runs in the same drain.
      Queue::main()->async([&] { ran.push_back(2); });
    });
  }).join();
  EXPECT_GE(wakeups.load(), 1);
  EXPECT_TRUE(ran.empty());  // nothing runs until the main thread drains
  RunLoop::main().drainPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Nothing waiting: returns at once.
  RunLoop::main().drainPending();
  RunLoop::setPostHook(nullptr);
  const int before = wakeups.load();
  Queue::main()->async([] {});
  EXPECT_EQ(wakeups.load(), before);
  RunLoop::main().drainPending();
}

}  // namespace
}  // namespace platform::dispatch
