/*
 * Blocks wait in one first-in, first-out list per queue, and pumpLocked() starts them from the
 * front as slots come free: one exclusive slot, or any number of shared ones. Started async blocks
 * go to the worker pool or the main run loop and end in drain(), while sync callers take a slot
 * and run the block on their own thread. Whoever gives a slot back pumps again, which keeps the
 * list moving. The slot counters, the list and the suspension count are guarded by m_, and blocks
 * run without it.
 */
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <semaphore>
#include <stdexcept>

#include "platform/dispatch/Context.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/TimerThread.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace {

// Blocks of one serial queue run back to back on one worker, up to this many before the worker
// goes back to the pool, so that a busy queue cannot hold a thread forever.
constexpr int kDrainBatch = 64;

const char* globalLabel(qos_class_t qos) {
  switch (qos) {
    case QOS_CLASS_USER_INTERACTIVE:
      return "global.user-interactive";
    case QOS_CLASS_USER_INITIATED:
      return "global.user-initiated";
    case QOS_CLASS_UTILITY:
      return "global.utility";
    case QOS_CLASS_BACKGROUND:
      return "global.background";
    default:
      return "global.default";
  }
}

// Marks this thread as running a block of the queue for as long as the object lives. The old class
// is saved because blocks nest: a sync inside a block must give the outer block its class back.
struct FramePush {
  detail::ThreadContext& context;
  int savedQos;
  FramePush(const Queue* queue, bool exclusive, qos_class_t qos)
      : context(detail::context()), savedQos(context.qos) {
    context.frames.push_back({queue, exclusive});
    context.qos = static_cast<int>(qos);
  }
  ~FramePush() {
    context.frames.pop_back();
    context.qos = savedQos;
  }
  FramePush(const FramePush&) = delete;
  FramePush& operator=(const FramePush&) = delete;
};

// Outside any block, the main thread counts as being on the main queue; other threads are on none.
const Queue* innermostQueue() {
  const auto& frames = detail::context().frames;
  if (!frames.empty()) return frames.back().queue;
  if (detail::isProcessMainThread()) return Queue::main().get();
  return nullptr;
}

}  // namespace

// A sync caller waiting for its turn. Signalled under the queue's lock, so it cannot be gone
// before the signal is complete.
struct Queue::Waiter {
  std::condition_variable cv;
  bool ready = false;
};

Queue::Queue(Key, std::string label, Kind kind, qos_class_t qos, bool root, bool main)
    : label_(std::move(label)),
      serial_(kind == Kind::Serial),
      root_(root),
      main_(main),
      qos_(qos) {}

std::shared_ptr<Queue> Queue::make(std::string label, Kind kind, qos_class_t qos, bool root,
                                   bool main) {
  if (!isValidQos(qos)) {
    throw std::invalid_argument("not a quality-of-service class: " + std::to_string(qos));
  }
  return std::make_shared<Queue>(Key{}, std::move(label), kind, qos, root, main);
}

std::shared_ptr<Queue> Queue::serial(std::string label, qos_class_t qos) {
  return make(std::move(label), Kind::Serial, qos, false, false);
}

std::shared_ptr<Queue> Queue::concurrent(std::string label, qos_class_t qos) {
  return make(std::move(label), Kind::Concurrent, qos, false, false);
}

std::shared_ptr<Queue> Queue::global(qos_class_t qos) {
  if (!isValidQos(qos)) {
    throw std::invalid_argument("not a quality-of-service class: " + std::to_string(qos));
  }
  // The map has no entry for the unspecified class, so without this step at() would throw.
  if (qos == QOS_CLASS_UNSPECIFIED) qos = QOS_CLASS_DEFAULT;
  // Never destroyed, like the pool that runs them.
  static auto* const queues = [] {
    auto* all = new std::map<qos_class_t, std::shared_ptr<Queue>>();
    for (qos_class_t q : {QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_USER_INITIATED, QOS_CLASS_DEFAULT,
                          QOS_CLASS_UTILITY, QOS_CLASS_BACKGROUND}) {
      (*all)[q] = make(globalLabel(q), Kind::Concurrent, q, true, false);
    }
    return all;
  }();
  return queues->at(qos);
}

std::shared_ptr<Queue> Queue::main() {
  static auto* const queue = new std::shared_ptr<Queue>(
      make("main-thread", Kind::Serial, QOS_CLASS_USER_INTERACTIVE, false, true));
  return *queue;
}

std::string Queue::currentLabel() {
  const Queue* q = innermostQueue();
  return q ? q->label() : std::string();
}

// Looks through the whole stack, not just the innermost frame: a block on A that syncs onto B is
// current on both.
bool Queue::isCurrent() const {
  const auto& frames = detail::context().frames;
  for (const auto& frame : frames) {
    if (frame.queue == this) return true;
  }
  // The main thread counts as the main queue only while it runs no block; once it syncs onto B
  // from outside any block, only B is current.
  return frames.empty() && main_ && detail::isProcessMainThread();
}

void Queue::assertCurrent() const {
  if (isCurrent()) return;
  detail::report("block expected on queue '" + label_ + "' runs on '" + currentLabel() + "'");
  std::abort();
}

