#pragma once

// Remembers which running processes are signed by the maker and which are not, so that a
// process is checked once for as long as it lives. The two sets live behind one concurrent queue
// ("com.orvane.nsprocessinfo_codesignext.processCodeSignQueue"): reads run concurrently, every
// change runs as a barrier block. A pid leaves its set when its process exits (watched through a
// pidfd).

#include <cstdint>
#include <functional>
#include <optional>

namespace NSProcessInfo {

// Asynchronous; the reply runs once, on a thread of the cache's queue.
void checkProcessOrvaneCodesign(std::uint64_t pid, std::function<void(bool)> reply);
// Waits without a time limit for the asynchronous answer. Never call it on the cache's queue.
bool orvaneSignedProcess(std::uint64_t pid);

void addOrvaneSignedProcessToCache(std::uint64_t pid);
void removeOrvaneSignedProcessFromCache(std::uint64_t pid);
void addNonOrvaneSignedProcessToCache(std::uint64_t pid);
void removeNonOrvaneSignedProcessFromCache(std::uint64_t pid);

// For tests: the check for unknown processes (default: OVNCodeSignValidator::isOrvaneProcess;
// an empty function restores it), the cached answer for a pid, and a handler told of every
// change to the sets (pid, signed set or not, added or removed) after it happened.
void setProcessCheckForTesting(std::function<bool(std::uint64_t)> check);
std::optional<bool> cachedAnswerForTesting(std::uint64_t pid);
void setCacheChangeHandlerForTesting(std::function<void(std::uint64_t, bool, bool)> handler);

}  // namespace NSProcessInfo
