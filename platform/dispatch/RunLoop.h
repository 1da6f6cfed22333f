#pragma once

// The main run loop: the thread that runs it runs the blocks of the main queue (and so the
// handlers of sources and timers that target the main queue). A pass returns when a block ran,
// the loop was stopped, the deadline passed, or the loop has no input source left: no block
// waiting, no active source or pending `after` on the main queue, and no port.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/Time.h"

namespace platform::dispatch {

class RunLoop {
 public:
  // Same values as the platform's run-loop results.
  enum class Result { Finished = 1, Stopped = 2, TimedOut = 3, HandledSource = 4 };

  static RunLoop& main();

  // Runs until stopped or until no input source is left.
  void run();
  // One pass until `deadline`; with returnAfterSourceHandled false it goes on after blocks ran.
  Result runUntil(Time deadline, bool returnAfterSourceHandled = true);
  Result runUntil(std::chrono::system_clock::time_point date, bool returnAfterSourceHandled = true);

  // Makes the innermost run of the loop return Stopped; when the loop is not running, the next
  // run returns Stopped at once. Any thread may call it.
  void stop();

  // Keeps the loop supplied with an input source while the port lives, for a program whose main
  // thread only waits for work arriving through other queues.
  class Port {
   public:
    Port() = default;
    Port(Port&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    Port& operator=(Port&& other) noexcept;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port();

   private:
    friend class RunLoop;
    explicit Port(RunLoop* loop) : loop_(loop) {}
    RunLoop* loop_ = nullptr;
  };
  Port addPort();

  // True while some thread other than the caller runs the loop.
  bool runningOnAnotherThread() const;

  // For another event loop that owns the main thread (the window system's): `hook` is called on
  // the posting thread, outside the loop's lock, each time a block is posted, and that loop then
  // calls drainPending() on the main thread. One hook per process; nullptr removes it.
  static void setPostHook(void (*hook)());
  // Runs the blocks waiting now, and those they post, without waiting for more.
  void drainPending() { runUntil(DISPATCH_TIME_NOW, false); }

 private:
  friend class Queue;
  friend class Source;
  RunLoop() = default;
  void post(std::function<void()> job);
  void addInputSource();
  void removeInputSource();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t inputSources_ = 0;
  bool stopRequested_ = false;
  std::thread::id runner_;
  unsigned depth_ = 0;
};

}  // namespace platform::dispatch
