#pragma once

// The one pool of worker threads behind every queue. Threads are started on demand, up to a soft
// limit of running threads; a thread that blocks in a wait of this layer (sync, group, semaphore)
// does not count against it, so a block that waits never starves the pool. A hard limit bounds
// the whole. Idle threads end after a while. Higher quality-of-service classes are taken first.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/dispatch/Qos.h"

namespace platform::dispatch {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  static WorkerPool& shared();

  void submit(qos_class_t qos, Job job);

  // Marks the calling worker thread as blocked for the scope, so that the pool may start another
  // thread for the work waiting meanwhile. Harmless on threads outside the pool and when nested.
  // Code that blocks inside a block in some other way (a socket read, a child's exit) uses it too.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    bool counted_ = false;
  };

  std::size_t threadCount() const;

 private:
  WorkerPool();
  void maybeSpawnLocked();
  void workerMain();
  void willBlock();
  void didUnblock();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::array<std::deque<Job>, 6> jobs_;  // by rank of quality of service, highest last
  std::size_t pending_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  std::size_t softLimit_;
  std::size_t hardLimit_;
  std::chrono::seconds idleTimeout_{10};
};

}  // namespace platform::dispatch
