/*
 * Runs submitted jobs on threads that start on demand and end after an idle timeout. A submit
 * wakes an idle thread, and asks for another when more jobs wait than threads idle; a worker takes
 * the oldest job of the highest class that has one. A Blocking scope raises the blocked count,
 * which makes room under the soft limit. One mutex guards the counts and job queues and is
 * released while a job runs.
 */
#include "platform/dispatch/WorkerPool.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/dispatch/Context.h"

namespace platform::dispatch {

namespace {

std::size_t rank(qos_class_t qos) {
  switch (qos) {
    case QOS_CLASS_BACKGROUND:
      return 0;
    case QOS_CLASS_UTILITY:
      return 1;
    case QOS_CLASS_UNSPECIFIED:
    case QOS_CLASS_DEFAULT:
      return 2;
    case QOS_CLASS_USER_INITIATED:
      return 3;
    case QOS_CLASS_USER_INTERACTIVE:
      return 4;
  }
  return 2;
}

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still run while static objects are torn down.
  static WorkerPool* const pool = new WorkerPool();
  return *pool;
}

WorkerPool::WorkerPool() {
  // `hardware_concurrency` may answer 0. With 4 CPUs the soft limit stays 8; with 16 it is 32.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  softLimit_ = std::max<std::size_t>(8, 2 * cpus);
  hardLimit_ = 256;
}

void WorkerPool::submit(qos_class_t qos, Job job) {
  std::lock_guard lock(m_);
  jobs_[rank(qos)].push_back(std::move(job));
  ++pending_;
  if (idle_ > 0) cv_.notify_one();
  // A job counts as pending until a worker takes it: with one idle thread, two quick submits give
  // 2 > 1 and ask for a new thread.
  if (pending_ > idle_) maybeSpawnLocked();
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(m_);
  return threads_;
}

void WorkerPool::maybeSpawnLocked() {
  // With a soft limit of 8, 8 threads and 3 of them blocked, 5 count as running and one more may
  // start. Blocked threads still count against the hard limit.
  if (threads_ - blocked_ >= softLimit_ || threads_ >= hardLimit_) return;
  try {
    detail::spawnThread("dispatch-worker", [this] { workerMain(); });
    ++threads_;
  } catch (const std::exception& e) {
    // The threads already running still take the work.
    detail::report(std::string("cannot start a worker thread: ") + e.what());
  }
}

void WorkerPool::workerMain() {
  detail::context().worker = true;
  std::unique_lock lock(m_);
  for (;;) {
    if (pending_ == 0) {
      ++idle_;
      // Answers the predicate's value, so a job that arrives just as the timeout ends is still
      // taken.
      const bool woken = cv_.wait_for(lock, idleTimeout_, [this] { return pending_ > 0; });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    Job job;
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      if (!it->empty()) {
        job = std::move(it->front());
        it->pop_front();
        break;
      }
    }
    --pending_;
    lock.unlock();
    job();
    job = nullptr;  // captures are released outside the pool's lock
    lock.lock();
  }
}

void WorkerPool::willBlock() {
  std::lock_guard lock(m_);
  ++blocked_;
  if (pending_ > idle_) maybeSpawnLocked();
}

void WorkerPool::didUnblock() {
  std::lock_guard lock(m_);
  --blocked_;
}

WorkerPool::Blocking::Blocking() {
  auto& c = detail::context();
  // Only the outermost scope on a worker counts. A nested one keeps `counted_` false, so its
  // destructor leaves the outer mark in place.
  if (!c.worker || c.blocking) return;
  c.blocking = true;
  counted_ = true;
  WorkerPool::shared().willBlock();
}

WorkerPool::Blocking::~Blocking() {
  if (!counted_) return;
  detail::context().blocking = false;
  WorkerPool::shared().didUnblock();
}

}  // namespace platform::dispatch
