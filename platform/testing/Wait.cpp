/*
 * Blocks a test until a condition about another process's files holds, and reads the kernel's
 * socket table to tell whether a socket listens. File events arrive on a serial queue and raise a
 * counter under a mutex; the waiting loop notes the counter, adds watches, runs the condition
 * unlocked, then sleeps until the counter moves or time runs out.
 */
#include "platform/testing/Wait.h"

#include <fcntl.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/foundation/FileDescriptor.h"

namespace platform::testing {

bool waitUntil(const std::vector<std::string>& watched, const std::function<bool()>& condition,
               std::chrono::milliseconds safetyNet, std::chrono::milliseconds bound) {
  namespace dispatch = platform::dispatch;
  // Shared with the event handlers, which hold their own reference, so one still running after the
  // wait has returned finds it alive.
  struct Wake {
    std::mutex m;
    std::condition_variable changed;
    std::uint64_t count = 0;
  };
  auto wake = std::make_shared<Wake>();
  auto queue = dispatch::Queue::serial("com.orvane.testing.wait");
  std::vector<std::shared_ptr<dispatch::Source>> sources(watched.size());
  // Watches what exists of the paths not watched yet.
  auto watchNew = [&] {
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (sources[i]) continue;
      const platform::foundation::FileDescriptor fd(
          ::open(watched[i].c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      sources[i] = dispatch::Source::vnode(
          fd.get(), dispatch::DISPATCH_VNODE_WRITE | dispatch::DISPATCH_VNODE_EXTEND, queue);
      sources[i]->setEventHandler([wake] {
        std::lock_guard lock(wake->m);
        ++wake->count;
        wake->changed.notify_all();
      });
      sources[i]->resume();
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  bool holds = false;
  std::unique_lock lock(wake->m);
  for (;;) {
    // Noted before the check: an event that comes while the condition runs makes the counter
    // differ, and the wait below returns at once.
    const std::uint64_t seen = wake->count;
    lock.unlock();
    watchNew();  // before the check: a change after it wakes the wait below
    holds = condition();
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    // Tested after the condition, so even a zero safety net gets one check, and a condition found
    // true past the deadline still counts.
    if (holds || now >= deadline) break;
    // With 50 ms left and a bound of 200 ms this sleeps 50 ms at most.
    wake->changed.wait_for(lock,
                           std::min<std::chrono::steady_clock::duration>(bound, deadline - now),
                           [&] { return wake->count != seen; });
  }
  lock.unlock();
  for (auto& source : sources) {
    if (source) source->cancel();
  }
  return holds;
}

bool unixSocketListens(const std::string& path) {
  constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, name;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode >> name;
    // The flags are hexadecimal text: "00010000" has the bit, "00000000" does not. Accepted
    // connections show the listener's path too, so the name alone proves nothing.
    if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptsConnections)) return true;
  }
  return false;
}

}  // namespace platform::testing
