/*
 * Answers whether a process is signed by Orvane and remembers the answer until that process exits.
 * A question runs as a block on one concurrent queue: it looks in two sets of pids, and on a miss
 * it starts an exit watch, runs the validator and queues the new entry. Lookups may run side by
 * side, while changes to the sets go through write() as barriers, which run alone.
 */
#include "trust/NSProcessInfo+CodesignExtensions.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Source.h"
#include "trust/OVNCodeSignValidator.h"

#include <mutex>
#include <set>
#include <system_error>

namespace pd = platform::dispatch;

namespace {

struct Cache {
  std::shared_ptr<pd::Queue> processCodesignQueue =
      pd::Queue::concurrent("com.orvane.nsprocessinfo_codesignext.processCodeSignQueue");
  std::set<std::uint64_t> orvaneSignedProcesses;     // on the queue only
  std::set<std::uint64_t> nonOrvaneSignedProcesses;  // on the queue only

  // Guards the two hooks below, which may be set from any thread. Users copy a hook under the lock
  // and call it after release, so a hook may itself replace hooks without blocking on this mutex.
  std::mutex hooksMutex;
  std::function<bool(std::uint64_t)> check;
  std::function<void(std::uint64_t, bool, bool)> changed;
};

// Made when the image is loaded, before any caller can ask.
Cache& cache() {
  static Cache* instance = new Cache();  // lives for the process; never destroyed under a block
  return *instance;
}
// The comma expression calls cache() for its effect during static initialisation; the value itself
// is not used.
[[maybe_unused]] const bool kMadeAtLoad = (cache(), true);

bool checkProcess(std::uint64_t pid) {
  std::function<bool(std::uint64_t)> check;
  {
    std::lock_guard lock(cache().hooksMutex);
    check = cache().check;
  }
  return check ? check(pid) : OVNCodeSignValidator::isOrvaneProcess(pid);
}

// `signedSet` chooses the set and `add` chooses between insert and erase: write(42, false, true)
// puts 42 among the processes not signed by Orvane. The change is queued, so it is not yet visible
// when this returns.
void write(std::uint64_t pid, bool signedSet, bool add) {
  cache().processCodesignQueue->barrierAsync([pid, signedSet, add] {
    auto& set = signedSet ? cache().orvaneSignedProcesses : cache().nonOrvaneSignedProcesses;
    if (add) {
      set.insert(pid);
    } else {
      set.erase(pid);
    }
    std::function<void(std::uint64_t, bool, bool)> changed;
    {
      std::lock_guard lock(cache().hooksMutex);
      changed = cache().changed;
    }
    if (changed) {
      // Runs inside the barrier, so a handler that waits for another block on this queue, as
      // orvaneSignedProcess does, would never return.
      changed(pid, signedSet, add);
    }
  });
}

// Watches the process before it is checked: if the pid is reused meanwhile, the watch fires for
// the process that was asked about and the entry leaves again.
std::shared_ptr<pd::Source> watchExit(std::uint64_t pid) {
  try {
    return pd::Source::processExit(static_cast<pid_t>(pid), cache().processCodesignQueue);
  } catch (const std::exception&) {
    return nullptr;  // already gone, or no pid at all
  }
}

}  // namespace

namespace NSProcessInfo {

void checkProcessOrvaneCodesign(std::uint64_t pid, std::function<void(bool)> reply) {
  cache().processCodesignQueue->async([pid, reply = std::move(reply)] {
    if (cache().orvaneSignedProcesses.count(pid)) {
      reply(true);
      return;
    }
    if (cache().nonOrvaneSignedProcesses.count(pid)) {
      reply(false);
      return;
    }
    // A pid of 0 or above INT32_MAX does not fit a valid pid_t, so it gets no watch and its answer
    // is not kept.
    auto source = pid > 0 && pid <= INT32_MAX ? watchExit(pid) : nullptr;
    bool isSigned = checkProcess(pid);
    if (isSigned) {
      // The barrier waits for this block to end. Another question about the same pid may therefore
      // miss as well and check again, which does no harm because a set ignores duplicates.
      addOrvaneSignedProcessToCache(pid);
    } else {
      addNonOrvaneSignedProcessToCache(pid);
    }
    auto remove = [pid, isSigned] {
      if (isSigned) {
        removeOrvaneSignedProcessFromCache(pid);
      } else {
        removeNonOrvaneSignedProcessFromCache(pid);
      }
    };
    if (source) {
      // The handler holds the source weakly, since a shared pointer inside the source's own
      // handler would form a cycle.
      std::weak_ptr<pd::Source> weak = source;
      source->setEventHandler([remove, weak] {
        remove();
        if (auto s = weak.lock()) {
          s->cancel();
        }
      });
      // Resumed only after the entry has been queued, so even an exit that fires at once queues
      // its removal behind the insertion.
      source->resume();
    } else {
      // Nothing would report the exit of this process, so the entry is taken out again straight
      // after it goes in.
      remove();
    }
    reply(isSigned);
  });
}

// Blocks the calling thread until the reply comes. The semaphore and the answer are shared with
// the reply block, so they stay alive until both sides are done.
bool orvaneSignedProcess(std::uint64_t pid) {
  auto done = std::make_shared<pd::Semaphore>(0);
  auto answer = std::make_shared<bool>(false);
  checkProcessOrvaneCodesign(pid, [done, answer](bool isSigned) {
    *answer = isSigned;
    done->signal();
  });
  done->wait();
  return *answer;
}

void addOrvaneSignedProcessToCache(std::uint64_t pid) { write(pid, true, true); }
void removeOrvaneSignedProcessFromCache(std::uint64_t pid) { write(pid, true, false); }
void addNonOrvaneSignedProcessToCache(std::uint64_t pid) { write(pid, false, true); }
void removeNonOrvaneSignedProcessFromCache(std::uint64_t pid) { write(pid, false, false); }

void setProcessCheckForTesting(std::function<bool(std::uint64_t)> check) {
  std::lock_guard lock(cache().hooksMutex);
  cache().check = std::move(check);
}

// Reads the sets on their queue, behind any change already queued. Nullopt means that the pid is
// in neither set, and no check is started.
std::optional<bool> cachedAnswerForTesting(std::uint64_t pid) {
  std::optional<bool> answer;
  cache().processCodesignQueue->sync([&] {
    if (cache().orvaneSignedProcesses.count(pid)) {
      answer = true;
    } else if (cache().nonOrvaneSignedProcesses.count(pid)) {
      answer = false;
    }
  });
  return answer;
}

void setCacheChangeHandlerForTesting(std::function<void(std::uint64_t, bool, bool)> handler) {
  std::lock_guard lock(cache().hooksMutex);
  cache().changed = std::move(handler);
}

}  // namespace NSProcessInfo
