/*
 * Runs queued jobs one at a time on the thread that calls run() or runUntil(), sleeping on a
 * condition variable while there is nothing to do. post() appends a job and wakes the loop; stop()
 * and removeInputSource() wake it so that it can notice a reason to end. One mutex guards the
 * jobs, the source count, the stop flag and the record of the running thread. It is released while
 * a job runs, so a job may post, stop or run the loop again.
 */
#include "platform/dispatch/RunLoop.h"

#include <atomic>

#include "platform/dispatch/Context.h"

namespace platform::dispatch {

RunLoop& RunLoop::main() {
  // Never destroyed: threads of the layer may post to it while static objects are torn down.
  static RunLoop* const loop = new RunLoop();
  return *loop;
}

void RunLoop::run() {
  for (;;) {
    const Result r = runUntil(DISPATCH_TIME_FOREVER, false);
    if (r == Result::Stopped || r == Result::Finished) return;
  }
}

RunLoop::Result RunLoop::runUntil(std::chrono::system_clock::time_point date,
                                  bool returnAfterSourceHandled) {
  return runUntil(deadlineFromDate(date), returnAfterSourceHandled);
}

RunLoop::Result RunLoop::runUntil(Time deadline, bool returnAfterSourceHandled) {
  std::unique_lock lock(m_);
  const std::thread::id self = std::this_thread::get_id();
  const std::thread::id previousRunner = runner_;
  runner_ = self;
  ++depth_;
  // Undoes the bookkeeping of a nested run: going from depth 2 to 1 gives the outer runner back,
  // and from 1 to 0 clears it.
  struct Restore {
    RunLoop& loop;
    std::thread::id previous;
    ~Restore() {
      if (--loop.depth_ == 0)
        loop.runner_ = std::thread::id();
      else
        loop.runner_ = previous;
    }
  } restore{*this, previousRunner};

  for (;;) {
    if (stopRequested_) {
      stopRequested_ = false;
      return Result::Stopped;
    }
    // Jobs come before the source and deadline checks, so a deadline that has already passed still
    // lets queued jobs run.
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while the mutex is free, since their destructors may call back
      // into the loop.
      job = nullptr;
      lock.lock();
      if (returnAfterSourceHandled) return Result::HandledSource;
      continue;
    }
    if (inputSources_ == 0) return Result::Finished;
    if (Clock::now() >= deadline) return Result::TimedOut;
    if (deadline == DISPATCH_TIME_FOREVER) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline);
    }
  }
}

void RunLoop::stop() {
  std::lock_guard lock(m_);
  stopRequested_ = true;
  cv_.notify_all();
}

bool RunLoop::runningOnAnotherThread() const {
  std::lock_guard lock(m_);
  return depth_ > 0 && runner_ != std::this_thread::get_id();
}

namespace {
std::atomic<void (*)()> postHook{nullptr};
}  // namespace

void RunLoop::setPostHook(void (*hook)()) { postHook.store(hook, std::memory_order_release); }

void RunLoop::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  if (auto hook = postHook.load(std::memory_order_acquire)) hook();
}

void RunLoop::addInputSource() {
  std::lock_guard lock(m_);
  ++inputSources_;
}

void RunLoop::removeInputSource() {
  std::lock_guard lock(m_);
  --inputSources_;
  // Without this wake-up a loop waiting with no deadline could sleep on after the count reached
  // zero.
  cv_.notify_all();
}

RunLoop::Port RunLoop::addPort() {
  addInputSource();
  return Port(this);
}

RunLoop::Port& RunLoop::Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    if (loop_) loop_->removeInputSource();
    loop_ = std::exchange(other.loop_, nullptr);
  }
  return *this;
}

RunLoop::Port::~Port() {
  if (loop_) loop_->removeInputSource();
}

}  // namespace platform::dispatch
