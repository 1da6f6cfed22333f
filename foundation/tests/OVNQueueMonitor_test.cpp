/*
 * Exercises a watchdog that sends work to dispatch queues and reports those that do not answer in
 * time. BlockedQueue supplies a queue that stays busy on demand, and probe turns the asynchronous
 * check into a blocking call. The periodic passes are observed through captured log records, so
 * those tests wait for a text to appear instead of sleeping for a fixed time. Short intervals make
 * passes run quickly, and long answer times keep healthy queues from being reported on a slow
 * machine.
 */
#include "foundation/OVNQueueMonitor.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/dispatch/Dispatch.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Queue;
using platform::log::Record;

// A serial queue held busy until release() is called.
class BlockedQueue {
 public:
  // The blocking job is sent from the body, when gate_ already exists; queue is declared before it
  // and so is initialised first. Sharing the future makes the lambda copyable.
  explicit BlockedQueue(std::string label) : queue(Queue::serial(std::move(label))) {
    queue->async([future = gate_.get_future().share()] { future.wait(); });
  }
  // Frees the queue even when a failed assertion ends the test early.
  ~BlockedQueue() { release(); }
  void release() {
    // Setting a promise twice throws, so the flag makes a second release, such as the
    // destructor's, do nothing.
    if (!released_) gate_.set_value();
    released_ = true;
  }
  std::shared_ptr<Queue> queue;

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

std::set<std::string> probe(OVNQueueMonitor& monitor,
                            const std::vector<std::shared_ptr<Queue>>& queues,
                            std::chrono::nanoseconds timeout, std::uint32_t jobID) {
  std::promise<std::set<std::string>> result;
  // The callback may capture the local promise by reference because get below keeps this frame
  // alive until the result has arrived.
  monitor.waitResponseFromAllQueues(queues, timeout, jobID, [&](std::set<std::string> unanswered) {
    result.set_value(std::move(unanswered));
  });
  return result.get_future().get();
}

std::size_t countContaining(const std::vector<Record>& records, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const Record& r) {
        // Only records of the monitor's category count, so other log output cannot satisfy a
        // check.
        return r.category == "queue" && r.message.find(text) != std::string::npos;
      }));
}

class QueueWatchdog : public platform::testing::TempRootTest {
 protected:
  platform::log::CaptureSink capture;
  bool waitForText(std::string_view text, std::size_t count = 1) {
    return capture.waitFor([&](const std::vector<Record>& records) {
      // At least, not exactly: passes repeat in the background and may log the text again before
      // it is checked.
      return countContaining(records, text) >= count;
    });
  }
};

TEST_F(QueueWatchdog, AllAnsweringQueuesGiveAnEmptySet) {
  OVNQueueMonitor monitor;
  auto a = Queue::serial("com.orvane.test.a");
  auto b = Queue::concurrent("com.orvane.test.b");
  EXPECT_TRUE(probe(monitor, {a, b}, 30s, 1).empty());
  // With no queues to ask, the callback still has to come, with an empty set.
  EXPECT_TRUE(probe(monitor, {}, 30s, 2).empty());
}

TEST_F(QueueWatchdog, BlockedQueueIsReportedAndItsLateAnswerLoggedOnce) {
  OVNQueueMonitor monitor;
  auto alive = Queue::serial("com.orvane.test.alive");
  BlockedQueue first("com.orvane.test.same");
  BlockedQueue second("com.orvane.test.same");

  // Each name is the label plus the queue's position in the list. The answering queue is 0, so the
  // blocked ones are 1 and 2, and their equal labels do not merge in the set.
  const auto unanswered = probe(monitor, {alive, first.queue, second.queue}, 50ms, 7);
  EXPECT_EQ(unanswered,
            (std::set<std::string>{"com.orvane.test.same_1", "com.orvane.test.same_2"}));

  first.release();
  ASSERT_TRUE(waitForText("Target queue 'com.orvane.test.same_1' responded after timeout. QOS: "));
  const auto records = capture.records();
  const auto late = std::find_if(records.begin(), records.end(), [](const Record& r) {
    return r.message.find("same_1' responded") != std::string::npos;
  });
  EXPECT_EQ(late->level, platform::log::Level::Error);
  EXPECT_NE(late->message.find(" s). JobID=7"), std::string::npos) << late->message;
  // The second queue is still blocked, so only the first may have logged a late answer.
  EXPECT_EQ(countContaining(capture.records(), "same_2' responded"), 0u);
  second.release();
  ASSERT_TRUE(waitForText("same_2' responded after timeout"));
  // Checked after the second answer, to show that it did not log the first queue again.
  EXPECT_EQ(countContaining(capture.records(), "same_1' responded"), 1u);
}

