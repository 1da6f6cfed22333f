/*
 * Tests the cache that remembers, for each pid, whether the process carries the maker's signature,
 * and forgets the answer when the process ends. The fixture replaces the signature check with a
 * counter backed by a set of pids and listens for cache changes. Removals come asynchronously, so
 * the tests wait for them before they look at the cache again.
 */
#include "trust/NSProcessInfo+CodesignExtensions.h"

#include "platform/codesign/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

using platform::codesign::testing::ChildProcess;

namespace {

// Counts the signature checks and records removals from the sets.
class ProcessSigningCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NSProcessInfo::setProcessCheckForTesting([this](std::uint64_t pid) {
      ++checks_;
      return signedPids_.count(pid) > 0;
    });
    NSProcessInfo::setCacheChangeHandlerForTesting([this](std::uint64_t pid, bool, bool added) {
      if (!added) {
        std::lock_guard lock(mutex_);
        removed_.insert(pid);
        changed_.notify_all();
      }
    });
  }
  void TearDown() override {
    // Both hooks capture the fixture, so they must be taken out before it is destroyed.
    NSProcessInfo::setProcessCheckForTesting(nullptr);
    NSProcessInfo::setCacheChangeHandlerForTesting(nullptr);
  }
  // Waits until the pid has been removed at least the given number of times since the test began;
  // earlier removals count too.
  bool waitForRemoval(std::uint64_t pid, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // The time-out is only a safety net.
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return removed_.count(pid) >= times; });
  }

  std::atomic<int> checks_{0};
  std::set<std::uint64_t> signedPids_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // A multiset, because one pid can be removed more than once within a test.
  std::multiset<std::uint64_t> removed_;
};

TEST_F(ProcessSigningCacheTest, ChecksOncePerProcessLifetime) {
  ChildProcess child("/bin/sh", {"-c", "echo up; read x"});
  ASSERT_EQ(child.readLine(), "up");
  auto pid = static_cast<std::uint64_t>(child.pid());
  signedPids_.insert(pid);
  EXPECT_TRUE(NSProcessInfo::orvaneSignedProcess(pid));
  EXPECT_TRUE(NSProcessInfo::orvaneSignedProcess(pid));
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(NSProcessInfo::cachedAnswerForTesting(pid), true);

  child.reap();
  // Reaping returns before the cache has seen the exit, so reading it straight away could still
  // find the old answer.
  ASSERT_TRUE(waitForRemoval(pid));
  EXPECT_EQ(NSProcessInfo::cachedAnswerForTesting(pid), std::nullopt);
  // A process that gets this pid later is checked afresh.
  NSProcessInfo::orvaneSignedProcess(pid);
  EXPECT_EQ(checks_, 2);
}

TEST_F(ProcessSigningCacheTest, UnsignedAndGoneProcesses) {
  ChildProcess child("/bin/sh", {"-c", "echo up; read x"});
  ASSERT_EQ(child.readLine(), "up");
  auto pid = static_cast<std::uint64_t>(child.pid());
  bool replied = false;
  std::mutex m;
  std::condition_variable cv;
  // The reply may come on another thread and writes to locals captured by reference, so the test
  // must not go on before it has arrived.
  NSProcessInfo::checkProcessOrvaneCodesign(pid, [&](bool isSigned) {
    std::lock_guard lock(m);
    EXPECT_FALSE(isSigned);
    replied = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return replied; }));
  }
  EXPECT_EQ(NSProcessInfo::cachedAnswerForTesting(pid), false);

  child.reap();
  ASSERT_TRUE(waitForRemoval(pid));
  // Already gone when asked: NO, entered and removed again at once.
  EXPECT_FALSE(NSProcessInfo::orvaneSignedProcess(pid));
  // The first removal is still on record, so waiting for one would return at once; the second
  // belongs to the call just made.
  ASSERT_TRUE(waitForRemoval(pid, 2));
  EXPECT_EQ(NSProcessInfo::cachedAnswerForTesting(pid), std::nullopt);
}

}  // namespace
