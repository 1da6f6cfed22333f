#pragma once

// Dispatch queues. A serial queue runs one block at a time in the order submitted; a concurrent
// queue runs its blocks side by side, except barrier blocks, which run alone once the blocks
// before them have finished. Blocks run on the shared worker pool (the main queue's on the thread
// that runs the main run loop). A queue stays alive while it has blocks pending.
//
// A sync onto a serial queue from a block already running on it (directly or through a chain of
// syncs on this thread) would deadlock: it throws std::logic_error naming the queue instead. A
// plain sync onto a concurrent queue from one of its own blocks runs at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Qos.h"
#include "platform/dispatch/Time.h"

namespace platform::dispatch {

class Queue : public std::enable_shared_from_this<Queue> {
  struct Key {};

 public:
  using Block = std::function<void()>;
  enum class Kind { Serial, Concurrent };

  // `qos` UNSPECIFIED: blocks run with the class of the thread that submitted them.
  static std::shared_ptr<Queue> serial(std::string label, qos_class_t qos = QOS_CLASS_UNSPECIFIED);
  static std::shared_ptr<Queue> concurrent(std::string label,
                                           qos_class_t qos = QOS_CLASS_UNSPECIFIED);
  // The global concurrent queue of a class (UNSPECIFIED gives the DEFAULT one); barriers on it
  // are plain blocks. Throws std::invalid_argument for a value that is not a class.
  static std::shared_ptr<Queue> global(qos_class_t qos = QOS_CLASS_DEFAULT);
  // The serial queue served by RunLoop::main().
  static std::shared_ptr<Queue> main();

  // Label of the queue whose block the calling thread runs; outside any block, the main queue's
  // on the process's main thread and "" elsewhere.
  static std::string currentLabel();
  // The value stored under `key` on the queue whose block the calling thread runs (same rule).
  static std::shared_ptr<void> getCurrentSpecific(const void* key);

  Queue(Key, std::string label, Kind kind, qos_class_t qos, bool root, bool main);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  qos_class_t qos() const { return qos_; }

  // Whether the calling thread runs a block of this queue: the innermost block, or one that
  // waits in a sync from it. On the process's main thread outside any block, the main queue is
  // current.
  bool isCurrent() const;
  // Like dispatch_assert_queue: state bound to this queue is touched on it only. Reports the
  // queue and the calling thread's queue on standard error and aborts when it is not current.
  void assertCurrent() const;
  bool isSerial() const { return serial_; }

  void async(Block block);
  void barrierAsync(Block block);

  // Runs the block and returns when it has run. Exceptions of the block reach the caller.
  void sync(const Block& block) { syncBlock(block, false); }
  void barrierSync(const Block& block) { syncBlock(block, true); }

  // Variants that hand back the block's result.
  template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>) auto sync(F&& f) {
    return syncValue(std::forward<F>(f), false);
  }
  template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>) auto barrierSync(F&& f) {
    return syncValue(std::forward<F>(f), true);
  }

  // Submits the block asynchronously at `when` (DISPATCH_TIME_FOREVER: never).
  void after(Time when, Block block);
  template <class Rep, class Period>
  void after(std::chrono::duration<Rep, Period> delay, Block block) {
    after(dispatchTime(DISPATCH_TIME_NOW, delay), std::move(block));
  }

  // Suspension stops the start of further blocks (running ones finish); calls nest. A resume
  // without a suspension is reported on standard error and ignored.
  void suspend();
  void resume();

  // Values stored under a caller's key (the address of something the caller owns); nullptr
  // removes the entry.
  void setSpecific(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> getSpecific(const void* key) const;

 private:
  friend class RunLoop;
  struct Waiter;
  struct Item {
    Block block;
    bool barrier = false;
    qos_class_t qos = QOS_CLASS_DEFAULT;
    Waiter* waiter = nullptr;
  };

  static std::shared_ptr<Queue> make(std::string label, Kind kind, qos_class_t qos, bool root,
                                     bool main);
  bool exclusive(const Item& item) const { return serial_ || (item.barrier && !root_); }
  qos_class_t submitQos() const;
  void enqueue(Item item);
  void pumpLocked();
  void dispatchLocked(Item item, bool exclusive);
  void drain(Item item, bool exclusive);
  void execute(const Block& block, qos_class_t qos, bool exclusive, bool catchAll) const;
  void releaseSlot(bool exclusive);
  void syncBlock(const Block& block, bool barrier);
  void syncOnMain(const Block& block);

  template <class F>
  auto syncValue(F&& f, bool barrier) {
    std::optional<std::invoke_result_t<F&>> result;
    syncBlock([&] { result.emplace(f()); }, barrier);
    return std::move(*result);
  }

  const std::string label_;
  const bool serial_;
  const bool root_;  // a global queue
  const bool main_;
  const qos_class_t qos_;

  mutable std::mutex m_;
  std::deque<Item> items_;
  std::size_t active_ = 0;  // shared blocks running
  bool exclusiveRunning_ = false;
  unsigned suspended_ = 0;
  std::shared_ptr<Queue> keepAlive_;  // a suspended queue keeps itself while blocks wait
  std::map<const void*, std::shared_ptr<void>> specific_;
};

}  // namespace platform::dispatch
