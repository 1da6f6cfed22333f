#pragma once

// Awaiting a callback on the main thread. A flow that runs on the main thread (the platform's
// main actor) starts an operation whose answer comes later through a callback on some other
// queue, and waits for it without blocking the main queue: while it waits, the main run loop runs,
// so blocks, timers and sources that target the main queue (the management client's deliveries,
// the network monitor) go on being served.
//
//   int status = awaitContinuation<int>("launch", [&](CheckedContinuation<int> c) {
//     task->setTerminationHandler([c](int s, auto) { c.resume(s); });
//     if (!task->launch(&error)) c.resumeThrowing(LaunchError{error});
//   });
//
// A continuation is one-shot: the first resume (with a value or an error) wins; every later one
// is written to the log ("<name>: continuation resumed again; dropped") and has no effect. Copies
// share one state, so any copy may resume it from any thread.
//
// The waiting thread must run the main run loop and must not be inside a block of the main queue
// (the main queue is serial: a run started there serves none of its blocks). The process's own
// flow runs on the main thread outside any block, as the programs' entries do.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::foundation {

namespace detail {

// Shared by every copy of one continuation.
struct ContinuationCore {
  explicit ContinuationCore(std::string name) : name(std::move(name)) {}
  std::mutex mutex;
  bool claimed = false;  // a resume has begun
  bool resumed = false;  // the value or error is in place
  std::exception_ptr error;
  std::string name;
  // True for the first caller; the rest are logged and told false.
  bool claim();
  // Wakes the main run loop after the state changed.
  void wake();
};

// Runs the main run loop until `done` answers true (checked after every pass) or, when given,
// the deadline passes; answers whether `done` became true.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace detail

template <class T>
class CheckedContinuation {
 public:
  explicit CheckedContinuation(std::string name) : core_(std::make_shared<Core>(std::move(name))) {}

  // Resumes the waiter with `value`. Any thread; only the first resume counts.
  void resume(T value) const {
    if (!core_->claim()) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->value.emplace(std::move(value));
      core_->resumed = true;
    }
    core_->wake();
  }
  // Resumes the waiter with an error, which its await throws.
  void resumeThrowing(std::exception_ptr error) const {
    if (!core_->claim()) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->error = std::move(error);
      core_->resumed = true;
    }
    core_->wake();
  }
  template <class E>
  void resumeThrowing(E error) const {
    resumeThrowing(std::make_exception_ptr(std::move(error)));
  }

  bool isResumed() const {
    std::lock_guard lock(core_->mutex);
    return core_->resumed;
  }

  // Runs the main run loop until resumed; answers the value or throws the error.
  T await() const {
    detail::runMainLoopUntil([this] { return isResumed(); });
    std::lock_guard lock(core_->mutex);
    if (core_->error) std::rethrow_exception(core_->error);
    return std::move(*core_->value);
  }

 private:
  struct Core : detail::ContinuationCore {
    using ContinuationCore::ContinuationCore;
    std::optional<T> value;
  };
  std::shared_ptr<Core> core_;
};

// Makes a continuation named `name`, hands it to `start` (which begins the operation and may
// resume it at once), then waits for it on the main run loop.
template <class T>
T awaitContinuation(std::string name, const std::function<void(CheckedContinuation<T>)>& start) {
  CheckedContinuation<T> continuation(std::move(name));
  start(continuation);
  return continuation.await();
}

// Waits `duration` on the main thread while serving the main run loop (a sleep of the main
// actor: the main queue's blocks go on running).
void sleepOnMainRunLoop(std::chrono::nanoseconds duration);

}  // namespace platform::foundation
