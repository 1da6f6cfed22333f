#pragma once

// A one-shot continuation: one side waits for a value (or an exception), the other side resumes
// it exactly once, from any thread. A second resumption is refused (resume answers false, and a
// line on standard error reports it) and dropped.
//
// await() on the thread that runs the main run loop, or while no thread runs it, runs the main
// run loop until the continuation is resumed: blocks of the main queue (callbacks of clients
// that deliver there, timers) go on while the caller waits, as an awaiting task on the main
// actor would let them. On any other thread it blocks on a condition variable.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace platform::dispatch {

// Writes "Continuation resumed again; dropped" to standard error.
void reportSecondResume();

template <class T>
class Continuation : public std::enable_shared_from_this<Continuation<T>> {
  struct Key {};

 public:
  explicit Continuation(Key) {}
  static std::shared_ptr<Continuation> make() { return std::make_shared<Continuation>(Key{}); }

  // False (and nothing changes) when it was resumed before.
  bool resume(T value) { return finish(Result(std::in_place_index<1>, std::move(value))); }
  bool resumeThrowing(std::exception_ptr error) {
    return finish(Result(std::in_place_index<2>, std::move(error)));
  }
  bool isResumed() const {
    std::lock_guard lock(mutex_);
    return result_.index() != 0;
  }

  // The value it was resumed with; rethrows the exception it was resumed with. Call it once.
  T await() {
    RunLoop& loop = RunLoop::main();
    if (loop.runningOnAnotherThread()) {
      std::unique_lock lock(mutex_);
      condition_.wait(lock, [this] { return result_.index() != 0; });
    } else {
      // The port keeps the loop waiting for blocks even when nothing else feeds it.
      RunLoop::Port port = loop.addPort();
      while (!isResumed()) loop.runUntil(DISPATCH_TIME_FOREVER);
    }
    std::lock_guard lock(mutex_);
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::move(std::get<1>(result_));
  }

 private:
  using Result = std::variant<std::monostate, T, std::exception_ptr>;

  bool finish(Result result) {
    {
      std::lock_guard lock(mutex_);
      if (result_.index() != 0) {
        // Reported like a group's unmatched leave, and dropped.
        reportSecondResume();
        return false;
      }
      result_ = std::move(result);
    }
    condition_.notify_all();
    // Wakes a waiter that runs the main run loop.
    Queue::main()->async([] {});
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  Result result_;
};

}  // namespace platform::dispatch
