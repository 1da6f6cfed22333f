#include "platform/foundation/CheckedContinuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/log/CaptureSink.h"

namespace pf = platform::foundation;
namespace pd = platform::dispatch;

namespace {

// The callback of another thread resumes the waiter, and while it waits the main queue's blocks
// keep running (the waiter serves the main run loop instead of blocking it).
TEST(CheckedContinuation, WaiterServesTheMainQueueUntilAnotherThreadResumesIt) {
  std::atomic<bool> mainBlockRan{false};
  int value = pf::awaitContinuation<int>("test", [&](pf::CheckedContinuation<int> c) {
    // Resumed only after a block on the main queue ran, which needs the waiter to serve it.
    pd::Queue::main()->async([&mainBlockRan, c] {
      mainBlockRan = true;
      std::thread([c] { c.resume(42); }).detach();
    });
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(mainBlockRan);
}

TEST(CheckedContinuation, ResumedBeforeTheWaitReturnsAtOnce) {
  EXPECT_EQ(pf::awaitContinuation<std::string>(
                "early", [](pf::CheckedContinuation<std::string> c) { c.resume("ready"); }),
            "ready");
}

TEST(CheckedContinuation, AnErrorIsThrownByTheWaiter) {
  EXPECT_THROW(pf::awaitContinuation<int>("failing",
                                          [](pf::CheckedContinuation<int> c) {
                                            c.resumeThrowing(std::runtime_error("no start"));
                                          }),
               std::runtime_error);
}

// Only the first resume counts, whatever kind the later ones are; each later one is logged.
TEST(CheckedContinuation, ASecondResumeIsLoggedAndDropped) {
  platform::log::CaptureSink capture;
  int value = pf::awaitContinuation<int>("twice", [](pf::CheckedContinuation<int> c) {
    c.resume(1);
    c.resume(2);
    c.resumeThrowing(std::runtime_error("late"));
  });
  EXPECT_EQ(value, 1);
  auto lines = capture.messages("continuation");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "twice: continuation resumed again; dropped");
}

TEST(CheckedContinuation, SleepServesTheMainQueue) {
  bool ran = false;
  pd::Queue::main()->async([&ran] { ran = true; });
  pf::sleepOnMainRunLoop(std::chrono::milliseconds(1));
  // The block may need the pass that the sleep's deadline ends: sleep until it ran.
  while (!ran) pf::sleepOnMainRunLoop(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

}  // namespace