std::shared_ptr<void> Queue::getCurrentSpecific(const void* key) {
  const Queue* q = innermostQueue();
  return q ? q->getSpecific(key) : nullptr;
}

qos_class_t Queue::submitQos() const {
  if (qos_ != QOS_CLASS_UNSPECIFIED) return qos_;
  // The submitter's class carries over, but a user-interactive thread hands on user-initiated work.
  const qos_class_t caller = qos_class_self();
  // A user-interactive submitter yields USER_INITIATED here, while a UTILITY one stays UTILITY.
  return caller == QOS_CLASS_USER_INTERACTIVE ? QOS_CLASS_USER_INITIATED : caller;
}

void Queue::async(Block block) {
  if (!block) throw std::invalid_argument("async onto '" + label_ + "' without a block");
  enqueue(Item{std::move(block), false, submitQos(), nullptr});
}

void Queue::barrierAsync(Block block) {
  if (!block) throw std::invalid_argument("barrierAsync onto '" + label_ + "' without a block");
  enqueue(Item{std::move(block), true, submitQos(), nullptr});
}

void Queue::enqueue(Item item) {
  std::lock_guard lock(m_);
  items_.push_back(std::move(item));
  // A suspended queue has no job holding a reference to it, so it holds itself while blocks are
  // pending; otherwise they would be lost when the last outside reference goes. resume() breaks
  // the cycle.
  if (suspended_ > 0 && !keepAlive_) keepAlive_ = shared_from_this();
  pumpLocked();
}

// Starts blocks from the front until one cannot start; the caller holds m_. Nothing overtakes a
// blocked front item, which is what makes a barrier work. With a, b, barrier, c on a concurrent
// queue, a and b start and active_ is 2; the barrier waits until both are done, then runs alone,
// and c starts after it.
void Queue::pumpLocked() {
  while (suspended_ == 0 && !items_.empty()) {
    const bool excl = exclusive(items_.front());
    if (excl) {
      if (exclusiveRunning_ || active_ > 0) return;
      // The slot is taken here, before the block reaches its thread, so a pump in between cannot
      // start a conflicting one.
      exclusiveRunning_ = true;
    } else {
      if (exclusiveRunning_) return;
      ++active_;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.waiter) {
      // The waiting caller now holds the slot and runs its block on its own thread.
      item.waiter->ready = true;
      item.waiter->cv.notify_one();
    } else {
      dispatchLocked(std::move(item), excl);
    }
    if (excl) return;
  }
}

void Queue::dispatchLocked(Item item, bool excl) {
  const qos_class_t qos = item.qos;
  // The job's reference keeps the queue alive until the block has run, even if its owner lets go
  // of it.
  auto job = [self = shared_from_this(), item = std::move(item), excl]() mutable {
    self->drain(std::move(item), excl);
  };
  if (main_) {
    RunLoop::main().post(std::move(job));
  } else {
    WorkerPool::shared().submit(qos, std::move(job));
  }
}

// Runs one started block and gives back its slot. An exclusive block may be followed by the next
// exclusive ones in the same job, which saves a trip through the pool for each.
void Queue::drain(Item item, bool excl) {
  for (int n = 1;; ++n) {
    execute(item.block, item.qos, excl, true);
    item.block = nullptr;  // captures are released before the queue's lock is taken
    std::lock_guard lock(m_);
    if (excl) {
      exclusiveRunning_ = false;
    } else {
      --active_;
    }
    // The next block is taken over only if it could start now anyway. An item with a waiter
    // belongs to another thread, so pumpLocked() hands it on. When n reaches 64 the test fails,
    // and the 65th block goes out as a new job.
    if (excl && n < kDrainBatch && suspended_ == 0 && !items_.empty() && !items_.front().waiter &&
        exclusive(items_.front()) && active_ == 0) {
      exclusiveRunning_ = true;
      item = std::move(items_.front());
      items_.pop_front();
      continue;
    }
    pumpLocked();
    return;
  }
}

// Async blocks have no caller to receive an exception, so it is reported and the worker lives on;
// sync blocks pass catchAll as false and let it reach their caller.
void Queue::execute(const Block& block, qos_class_t qos, bool excl, bool catchAll) const {
  FramePush frame(this, excl, qos);
  if (!catchAll) {
    block();
    return;
  }
  try {
    block();
  } catch (const std::exception& e) {
    detail::report("uncaught exception in a block on queue '" + label_ + "': " + e.what());
  } catch (...) {
    detail::report("uncaught exception in a block on queue '" + label_ + "'");
  }
}

void Queue::releaseSlot(bool excl) {
  std::lock_guard lock(m_);
  if (excl) {
    exclusiveRunning_ = false;
  } else {
    --active_;
  }
  pumpLocked();
}