TEST_F(QueueWatchdog, PassesRunEveryIntervalWithContinuingJobNumbers) {
  OVNQueueMonitor monitor({.interval = 20ms, .answerTime = 30s});
  auto watched = Queue::serial("com.orvane.test.watched");
  monitor.watch(watched);
  monitor.watch(watched);  // one entry still

  // Both watch calls write this line, yet the pass below counts one queue.
  ASSERT_TRUE(waitForText("Start to monitor queue 'com.orvane.test.watched'", 2));
  ASSERT_TRUE(waitForText("Start to verify monitored queues (1 queue(s)). JobID=1"));
  ASSERT_TRUE(waitForText("). JobID=2"));
  const auto records = capture.records();
  EXPECT_EQ(countContaining(records, "Start to verify monitored queues (1 queue(s)). JobID=2"), 1u);
  // Passes never overlap: the first one completed before the second started.
  const auto indexOf = [&](std::string_view text) {
    // Gives the position of the first matching record, or the record count if there is none.
    return std::find_if(
               records.begin(), records.end(),
               [&](const Record& r) { return r.message.find(text) != std::string::npos; }) -
           records.begin();
  };
  EXPECT_LT(indexOf("All queue(s) are running. ("), indexOf("JobID=2"));
  EXPECT_NE(records[static_cast<std::size_t>(indexOf("All queue(s) are running. ("))].message.find(
                " s). JobID=1"),
            std::string::npos);

  // A released queue drops out by itself.
  watched.reset();
  // Earlier passes logged the same success text, so old records are removed before waiting for a
  // new one.
  capture.clear();
  ASSERT_TRUE(waitForText("Start to verify monitored queues (0 queue(s))."));
  ASSERT_TRUE(waitForText("All queue(s) are running."));
}

TEST_F(QueueWatchdog, PassReportsABlockedQueueByName) {
  // The answer time is longer than the interval, so the first pass is still waiting when the next
  // would be due.
  OVNQueueMonitor monitor({.interval = 10ms, .answerTime = 40ms});
  BlockedQueue stuck("com.orvane.test.stuck");
  monitor.watch(stuck.queue);
  ASSERT_TRUE(waitForText("WARNING! Following queue(s) are not responding. Queue(s): "));
  const auto records = capture.records();
  const auto warning = std::find_if(records.begin(), records.end(), [](const Record& r) {
    return r.message.starts_with("WARNING!");
  });
  EXPECT_EQ(warning->level, platform::log::Level::Error);
  EXPECT_NE(warning->message.find("com.orvane.test.stuck_0"), std::string::npos)
      << warning->message;
  // Also shows that the warning, unlike the success line, carries no job number.
  EXPECT_EQ(countContaining(records, "JobID=1"), 1u);  // only the start line of the first pass
}

TEST_F(QueueWatchdog, FirstPassWaitsAFullIntervalAndTheDefaultsAreTheProductOnes) {
  OVNQueueMonitor monitor({.interval = 1h, .answerTime = 10s});
  monitor.watch(Queue::serial("com.orvane.test.idle"));
  ASSERT_TRUE(waitForText("Start to monitor queue 'com.orvane.test.idle'"));
  // An empty job takes its turn on the monitor queue before the log is counted, so the check does
  // not run ahead of the monitor's own work.
  monitor.monitorQueue()->sync([] {});
  EXPECT_EQ(countContaining(capture.records(), "Start to verify"), 0u);

  const OVNQueueMonitor::Timing defaults;
  EXPECT_EQ(defaults.interval, 600s);
  EXPECT_EQ(defaults.answerTime, 10s);
  EXPECT_EQ(OVNQueueMonitor::shared().monitorQueue()->label(),
            "com.orvane.eventmonitor.queuemonitor.monitorqueue");
}

TEST_F(QueueWatchdog, JobNumbersStartAtOne) {
  OVNQueueMonitor monitor;
  // The numbers are taken on the monitor queue, as one job. A braced list is evaluated from left
  // to right, so the expected order is guaranteed.
  const auto ids = monitor.monitorQueue()->sync([&] {
    return std::vector<std::uint32_t>{monitor.nextMessageID(), monitor.nextMessageID(),
                                      monitor.nextMessageID()};
  });
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(QosNames, NameTheCallersClass) {
  using namespace platform::dispatch;
  struct Case {
    qos_class_t qos;
    const char* name;
  } cases[] = {{QOS_CLASS_BACKGROUND, "QOS_CLASS_BACKGROUND"},
               {QOS_CLASS_UTILITY, "QOS_CLASS_UTILITY"},
               {QOS_CLASS_DEFAULT, "QOS_CLASS_DEFAULT"},
               {QOS_CLASS_USER_INITIATED, "QOS_CLASS_USER_INITIATED"},
               {QOS_CLASS_USER_INTERACTIVE, "QOS_CLASS_USER_INTERACTIVE"}};
  for (const auto& c : cases) {
    auto queue = Queue::serial("com.orvane.test.qos", c.qos);
    // The name depends on where the function runs, so it is called inside a job on a queue created
    // with the class under test.
    EXPECT_EQ(queue->sync([] { return OVNQueueMonitor::qosNameFromCurrentQueue(); }), c.name);
  }
}

}  // namespace
