#pragma once

// One-time initialisation: the function runs once per flag and other callers wait until it has;
// when it throws, the error reaches its caller and the next caller runs it again. (Not
// std::call_once, which leaves some implementations hanging after an exception.)

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform::dispatch {

class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

 private:
  template <class F>
  friend void callOnce(OnceFlag& flag, F&& f);

  enum State { kNotRun, kRunning, kDone };
  std::atomic<int> state_{kNotRun};
  std::mutex m_;
  std::condition_variable cv_;
};

template <class F>
void callOnce(OnceFlag& flag, F&& f) {
  if (flag.state_.load(std::memory_order_acquire) == OnceFlag::kDone) return;
  {
    std::unique_lock lock(flag.m_);
    flag.cv_.wait(lock, [&] { return flag.state_.load() != OnceFlag::kRunning; });
    if (flag.state_.load() == OnceFlag::kDone) return;
    flag.state_.store(OnceFlag::kRunning);
  }
  struct Finish {
    OnceFlag& flag;
    int outcome = OnceFlag::kNotRun;  // stays so when f throws
    ~Finish() {
      {
        std::lock_guard lock(flag.m_);
        flag.state_.store(outcome, std::memory_order_release);
      }
      flag.cv_.notify_all();
    }
  } finish{flag};
  std::forward<F>(f)();
  finish.outcome = OnceFlag::kDone;
}

}  // namespace platform::dispatch
