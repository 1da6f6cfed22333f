#include "platform/dispatch/Continuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace platform::dispatch {
namespace {

// The waiter on the main thread serves the main queue while it waits: here the resume only
// comes after a main-queue block ran.
TEST(Continuation, AWaiterOnTheMainThreadServesTheMainQueueUntilResumed) {
  auto pending = Continuation<int>::make();
  std::atomic<bool> blockRan{false};
  Queue::main()->async([&blockRan, pending] {
    blockRan = true;
    std::thread([pending] { pending->resume(42); }).detach();
  });
  EXPECT_EQ(pending->await(), 42);
  EXPECT_TRUE(blockRan);
}

TEST(Continuation, OnlyTheFirstResumeCountsAndTheSecondIsReported) {
  auto pending = Continuation<int>::make();
  EXPECT_TRUE(pending->resume(1));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(pending->resume(2));
  EXPECT_FALSE(pending->resumeThrowing(std::make_exception_ptr(std::runtime_error("late"))));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "Continuation resumed again; dropped\nContinuation resumed again; dropped\n");
  EXPECT_EQ(pending->await(), 1);
}

TEST(Continuation, AnErrorIsThrownByTheWaiter) {
  auto pending = Continuation<int>::make();
  pending->resumeThrowing(std::make_exception_ptr(std::runtime_error("no start")));
  EXPECT_THROW(pending->await(), std::runtime_error);
}

}  // namespace
}  // namespace platform::dispatch
