#pragma once

// The queue watchdog. Long-lived queues register when they are made; every probe interval
// (600 s) the watchdog sends each of them a tiny probe block and waits up to the answer time
// (10 s) for all probes to run. It logs the queues that did not answer in time and, later, each
// late answer, in the category "queue". It only observes: it never cancels, restarts or blocks a
// watched queue, and no watched queue ever waits for it.
//
// State lives on the watchdog's own serial queue; the pending probes of a pass on that pass's
// waiting queue. The process-wide watchdog runs from its first registration for the life of the
// process; other instances (with shorter timings, for tests) stop their passes when dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"

class OVNQueueMonitor {
 public:
  using Queue = platform::dispatch::Queue;
  using Completion = std::function<void(std::set<std::string> unanswered)>;

  struct Timing {
    std::chrono::nanoseconds interval = std::chrono::seconds(600);
    std::chrono::nanoseconds answerTime = std::chrono::seconds(10);
  };

  // The process-wide watchdog (600 s, 10 s).
  static OVNQueueMonitor& shared();
  // Registers a queue with the process-wide watchdog; returns at once.
  static void monitorDispatchQueue(std::shared_ptr<Queue> queue);
  // The calling thread's quality-of-service class as "QOS_CLASS_DEFAULT" and so on; "" for any
  // other value.
  static std::string qosNameFromCurrentQueue();

  OVNQueueMonitor();
  explicit OVNQueueMonitor(Timing timing);
  ~OVNQueueMonitor();
  OVNQueueMonitor(const OVNQueueMonitor&) = delete;
  OVNQueueMonitor& operator=(const OVNQueueMonitor&) = delete;

  // Adds the queue to the watched set (held weakly: a released queue drops out by itself); the
  // first registration schedules the first pass one interval later.
  void watch(std::shared_ptr<Queue> queue);

  // "com.orvane.eventmonitor.queuemonitor.monitorqueue".
  const std::shared_ptr<Queue>& monitorQueue() const;
  // The next job number: 1, 2, 3, ..., 4294967295, 1, ...; never 0. Call on monitorQueue() only.
  std::uint32_t nextMessageID();
  // One pass over the watched queues, then the next pass `interval` after it completes.
  void verifyQueues(std::chrono::nanoseconds interval);
  // Probes every queue and calls `completion` once, on a background-priority global queue, with
  // the probe names ("<label>_<position>") that had not answered when `timeout` passed; an empty
  // set when all answered in time.
  void waitResponseFromAllQueues(const std::vector<std::shared_ptr<Queue>>& queues,
                                 std::chrono::nanoseconds timeout, std::uint32_t jobID,
                                 Completion completion);

 private:
  struct State;
  static void schedulePass(const std::shared_ptr<State>& state, std::chrono::nanoseconds interval);
  static void runPass(const std::shared_ptr<State>& state, std::chrono::nanoseconds interval);
  static void probe(const std::vector<std::shared_ptr<Queue>>& queues,
                    std::chrono::nanoseconds timeout, std::uint32_t jobID, Completion completion);

  std::shared_ptr<State> state_;
};
