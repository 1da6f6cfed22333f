/*
 * Checks at intervals whether registered queues still run their work, and logs those that do not
 * answer in time. Registration and the start of each pass run on one serial monitor queue, which
 * guards the list of queues. A pass submits a small block to each live queue, then a background
 * queue waits for the group of blocks and hands the unanswered names to a completion, which logs
 * and schedules the next pass. Scheduled work holds the shared state weakly, so destroying the
 * monitor ends the cycle.
 */
#include "foundation/OVNQueueMonitor.h"

#include <algorithm>
#include <limits>

#include "foundation/NSDate+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Qos.h"
#include "platform/foundation/Value.h"

using platform::foundation::Date;

// Kept apart from the monitor so that queued blocks can point to it weakly and outlive the monitor
// without touching freed memory.
struct OVNQueueMonitor::State {
  explicit State(Timing t)
      : timing(t), queue(Queue::serial("com.orvane.eventmonitor.queuemonitor.monitorqueue")) {}

  const Timing timing;
  const std::shared_ptr<Queue> queue;
  // Touched on `queue` only.
  std::vector<std::weak_ptr<Queue>> monitored;
  std::uint32_t lastJobID = 0;
  bool started = false;
};

namespace {

// 1, 2, 3, ... and after the largest number 1 again: a job number is never 0.
std::uint32_t advanceJobID(std::uint32_t& last) {
  // After 4294967295 the next number is 1; a plain increment would wrap to 0.
  last = last == std::numeric_limits<std::uint32_t>::max() ? 1 : last + 1;
  return last;
}

// The set as the platform describes a set of names.
std::string describeSet(const std::set<std::string>& names) {
  platform::foundation::Value::Array array(names.begin(), names.end());
  return "{" + platform::foundation::Value(std::move(array)).description() + "}";
}

}  // namespace

OVNQueueMonitor& OVNQueueMonitor::shared() {
  // Created on first use and never destroyed, so its passes can go on until the process ends.
  static OVNQueueMonitor& monitor = *new OVNQueueMonitor();
  return monitor;
}

void OVNQueueMonitor::monitorDispatchQueue(std::shared_ptr<Queue> queue) {
  shared().watch(std::move(queue));
}

std::string OVNQueueMonitor::qosNameFromCurrentQueue() {
  using namespace platform::dispatch;
  switch (static_cast<unsigned>(qos_class_self())) {
    case QOS_CLASS_UNSPECIFIED:
      return "QOS_CLASS_UNSPECIFIED";
    case QOS_CLASS_BACKGROUND:
      return "QOS_CLASS_BACKGROUND";
    case QOS_CLASS_UTILITY:
      return "QOS_CLASS_UTILITY";
    case QOS_CLASS_DEFAULT:
      return "QOS_CLASS_DEFAULT";
    case QOS_CLASS_USER_INITIATED:
      return "QOS_CLASS_USER_INITIATED";
    case QOS_CLASS_USER_INTERACTIVE:
      return "QOS_CLASS_USER_INTERACTIVE";
    // A class outside the list gives an empty name instead of an error.
    default:
      return "";
  }
}

OVNQueueMonitor::OVNQueueMonitor() : OVNQueueMonitor(Timing{}) {}

OVNQueueMonitor::OVNQueueMonitor(Timing timing) : state_(std::make_shared<State>(timing)) {}

// Scheduled passes hold the state weakly: once it is gone they do nothing.
OVNQueueMonitor::~OVNQueueMonitor() = default;

const std::shared_ptr<platform::dispatch::Queue>& OVNQueueMonitor::monitorQueue() const {
  return state_->queue;
}

void OVNQueueMonitor::watch(std::shared_ptr<Queue> queue) {
  if (!queue) return;
  std::weak_ptr<State> weakState = state_;
  // The registration holds the queue until it has run; from then on the set holds it weakly.
  state_->queue->async([weakState, queue = std::move(queue)] {
    auto state = weakState.lock();
    if (!state) return;
    const std::weak_ptr<Queue> weakQueue = queue;
    // Queues that no longer exist are dropped here, at the next registration; passes merely skip
    // them.
    std::erase_if(state->monitored, [](const auto& q) { return q.expired(); });
    // Two weak pointers share an owner when neither orders before the other. This finds a queue
    // registered twice, which would otherwise be probed twice in each pass.
    const bool known = std::any_of(
        state->monitored.begin(), state->monitored.end(),
        [&](const auto& q) { return !q.owner_before(weakQueue) && !weakQueue.owner_before(q); });
    if (!known) state->monitored.push_back(weakQueue);
    OrvaneLogger::queue().log("Start to monitor queue '%{public}@'", queue->label());
    // The first registration starts the repeating passes; later ones only extend the list that the
    // next pass reads.
    if (state->started) return;
    state->started = true;
    schedulePass(state, state->timing.interval);
  });
}

std::uint32_t OVNQueueMonitor::nextMessageID() { return advanceJobID(state_->lastJobID); }

// Queues a pass at once. That pass schedules its successor with the given interval, so one call
// starts a repeating chain and does not replace the one begun by the first registration.
void OVNQueueMonitor::verifyQueues(std::chrono::nanoseconds interval) {
  std::weak_ptr<State> weakState = state_;
  state_->queue->async([weakState, interval] {
    if (auto state = weakState.lock()) runPass(state, interval);
  });
}

