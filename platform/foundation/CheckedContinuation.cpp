#include "platform/foundation/CheckedContinuation.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/log/Log.h"

namespace platform::foundation {

namespace {

const platform::log::Log& continuationLog() {
  static const platform::log::Log& log =
      platform::log::Log::create("com.orvane.platform", "continuation");
  return log;
}

}  // namespace

namespace detail {

bool ContinuationCore::claim() {
  {
    std::lock_guard lock(mutex);
    if (!claimed) {
      claimed = true;
      return true;
    }
  }
  continuationLog().error("%{public}s: continuation resumed again; dropped", name);
  return false;
}

void ContinuationCore::wake() {
  // An empty block on the main queue ends the waiter's current pass of the run loop, which then
  // sees the new state. Posted after the state changed, so the wake-up is never lost.
  platform::dispatch::Queue::main()->async([] {});
}

bool runMainLoopUntil(const std::function<bool()>& done,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto& loop = platform::dispatch::RunLoop::main();
  // Keeps the loop waiting for input while nothing else is scheduled on the main queue.
  auto port = loop.addPort();
  while (!done()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    loop.runUntil(deadline ? platform::dispatch::Time(*deadline) : platform::dispatch::Time::max());
  }
  return true;
}

}  // namespace detail

void sleepOnMainRunLoop(std::chrono::nanoseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  detail::runMainLoopUntil([] { return false; }, deadline);
}

}  // namespace platform::foundation
