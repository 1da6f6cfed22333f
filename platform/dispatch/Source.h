#pragma once

// Dispatch sources: a timer, the exit of a process, changes of a file, or a signal, delivered as
// calls of the event handler on the source's target queue. A source starts suspended: `resume`
// activates it. Events that arrive while a handler runs or while the source is suspended are
// merged into one later call (`data()` tells what happened: the number of timer firings or
// signals, or the bits of the file or process events).
//
// An active source keeps running until it is cancelled, even when its owner drops it. After
// `cancel` returns no handler call starts; when cancel is called on the handler's (serial) queue,
// no call runs after it. The cancel handler then runs once on the target queue, after any call
// in progress, and both handlers are released.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Time.h"

namespace platform::dispatch {

// Events of a file source (the values of the platform's vnode flags).
inline constexpr std::uint64_t DISPATCH_VNODE_DELETE = 0x1;
inline constexpr std::uint64_t DISPATCH_VNODE_WRITE = 0x2;
inline constexpr std::uint64_t DISPATCH_VNODE_EXTEND = 0x4;
inline constexpr std::uint64_t DISPATCH_VNODE_ATTRIB = 0x8;
inline constexpr std::uint64_t DISPATCH_VNODE_LINK = 0x10;
inline constexpr std::uint64_t DISPATCH_VNODE_RENAME = 0x20;
inline constexpr std::uint64_t DISPATCH_VNODE_REVOKE = 0x40;
// Event of a process source.
inline constexpr std::uint64_t DISPATCH_PROC_EXIT = 0x80000000;

class Source : public std::enable_shared_from_this<Source> {
  struct Key {};

 public:
  enum class Kind { Timer, ProcessExit, Vnode, Signal };

  // A null queue means the default global queue.
  static std::shared_ptr<Source> timer(std::shared_ptr<Queue> queue);
  // Fires once when the process ends, also when it ended before the source was created or
  // resumed. Throws std::invalid_argument for a pid below 1, std::system_error when the process
  // cannot be watched.
  static std::shared_ptr<Source> processExit(pid_t pid, std::shared_ptr<Queue> queue);
  // Changes of the open file (or folder) `fd`, limited to `mask` (DISPATCH_VNODE_* bits). The
  // descriptor is duplicated; the caller may close its own. Throws std::invalid_argument for an
  // empty or unknown mask, std::system_error for a descriptor that cannot be watched.
  static std::shared_ptr<Source> vnode(int fd, std::uint64_t mask, std::shared_ptr<Queue> queue);
  // Deliveries of `signo`. The program blocks the signal in all its threads (threads of this
  // layer block it already); every source of the signal sees every delivery. Throws
  // std::invalid_argument for a signal that cannot be caught.
  static std::shared_ptr<Source> signal(int signo, std::shared_ptr<Queue> queue);

  Source(Key, Kind kind, std::shared_ptr<Queue> queue, std::uintptr_t handle, std::uint64_t mask);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void setEventHandler(Queue::Block handler);
  void setCancelHandler(Queue::Block handler);

  // Timer sources: first firing at `start` (DISPATCH_TIME_FOREVER: never), then every `interval`
  // (zero or nanoseconds::max(): once). Firings may come up to `leeway` late. Setting the timer
  // again replaces the earlier setting.
  void setTimer(Time start, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds leeway = std::chrono::nanoseconds::zero());

  // A resume without a suspension is reported on standard error and ignored.
  void resume();
  void suspend();
  void cancel();
  bool isCancelled() const;

  // What the current handler call reports (see above); meant for the event handler.
  std::uint64_t data() const;
  Kind kind() const { return kind_; }
  std::uintptr_t handle() const { return handle_; }  // pid, descriptor or signal
  std::uint64_t mask() const { return mask_; }

 private:
  friend struct SourceBackends;
  void armLocked();
  void disarm();
  void merge(std::uint64_t value);
  void mergeLocked(std::uint64_t value);
  void scheduleLocked();
  void deliver();
  void finishCancelLocked();
  void runCancel();
  void timerFired(std::uint64_t generation, Time deadline);
  void scheduleTimerLocked(Time when);
  void processExited();

  const Kind kind_;
  const std::shared_ptr<Queue> queue_;
  const std::uintptr_t handle_;
  const std::uint64_t mask_;

  mutable std::mutex m_;
  std::shared_ptr<Queue::Block> handler_;
  Queue::Block cancelHandler_;
  unsigned suspended_ = 1;
  bool activated_ = false;
  bool armed_ = false;
  bool cancelled_ = false;
  bool deliveryScheduled_ = false;
  bool cancelScheduled_ = false;
  std::uint64_t pending_ = 0;
  std::uint64_t data_ = 0;

  // Timer
  bool timerSet_ = false;
  Time start_{};
  std::chrono::nanoseconds interval_{0};
  std::uint64_t timerGeneration_ = 0;
  std::uint64_t timerId_ = 0;

  // Process, file
  int fd_ = -1;  // the pidfd, or the duplicated file descriptor
  bool exitedEarly_ = false;
  std::uint64_t eventId_ = 0;
};

}  // namespace platform::dispatch