void Queue::syncBlock(const Block& block, bool barrier) {
  if (!block) throw std::invalid_argument("sync onto '" + label_ + "' without a block");
  const auto& frames = detail::context().frames;
  const bool inside = std::any_of(frames.begin(), frames.end(),
                                  [this](const detail::Frame& f) { return f.queue == this; });
  // On a global queue a barrier counts as a plain block, since those queues are shared by the
  // whole process.
  const bool excl = serial_ || (barrier && !root_);
  if (inside) {
    if (excl) {
      throw std::logic_error("sync onto queue '" + label_ +
                             "' from a block running on it would deadlock");
    }
    // This thread already holds a place on the concurrent queue: a plain block may run beside it.
    execute(block, qos_class_self(), false, false);
    return;
  }
  if (main_) {
    syncOnMain(block);
    return;
  }
  // An unspecified queue takes the caller's class unchanged, without the step down in submitQos(),
  // because the caller's own thread runs the block.
  const qos_class_t qos = qos_ != QOS_CLASS_UNSPECIFIED ? qos_ : qos_class_self();
  std::unique_lock lock(m_);
  // The list must be empty too, or this caller would overtake blocks queued earlier.
  const bool free =
      suspended_ == 0 && items_.empty() && !exclusiveRunning_ && (!excl || active_ == 0);
  if (free) {
    if (excl) {
      exclusiveRunning_ = true;
    } else {
      ++active_;
    }
    lock.unlock();
  } else {
    Waiter waiter;
    // The item carries no block, only a pointer to this stack object, which stays valid because
    // the wait cannot end before ready is set. No pump is needed: the resume or slot release that
    // clears the way does it.
    items_.push_back(Item{{}, barrier, qos, &waiter});
    WorkerPool::Blocking blocking;
    waiter.cv.wait(lock, [&] { return waiter.ready; });
    lock.unlock();
  }
  // Gives the slot back even when the block throws; otherwise the queue would stall for good.
  struct Release {
    Queue& queue;
    bool excl;
    ~Release() { queue.releaseSlot(excl); }
  } release{*this, excl};
  execute(block, qos, excl, false);
}

// The main queue's blocks run on the thread of the main run loop, so the caller hands the block
// over and sleeps. It is refused where the caller is the very thread that would have to run it.
void Queue::syncOnMain(const Block& block) {
  if (detail::isProcessMainThread() && !RunLoop::main().runningOnAnotherThread()) {
    throw std::logic_error("sync onto queue '" + label_ + "' from the main thread would deadlock");
  }
  struct State {
    std::binary_semaphore done{0};
    std::exception_ptr error;
  };
  // Shared with the queued block, so the semaphore still exists while release() finishes, even if
  // the caller has already woken and returned. The block itself can be captured by reference, as
  // the caller stays until it has run.
  auto state = std::make_shared<State>();
  enqueue(Item{[state, &block] {
                 try {
                   block();
                 } catch (...) {
                   state->error = std::current_exception();
                 }
                 state->done.release();
               },
               false, qos_class_self(), nullptr});
  {
    WorkerPool::Blocking blocking;
    state->done.acquire();
  }
  if (state->error) std::rethrow_exception(state->error);
}

void Queue::after(Time when, Block block) {
  if (!block) throw std::invalid_argument("after onto '" + label_ + "' without a block");
  // Such a block would never run, so it must not be counted as an input source of the main loop
  // either.
  if (when == DISPATCH_TIME_FOREVER) return;
  // Worked out now, on the submitter's thread; in the timer's callback it would reflect the timer
  // thread instead.
  const qos_class_t qos = submitQos();
  if (main_) RunLoop::main().addInputSource();
  TimerThread::shared().schedule(when, [self = shared_from_this(), block = std::move(block), qos] {
    self->enqueue(Item{block, false, qos, nullptr});
    // Queued before the pending timer stops counting, so the main loop never looks empty between.
    if (self->main_) RunLoop::main().removeInputSource();
  });
}

// Stops new blocks from starting; those already started finish. Calls nest, so two suspends need
// two resumes.
void Queue::suspend() {
  std::lock_guard lock(m_);
  ++suspended_;
  if (!items_.empty() && !keepAlive_) keepAlive_ = shared_from_this();
}

void Queue::resume() {
  // This may be the last reference, and dropping it under the lock would destroy the queue with
  // its own mutex held.
  std::shared_ptr<Queue> keep;  // released after the lock
  std::lock_guard lock(m_);
  if (suspended_ == 0) {
    detail::report("resume of queue '" + label_ + "' that is not suspended (ignored)");
    return;
  }
  if (--suspended_ > 0) return;
  keep = std::move(keepAlive_);
  pumpLocked();
}

// A null value removes the entry. Keys are compared by address alone and are not dereferenced.
void Queue::setSpecific(const void* key, std::shared_ptr<void> value) {
  std::shared_ptr<void> previous;  // its destructor runs after the lock
  std::lock_guard lock(m_);
  auto it = specific_.find(key);
  if (it != specific_.end()) previous = std::move(it->second);
  if (value) {
    specific_[key] = std::move(value);
  } else if (it != specific_.end()) {
    specific_.erase(it);
  }
}

std::shared_ptr<void> Queue::getSpecific(const void* key) const {
  std::lock_guard lock(m_);
  auto it = specific_.find(key);
  return it == specific_.end() ? nullptr : it->second;
}

}  // namespace platform::dispatch