void OVNQueueMonitor::schedulePass(const std::shared_ptr<State>& state,
                                   std::chrono::nanoseconds interval) {
  std::weak_ptr<State> weakState = state;
  // The delayed block owns nothing, so a pending pass does not keep a destroyed monitor's state
  // alive.
  state->queue->after(interval, [weakState, interval] {
    if (auto state = weakState.lock()) runPass(state, interval);
  });
}

// Must run on the monitor queue, since it reads the list and advances the job number without a
// lock.
void OVNQueueMonitor::runPass(const std::shared_ptr<State>& state,
                              std::chrono::nanoseconds interval) {
  // Strong references keep these queues alive while the blocks are being submitted; a queue that
  // goes away earlier is left out.
  std::vector<std::shared_ptr<Queue>> snapshot;
  for (const auto& weak : state->monitored) {
    if (auto queue = weak.lock()) snapshot.push_back(std::move(queue));
  }
  const std::uint32_t jobID = advanceJobID(state->lastJobID);
  OrvaneLogger::queue().log("Start to verify monitored queues (%lu queue(s)). JobID=%u",
                            snapshot.size(), jobID);
  const Date start = Date::now();
  std::weak_ptr<State> weakState = state;
  probe(snapshot, state->timing.answerTime, jobID,
        [weakState, start, jobID, interval](std::set<std::string> unanswered) {
          if (!unanswered.empty()) {
            OrvaneLogger::queue().error(
                "WARNING! Following queue(s) are not responding. Queue(s): %{public}@",
                describeSet(unanswered));
          } else {
            OrvaneLogger::queue().log("All queue(s) are running. (%f s). JobID=%u",
                                      NSDate::deltaUntilNow(start), jobID);
          }
          // The next pass is scheduled only after this one has its result, so passes of one chain
          // never overlap. The gap between two starts is the interval plus the time spent waiting
          // for answers.
          if (auto state = weakState.lock()) schedulePass(state, interval);
        });
}

// Probes the given queues once: unlike a monitoring pass it schedules no successor, and the result
// goes only to the caller's completion.
void OVNQueueMonitor::waitResponseFromAllQueues(const std::vector<std::shared_ptr<Queue>>& queues,
                                                std::chrono::nanoseconds timeout,
                                                std::uint32_t jobID, Completion completion) {
  probe(queues, timeout, jobID, std::move(completion));
}

// Returns without waiting; the completion runs later on a global background queue. Its set is
// empty when the group finished in time. With queues "net" and "db" of which "db" is stuck, it
// receives "db_1". An empty list of queues completes successfully at once.
void OVNQueueMonitor::probe(const std::vector<std::shared_ptr<Queue>>& queues,
                            std::chrono::nanoseconds timeout, std::uint32_t jobID,
                            Completion completion) {
  // The pending names and the timed-out flag are touched on the waiting queue only.
  struct Pass {
    std::set<std::string> pending;
    bool timedOut = false;
    std::shared_ptr<Queue> waiting =
        Queue::serial("com.orvane.eventmonitor.queuemonitor.waitingqueue");
    std::shared_ptr<platform::dispatch::Group> group =
        std::make_shared<platform::dispatch::Group>();
    Date start = Date::now();
  };
  auto pass = std::make_shared<Pass>();

  for (std::size_t i = 0; i < queues.size(); ++i) {
    // The index keeps queues with equal labels apart: two named "net" become "net_0" and "net_1",
    // where one shared name would be removed by the first answer.
    const std::string name = queues[i]->label() + "_" + std::to_string(i);
    // Queued before the probe is submitted, so the name is always added before it is removed.
    pass->waiting->async([pass, name] { pass->pending.insert(name); });
    // The group finishes when each target queue has run its block. The block only passes the
    // answer on, so it adds almost no work to the queue being checked.
    pass->group->async(queues[i], [pass, name, jobID] {
      pass->waiting->async([pass, name, jobID] {
        if (!pass->timedOut) {
          pass->pending.erase(name);
          return;
        }
        OrvaneLogger::queue().error(
            "Target queue '%{public}@' responded after timeout. QOS: %{public}@ (%f s). JobID=%u",
            name, qosNameFromCurrentQueue(), NSDate::deltaUntilNow(pass->start), jobID);
      });
    });
  }

  // Waiting blocks a thread for up to the timeout, so it is done here and the monitor queue stays
  // free for registrations.
  Queue::global(platform::dispatch::QOS_CLASS_BACKGROUND)
      ->async([pass, timeout, completion = std::move(completion)] {
        if (pass->group->wait(platform::dispatch::dispatchTime(
                platform::dispatch::DISPATCH_TIME_NOW, timeout)) == 0) {
          if (completion) completion({});
          return;
        }
        std::set<std::string> unanswered;
        // Runs behind the additions and removals already queued, so the copy is consistent.
        // Answers that arrive just after the time-out may still be removed first, which can leave
        // the set empty. Setting the flag in the same block means that each later answer is logged
        // as late.
        pass->waiting->sync([&] {
          pass->timedOut = true;
          unanswered = pass->pending;
        });
        if (completion) completion(std::move(unanswered));
      });
}
