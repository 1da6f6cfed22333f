#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Source.h"

// GoogleTest runs the tests on the process's main thread, which runs the main run loop here.

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

Time safety() { return dispatchTime(DISPATCH_TIME_NOW, 20s); }

}  // namespace

TEST(RunLoop, RunsMainQueueBlocksOnItsThreadUntilStopped) {
  auto& loop = RunLoop::main();
  const auto self = std::this_thread::get_id();
  int ran = 0;  // only touched on this thread, through the main queue
  Queue::global()->async([&] {
    for (int i = 0; i < 5; ++i) {
      Queue::main()->async([&] {
        EXPECT_EQ(std::this_thread::get_id(), self);
        EXPECT_EQ(Queue::currentLabel(), Queue::main()->label());
        ++ran;
      });
    }
    Queue::main()->async([&] { loop.stop(); });
  });
  auto port = loop.addPort();  // keeps the loop waiting until the blocks arrive
  loop.run();
  EXPECT_EQ(ran, 5);
}

TEST(RunLoop, RunUntilReportsWhyItReturned) {
  auto& loop = RunLoop::main();
  // Nothing that could feed it: no input source.
  EXPECT_EQ(loop.runUntil(safety()), RunLoop::Result::Finished);
  {
    auto port = loop.addPort();
    EXPECT_EQ(loop.runUntil(dispatchTime(DISPATCH_TIME_NOW, 10ms)), RunLoop::Result::TimedOut);
    EXPECT_EQ(loop.runUntil(std::chrono::system_clock::now() + 10ms), RunLoop::Result::TimedOut);
    loop.stop();  // before the run: the run returns at once
    EXPECT_EQ(loop.runUntil(safety()), RunLoop::Result::Stopped);
  }
  int ran = 0;
  Queue::main()->async([&] { ++ran; });
  EXPECT_EQ(loop.runUntil(safety()), RunLoop::Result::HandledSource);
  EXPECT_EQ(ran, 1);
  // A pending `after` on the main queue keeps the loop alive until it has run.
  Queue::main()->after(5ms, [&] { ++ran; });
  EXPECT_EQ(loop.runUntil(safety()), RunLoop::Result::HandledSource);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(loop.runUntil(safety()), RunLoop::Result::Finished);
}

TEST(RunLoop, ActiveSourceOnTheMainQueueIsAnInputSource) {
  auto& loop = RunLoop::main();
  auto timer = Source::timer(Queue::main());
  int fired = 0;
  timer->setEventHandler([&] {
    ++fired;
    timer->cancel();
  });
  timer->setTimer(dispatchTime(DISPATCH_TIME_NOW, 5ms), std::chrono::nanoseconds::zero());
  timer->resume();
  loop.run();  // ends by itself once the cancelled timer leaves the loop without sources
  EXPECT_EQ(fired, 1);
}

TEST(RunLoop, SyncOntoTheMainQueueRunsOnTheLoopThread) {
  auto& loop = RunLoop::main();
  const auto self = std::this_thread::get_id();
  Queue::global()->async([&] {
    std::thread::id ranOn;
    Queue::main()->sync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, self);
    EXPECT_THROW(Queue::main()->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    loop.stop();
  });
  auto port = loop.addPort();
  loop.run();
  // From the main thread itself, with nobody else running the loop, a sync cannot complete.
  EXPECT_THROW(Queue::main()->sync([] {}), std::logic_error);
  // ... nor from a block running on the main queue.
  Queue::main()->async([] { EXPECT_THROW(Queue::main()->sync([] {}), std::logic_error); });
  EXPECT_EQ(loop.runUntil(safety()), RunLoop::Result::HandledSource);
}
