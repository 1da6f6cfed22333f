/*
 * Keeps two pieces of process-wide state for code checks: a time limit and a cache of hashes keyed
 * by file identity and hashed length. A caller describes a file with FileIdentity::of, asks find,
 * and can hand a computed hash to store. The limit is atomic and the cache has a mutex, so both
 * can be used from several threads.
 */
#include "platform/codesign/CheckLimits.h"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include <unistd.h>

namespace platform::codesign {

namespace {

std::atomic<std::int64_t> timeLimitNanoseconds{
    std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

// Owner and mode are not compared, but changing either updates the file's change time, which is
// part of the key. The length separates hashes of different prefixes of one file.
struct CacheKey {
  FileIdentity file;
  std::uint64_t length;
  bool operator<(const CacheKey& o) const {
    return std::tie(file.device, file.inode, file.size, file.modifiedSeconds,
                    file.modifiedNanoseconds, file.changedSeconds, file.changedNanoseconds,
                    length) < std::tie(o.file.device, o.file.inode, o.file.size,
                                       o.file.modifiedSeconds, o.file.modifiedNanoseconds,
                                       o.file.changedSeconds, o.file.changedNanoseconds, o.length);
  }
};

// Bounded: a process checks a handful of programs; when full, the cache starts again.
constexpr std::size_t kMaximumEntries = 256;

struct Cache {
  std::mutex m;
  std::map<CacheKey, std::vector<std::uint8_t>> entries;
  std::uint64_t hits = 0, misses = 0;
};

Cache& cache() {
  // Allocated once and not destroyed, so the cache stays usable by code that runs during process
  // exit.
  static Cache& c = *new Cache();
  return c;
}

}  // namespace

std::chrono::nanoseconds checkTimeLimit() {
  return std::chrono::nanoseconds(timeLimitNanoseconds.load());
}

void setCheckTimeLimit(std::chrono::nanoseconds limit) { timeLimitNanoseconds = limit.count(); }

std::uint64_t allocatedSize(const struct stat& st) {
  // st_blocks counts units of 512 bytes whatever the file system's block size. A sparse file of 1
  // MiB with 8 blocks yields 4096.
  return static_cast<std::uint64_t>(st.st_blocks) * 512u;
}

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.owner = st.st_uid;
  id.mode = st.st_mode;
  id.modifiedSeconds = st.st_mtim.tv_sec;
  id.modifiedNanoseconds = st.st_mtim.tv_nsec;
  id.changedSeconds = st.st_ctim.tv_sec;
  id.changedNanoseconds = st.st_ctim.tv_nsec;
  return id;
}

namespace codeHashCache {

// Judges the recorded owner and mode without touching the file again. A root-owned regular file
// with mode 0755 qualifies; with 0775 the group write bit rules it out.
bool keeps(const FileIdentity& file) {
  return S_ISREG(file.mode) && (file.owner == 0 || file.owner == ::geteuid()) &&
         (file.mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::vector<std::uint8_t>> find(const FileIdentity& file, std::uint64_t length) {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  // A file that does not qualify counts as a miss, so hits plus misses equals the number of
  // lookups since the last clear.
  if (!keeps(file)) {
    ++c.misses;
    return std::nullopt;
  }
  auto it = c.entries.find(CacheKey{file, length});
  if (it == c.entries.end()) {
    ++c.misses;
    return std::nullopt;
  }
  ++c.hits;
  // Returns a copy, which stays valid after the lock is released and the entry is dropped.
  return it->second;
}

void store(const FileIdentity& file, std::uint64_t length, std::vector<std::uint8_t> hash) {
  if (!keeps(file)) return;
  Cache& c = cache();
  std::lock_guard lock(c.m);
  // With 256 entries present, the next store empties the map and leaves just its own entry.
  if (c.entries.size() >= kMaximumEntries) c.entries.clear();
  c.entries[CacheKey{file, length}] = std::move(hash);
}

void clear() {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  c.entries.clear();
  c.hits = c.misses = 0;
}

std::uint64_t hits() {
  Cache& c = cache();
  // The counters are plain integers, so even reading one needs the lock.
  std::lock_guard lock(c.m);
  return c.hits;
}

std::uint64_t misses() {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  return c.misses;
}

}  // namespace codeHashCache

}  // namespace platform::codesign
