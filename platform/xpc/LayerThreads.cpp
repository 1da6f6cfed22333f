#include "platform/xpc/LayerThreads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/log/Log.h"

namespace platform::xpc::detail {

namespace {

// Longest wait at exit for handlers that are still running.
constexpr std::chrono::seconds kExitSafetyNet{3};

struct Entry {
  std::thread thread;
  std::function<void()> wake;
  bool done = false;
};

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  std::list<Entry> entries;
  bool exiting = false;
  // The same, readable without the lock: asked on every message.
  std::atomic<bool> exitingFlag{false};
  int callbacksRunning = 0;
};

// Never destroyed: threads still finishing use it while static objects are torn down.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

thread_local int callbacksOnThisThread = 0;

// Joins the threads that have ended. Called with the registry's lock held.
void reapLocked(Registry& r) {
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void stopLayer() {
  Registry& r = registry();
  const auto self = std::this_thread::get_id();
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(r.m);
    if (r.exiting) return;
    r.exiting = true;
    r.exitingFlag.store(true, std::memory_order_release);
    for (auto& e : r.entries) {
      if (!e.done && e.wake) wakes.push_back(e.wake);
    }
  }
  // Outside the registry's lock: a wake takes the lock of its connection or listener, which
  // is held while threads are started.
  for (auto& wake : wakes) wake();
  wakes.clear();
  std::unique_lock lock(r.m);
  const int own = callbacksOnThisThread;
  const bool quiet = r.cv.wait_for(lock, kExitSafetyNet, [&] {
    if (r.callbacksRunning > own) return false;
    for (auto& e : r.entries) {
      if (!e.done && e.thread.get_id() != self) return false;
    }
    return true;
  });
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (!it->done) {
      // The thread that exits, or one that never came back: left running (its entry stays, as
      // the thread still marks it when it ends).
      if (it->thread.joinable()) it->thread.detach();
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = r.entries.erase(it);
  }
  lock.unlock();
  if (!quiet) {
    platform::log::Log::create("com.orvane.platform", "xpc")
        .fault("XPC handlers were still running at exit; the process ends without them.");
  }
}

// Exit handlers run in the reverse order of their registration, static objects go at exit in the
// reverse order of their making: the handler must come after every static object the threads
// use. What the layer itself uses is made before the first registration. Handlers make their own
// statics on first use, on early connections mostly: the handler is registered again as threads
// start, at every start at first, then at ever wider intervals (a handful of entries for a
// process that makes millions of connections). A second run does nothing.
void registerExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)platform::log::Log::create("com.orvane.platform", "xpc");
    (void)platform::dispatch::Queue::global();
    (void)registry();
  });
  static std::atomic<std::uint64_t> starts{0};
  const std::uint64_t n = ++starts;
  if (n <= 32 || (n & (n - 1)) == 0) std::atexit(&stopLayer);
}

}  // namespace

bool startLayerThread(std::function<void()> body, std::function<void()> wake) {
  if (layerExiting()) return false;
  registerExitHandler();
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (r.exiting) return false;
  reapLocked(r);
  auto& entry = r.entries.emplace_back();
  entry.wake = std::move(wake);
  Entry* e = &entry;
  try {
    entry.thread = std::thread([body = std::move(body), e]() mutable {
      body();
      body = nullptr;  // what the body holds goes before the thread counts as ended
      Registry& reg = registry();
      std::lock_guard lock(reg.m);
      e->done = true;
      e->wake = nullptr;
      reg.cv.notify_all();
    });
  } catch (...) {
    r.entries.pop_back();
    throw;
  }
  return true;
}

bool layerExiting() { return registry().exitingFlag.load(std::memory_order_acquire); }

LayerCallbackScope::LayerCallbackScope() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  if (r.exiting) return;
  entered_ = true;
  ++r.callbacksRunning;
  ++callbacksOnThisThread;
}

LayerCallbackScope::~LayerCallbackScope() {
  if (!entered_) return;
  Registry& r = registry();
  std::lock_guard lock(r.m);
  --r.callbacksRunning;
  --callbacksOnThisThread;
  r.cv.notify_all();
}

}  // namespace platform::xpc::detail
