#pragma once

// What a signature check may cost, and the cache that keeps a verified file from being hashed
// again.
//
// A check reads the signature blocks first and judges everything cheap (trailer, code directory,
// CMS structure and digest algorithms, CMS signature, certificate chain) before it hashes the
// signed bytes. The signed size may not exceed the space the file really occupies on disk (a
// sparse file cannot claim gigabytes it does not have) nor kMaximumCodeSize, and hashing stops
// when the check's time limit is over.
//
// The code-hash cache remembers, for a file identified by device, inode, size, modification and
// change times, the SHA-256 of its signed bytes; it keeps it only for files that nobody but root
// and this process's own user can change (owned by one of them, not writable by group or others).
// A file that another user may write is hashed on every check: its writer could change its bytes
// without the cache noticing (see docs/codesign.md), and touching it costs that user's own checks
// only. Anything that writes a kept file changes its change time, which no user can set, so a
// changed file misses the cache and is hashed again. Only the hash is cached: the CMS signature,
// the chain (against the anchors of the moment) and the requirement are judged on every check.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::codesign {

// The largest program or library whose bytes a check hashes: 256 MiB, above every program of
// the product (the largest, a test program of the sanitised debug build, is about 160 MiB).
inline constexpr std::uint64_t kMaximumCodeSize = 256ull << 20;

// The time one check may spend hashing (default 10 s). Settable for tests.
std::chrono::nanoseconds checkTimeLimit();
void setCheckTimeLimit(std::chrono::nanoseconds limit);

// Bytes of a file really stored on disk (st_blocks), for the allocated-size cap.
std::uint64_t allocatedSize(const struct stat& st);

// The identity of a file's contents as far as the file system tells it, and who may change them.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0, changedNanoseconds = 0;

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

namespace codeHashCache {
// Whether the cache keeps hashes of this file: a regular file owned by root or by this process's
// effective user, and writable by neither its group nor others (nor, through an access list,
// anyone else: the group bits then show the list's mask).
bool keeps(const FileIdentity& file);
// The cached hash of the first `length` bytes of the file, if its identity is unchanged and the
// cache keeps its hashes.
std::optional<std::vector<std::uint8_t>> find(const FileIdentity& file, std::uint64_t length);
// Does nothing for a file the cache does not keep.
void store(const FileIdentity& file, std::uint64_t length, std::vector<std::uint8_t> hash);
// For tests and benchmarks: empties the cache; counts hashes computed and hits.
void clear();
std::uint64_t hits();
std::uint64_t misses();
}  // namespace codeHashCache

}  // namespace platform::codesign
