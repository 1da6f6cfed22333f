/*
 * Tests positional reads through a shared descriptor, using in-memory files so that no path is
 * needed. Each read names its own offset, which leaves the descriptor's position alone and lets
 * threads share one handle without a lock in the test. Failures arrive as an `Errno` exception,
 * checked for a closed descriptor, a null stream and negative arguments.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/OrvaneKit/ThreadSafeFileHandle.h"

using OrvaneKit::ThreadSafeFileHandle;

namespace {

// An anonymous in-memory file: no path on any file system.
class MemoryFile {
 public:
  // Writing leaves the descriptor's position at the end of the content, so a read that relied on
  // the position would find nothing. The object owns the descriptor, and `fd()` only lends it.
  explicit MemoryFile(const std::string& content) : fd_(::memfd_create("okit-test", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(ThreadSafeFileHandle, ReadsUpToTheEndOfTheFileWithoutMovingThePosition) {
  MemoryFile file("abcd");
  ::lseek(file.fd(), 1, SEEK_SET);
  ThreadSafeFileHandle handle(file.fd());

  // The file has 4 bytes: asking for 10 at offset 0 gives just those 4, and a start at or past the
  // end gives an empty result, not an error.
  struct Case {
    std::int64_t count, offset;
    const char* expected;
  } cases[] = {
      {10, 0, "abcd"}, {2, 1, "bc"}, {10, 4, ""}, {10, 100, ""}, {0, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(handle.read(c.count, c.offset)), c.expected)
        << "count " << c.count << " offset " << c.offset;
  // The position is still the 1 set at the start, after five reads at other offsets.
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 1);
}

TEST(ThreadSafeFileHandle, FailsWithErrnoOnAClosedDescriptor) {
  int fd = ::memfd_create("okit-closed", MFD_CLOEXEC);
  ::close(fd);
  ThreadSafeFileHandle handle(fd);
  try {
    handle.read(4, 0);
    FAIL() << "read of a closed descriptor succeeded";
  } catch (const ThreadSafeFileHandle::Errno& e) {
    EXPECT_EQ(e.errorNumber(), EBADF);
    EXPECT_EQ(e.errorDescription(), std::string(strerrordesc_np(EBADF)) + ". Errno: 9");
  }
  // A count of zero does not skip the descriptor: the error is reported even though no byte is
  // wanted.
  EXPECT_THROW(handle.read(0, 0), ThreadSafeFileHandle::Errno);
  // A null stdio handle has no descriptor either.
  EXPECT_THROW(OrvaneKit::NSFileHandle::asThreadSafe(nullptr).read(1, 0),
               ThreadSafeFileHandle::Errno);
}

TEST(ThreadSafeFileHandle, ErrnoWithoutSystemTextAndBadArguments) {
  // With no system text for the number, the description drops the leading sentence and keeps only
  // the number part.
  EXPECT_EQ(ThreadSafeFileHandle::Errno(99999).errorDescription(), "Errno: 99999");

  MemoryFile file("abcd");
  ThreadSafeFileHandle handle(file.fd());
  for (auto [count, offset] : {std::pair<std::int64_t, std::int64_t>{-1, 0}, {1, -1}}) {
    try {
      handle.read(count, offset);
      FAIL() << "accepted count " << count << " offset " << offset;
    } catch (const ThreadSafeFileHandle::Errno& e) {
      EXPECT_EQ(e.errorNumber(), EINVAL);
    }
  }
}

TEST(ThreadSafeFileHandle, ConcurrentReadsAtOwnOffsetsGetTheirOwnRanges) {
  // Every 4-byte block holds its own index, so a read from the wrong offset shows.
  constexpr int blocks = 256;
  std::string content;
  for (int i = 0; i < blocks; ++i) {
    char block[12];
    std::snprintf(block, sizeof block, "%04d", i);
    content += block;
  }
  MemoryFile file(content);
  // `fclose` closes the descriptor it was given, so the stream gets a duplicate and `MemoryFile`
  // still closes its own exactly once.
  std::FILE* stream = ::fdopen(::dup(file.fd()), "r");
  ASSERT_NE(stream, nullptr);
  auto handle = OrvaneKit::NSFileHandle::asThreadSafe(stream);

  std::vector<std::thread> threads;
  // One counter per thread avoids a data race, and EXPECT runs on the main thread after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Threads take interleaved blocks: thread 1 reads blocks 1, 5, 9 and so on, at byte
        // offsets 4, 20, 36. Neighbouring reads thus belong to different threads, and a mixed-up
        // offset returns another block's number.
        for (int i = t; i < blocks; i += 4) {
          char expected[12];
          std::snprintf(expected, sizeof expected, "%04d", i);
          if (text(handle.read(4, i * 4)) != expected) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  std::fclose(stream);
}
