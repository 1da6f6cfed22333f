/*
 * Checks the order, exclusion, lifetime and context of blocks on serial, concurrent and global
 * queues. Semaphores steer most tests: a gate holds a block in place, and a `done` signal tells
 * the test thread that it may read what the blocks wrote. Blocks capture locals by reference, so a
 * test must wait for its blocks, by semaphore, group or a sync queued behind them, before those
 * locals go out of scope. Expected orderings come from such signals rather than from sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Safety net only: every wait below normally ends long before.
Time safety() { return dispatchTime(DISPATCH_TIME_NOW, 20s); }

// Returns void because ASSERT_EQ leaves the enclosing function with a plain return. It ends only
// this helper, not the test that called it.
void waitFor(Semaphore& s) { ASSERT_EQ(s.wait(safety()), 0) << "timed out"; }

}  // namespace

TEST(Queue, SerialQueueRunsBlocksOneAtATimeInOrder) {
  auto q = Queue::serial("test.serial");
  std::vector<int> order;  // touched only on q: a race here is what TSan would catch
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  Semaphore done;
  for (int i = 0; i < 500; ++i) {
    q->async([&, i] {
      const int now = ++running;
      if (now > maxRunning) maxRunning = now;
      order.push_back(i);
      --running;
      // On a serial queue the last block submitted is the last to run, so this one signal covers
      // all 500, and the semaphore makes `order` readable on the test thread.
      if (i == 499) done.signal();
    });
  }
  waitFor(done);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxRunning, 1);
}

TEST(Queue, ConcurrentQueueRunsBlocksSideBySide) {
  // Each block waits for the other: only a queue that runs both at once lets them finish.
  auto q = Queue::concurrent("test.concurrent");
  // Run one after the other, the first block would wait for a signal that only the second can
  // give, and its wait would time out.
  Semaphore a, b, done;
  q->async([&] {
    b.signal();
    EXPECT_EQ(a.wait(safety()), 0);
    done.signal();
  });
  q->async([&] {
    a.signal();
    EXPECT_EQ(b.wait(safety()), 0);
    done.signal();
  });
  waitFor(done);
  waitFor(done);
}

TEST(Queue, BarrierRunsAloneAfterEarlierBlocksAndBeforeLaterOnes) {
  auto q = Queue::concurrent("test.barrier");
  std::atomic<int> running{0};
  std::atomic<bool> inBarrier{false};
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  std::atomic<bool> overlap{false};
  // Builds a block that counts itself in `running` for its duration and notes an overlap if the
  // barrier is active. `before` and `after` get separate counters so that the barrier can see
  // which side has run.
  auto reader = [&](std::atomic<int>& counter) {
    return [&] {
      ++running;
      if (inBarrier) overlap = true;
      ++counter;
      --running;
    };
  };
  for (int i = 0; i < 50; ++i) q->async(reader(before));
  // Plain ints are enough: the barrier block writes them once, and they are read only after the
  // later `barrierSync` has returned. The -1 shows up if the barrier never ran.
  int seenBefore = -1;
  int seenAfter = -1;
  q->barrierAsync([&] {
    inBarrier = true;
    if (running != 0) overlap = true;
    // Expected to be 50 here, with `after` still 0: all earlier blocks are done and no later one
    // has started.
    seenBefore = before;
    seenAfter = after;
    inBarrier = false;
  });
  for (int i = 0; i < 50; ++i) q->async(reader(after));
  // An empty barrier used as a fence: it returns only after the 50 later blocks have finished, so
  // the counters are final and the captured locals may go.
  q->barrierSync([] {});
  EXPECT_FALSE(overlap);
  EXPECT_EQ(seenBefore, 50);
  EXPECT_EQ(seenAfter, 0);
  EXPECT_EQ(after, 50);
}

TEST(Queue, SyncRunsTheBlockAndHandsBackResultAndErrors) {
  auto q = Queue::serial("test.sync");
  int value = 0;
  q->async([&] { value = 41; });
  // `value` needs no atomic: the serial queue orders the two writes, and sync returns only after
  // its block has run. 41 becomes 42.
  q->sync([&] { ++value; });  // runs after the block queued before it
  EXPECT_EQ(value, 42);
  EXPECT_EQ(q->sync([&] { return value * 2; }), 84);
  // The exception crosses from the block to the caller of sync. The next line shows that the queue
  // was not left occupied by it.
  EXPECT_THROW(q->sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
  EXPECT_EQ(q->sync([] { return Queue::currentLabel(); }), "test.sync");  // still usable
}

TEST(Queue, SyncOntoTheQueueRunningTheCallerThrowsInsteadOfDeadlocking) {
  auto outer = Queue::serial("test.outer");
  auto inner = Queue::serial("test.inner");
  auto conc = Queue::concurrent("test.conc");

  // Each case makes a thread wait for a queue it already occupies. `attempt` must let the error
  // reach the loop below, which checks both its type and the queue named in it.
  struct Case {
    const char* name;
    std::function<void()> attempt;
    const char* label;  // the queue the error must name
  };
  const std::vector<Case> cases = {
      {"direct", [&] { outer->sync([&] { outer->sync([] {}); }); }, "test.outer"},
      {"through a chain", [&] { outer->sync([&] { inner->sync([&] { outer->sync([] {}); }); }); },
       "test.outer"},
      {"async block",
       [&] {
         // An exception cannot leave an async block for the submitter, so it is stored, and
         // rethrown on the test thread once `done` has been signalled.
         std::exception_ptr error;
         Semaphore done;
         outer->async([&] {
           try {
             outer->sync([] {});
           } catch (...) {
             error = std::current_exception();
           }
           done.signal();
         });
         waitFor(done);
         if (error) std::rethrow_exception(error);
       },
       "test.outer"},
      {"barrier onto own concurrent queue", [&] { conc->sync([&] { conc->barrierSync([] {}); }); },
       "test.conc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.attempt();
      // Reached only when the attempt threw nothing.
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      // The label is searched with its quotes, so in the chain case the message has to name
      // 'test.outer', the queue being waited for, and not just 'test.inner'.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.label + "'"), std::string::npos)
          << e.what();
    }
  }
  // A plain sync onto a concurrent queue from its own block is fine.
  int ran = 0;
  // Both blocks may hold a concurrent queue at the same time, so the inner sync has nothing to
  // wait for. Only the barrier form above needs the queue to itself.
  conc->sync([&] { conc->sync([&] { ran = 1; }); });
  EXPECT_EQ(ran, 1);
}

TEST(Queue, SuspendHoldsBlocksUntilResume) {
  auto q = Queue::serial("test.suspend");
  std::atomic<int> ran{0};
  // Suspensions are counted: after two suspends the first resume leaves one in force, and only the
  // second lets the block run.
  q->suspend();
  q->suspend();
  q->async([&] { ++ran; });
  q->resume();
  // Still suspended once: a probe on another queue proves time passed without the block running.
  Queue::global()->sync([] {});
  EXPECT_EQ(ran, 0);
  q->resume();
  // Queued behind the held block on a serial queue, so its return proves that the block has run.
  q->sync([] {});
  EXPECT_EQ(ran, 1);
}

TEST(Queue, QueueLivesWhileBlocksArePending) {
  // The first block stays at the gate, which keeps the second one queued while the only local
  // strong reference goes away. The weak pointer can then be alive only through the queue's own
  // pending work.
  Semaphore gate, done;
  std::weak_ptr<Queue> weak;
  {
    auto q = Queue::serial("test.lifetime");
    weak = q;
    q->async([&] { EXPECT_EQ(gate.wait(safety()), 0); });
    q->async([&] { done.signal(); });
  }
  EXPECT_FALSE(weak.expired());
  gate.signal();
  waitFor(done);
}

TEST(Queue, SpecificValuesAndLabelFollowTheRunningQueue) {
  // Only the address of `key` matters; its value is never read.
  static int key;
  auto a = Queue::serial("test.a");
  auto b = Queue::concurrent("test.b");
  a->setSpecific(&key, std::make_shared<std::string>("on a"));
  auto read = [] {
    auto v = std::static_pointer_cast<std::string>(Queue::getCurrentSpecific(&key));
    return (v ? *v : std::string("none")) + "@" + Queue::currentLabel();
  };
  EXPECT_EQ(a->sync(read), "on a@test.a");
  EXPECT_EQ(b->sync(read), "none@test.b");
  // The inner queue decides: called from a block on `a`, a sync onto `b` sees neither the value
  // nor the label of `a`.
  EXPECT_EQ(a->sync([&] { return b->sync(read); }), "none@test.b");
  EXPECT_EQ(b->sync([&] { return a->sync(read); }), "on a@test.a");
  a->setSpecific(&key, nullptr);
  EXPECT_EQ(a->getSpecific(&key), nullptr);
}

TEST(Queue, AfterRunsTheBlockNoEarlierThanItsDelay) {
  auto q = Queue::serial("test.after");
  Semaphore done;
  const auto start = Clock::now();
  // Written on the queue and read here after the semaphore wait, which orders the two accesses.
  Time ranAt;
  q->after(30ms, [&] {
    ranAt = Clock::now();
    done.signal();
  });
  waitFor(done);
  // Only the lower bound is checked, since a loaded machine may run the block much later than 30
  // ms.
  EXPECT_GE(ranAt - start, 30ms);
  // FOREVER never fires; a deadline in the past fires at once.
  q->after(DISPATCH_TIME_FOREVER, [] { ADD_FAILURE() << "ran"; });
  q->after(DISPATCH_TIME_NOW, [&] { done.signal(); });
  waitFor(done);
}

TEST(Queue, BlocksSeeTheQualityOfServiceOfTheirQueue) {
  for (qos_class_t qos : {QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_USER_INITIATED, QOS_CLASS_DEFAULT,
                          QOS_CLASS_UTILITY, QOS_CLASS_BACKGROUND}) {
    SCOPED_TRACE(qos);
    std::atomic<unsigned> seen{0};
    Semaphore done;
    Queue::global(qos)->async([&] {
      seen = qos_class_self();
      done.signal();
    });
    waitFor(done);
    EXPECT_EQ(seen, qos);
    // The same class, given to a private serial queue, must also hold for a sync block, whichever
    // thread runs it.
    EXPECT_EQ(Queue::serial("test.qos", qos)->sync([] { return qos_class_self(); }), qos);
  }
  EXPECT_EQ(Queue::global(QOS_CLASS_UNSPECIFIED)->label(), Queue::global()->label());
  EXPECT_THROW(Queue::global(static_cast<qos_class_t>(3)), std::invalid_argument);
  // A queue without a class of its own runs a block with its submitter's class.
  auto plain = Queue::serial("test.plain");
  // `plain` has no class, so its block should report UTILITY, taken from the global queue's block
  // that submits it. That block waits for the result, which keeps `seen` and `done` alive.
  EXPECT_EQ(Queue::global(QOS_CLASS_UTILITY)->sync([&] {
    unsigned seen = 0;
    Semaphore done;
    plain->async([&] {
      seen = qos_class_self();
      done.signal();
    });
    EXPECT_EQ(done.wait(safety()), 0);
    return seen;
  }),
            QOS_CLASS_UTILITY);
}

TEST(Queue, WaitingBlocksDoNotStarveThePool) {
  // Far more blocks than the pool runs at once, each waiting until all have started: only a pool
  // that grows while its threads wait lets them all start.
  constexpr int kBlocks = 80;
  // `started` is signalled by every block before it waits, and `release` is signalled only after
  // all 80 starts were seen, so no block can finish early and free its thread. 80 stays below the
  // pool's hard limit of 256, which waiting threads count against.
  Semaphore started, release;
  auto all = std::make_shared<Group>();
  for (int i = 0; i < kBlocks; ++i) {
    all->async(Queue::global(), [&] {
      started.signal();
      EXPECT_EQ(release.wait(safety()), 0);
    });
  }
  for (int i = 0; i < kBlocks; ++i) waitFor(started);
  for (int i = 0; i < kBlocks; ++i) release.signal();
  EXPECT_EQ(all->wait(safety()), 0);
}

TEST(Queue, AQueueIsCurrentInItsBlocksAndInSyncsMadeFromThem) {
  auto outer = Queue::serial("outer");
  auto inner = Queue::concurrent("inner");
  // `innerInOuter` starts as true because false is expected; a block that never ran would then
  // fail the check.
  bool inOuter = false, outerDuringInner = false, innerDuringInner = false, innerInOuter = true;
  outer->sync([&] {
    inOuter = outer->isCurrent();
    innerInOuter = inner->isCurrent();
    inner->sync([&] {
      innerDuringInner = inner->isCurrent();
      outerDuringInner = outer->isCurrent();  // the thread still holds it
      inner->assertCurrent();
      outer->assertCurrent();
    });
  });
  EXPECT_TRUE(inOuter);
  EXPECT_FALSE(innerInOuter);
  EXPECT_TRUE(innerDuringInner);
  EXPECT_TRUE(outerDuringInner);
  EXPECT_FALSE(outer->isCurrent());

  Semaphore done(0);
  bool inAsync = false;
  // The async block runs outside any sync, so only `outer` may be current in it.
  outer->async([&] {
    inAsync = outer->isCurrent() && !inner->isCurrent();
    done.signal();
  });
  done.wait();
  EXPECT_TRUE(inAsync);
}

TEST(QueueDeathTest, AssertCurrentAbortsOffTheQueue) {
  // The threadsafe style runs the test binary afresh for the dying child instead of continuing
  // from a bare fork, which matters in a process that may already have worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = Queue::serial("com.orvane.test.bound");
  EXPECT_DEATH(queue->assertCurrent(), "block expected on queue 'com.orvane.test.bound'");
}
