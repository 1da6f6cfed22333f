/*
 * Exercises a keyed cache of ranked, expiring items: how it trims itself, what it reports on
 * look-ups, and when it reads, writes or rejects its archive file. The fixture places that file
 * under a temporary root, and RankedItem gives the tests control over rank and expiry. Stats
 * receives the cache's callbacks and lets a test block until a count is reached. The restart test
 * builds two caches on one path, and the first must be gone before the second is made, because its
 * last write happens on destruction.
 */
#include "ipc/OVNCacheManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"
#include "platform/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
using platform::foundation::AllowedClasses;
using platform::foundation::Value;
namespace fs = std::filesystem;

// An item whose order and expiry the tests set by hand. Both fields are coded, so an expired item
// is still expired after a round trip through the file.
class RankedItem : public platform::foundation::Coded<RankedItem>, public OVNCacheItem {
 public:
  static constexpr const char* kClassName = "CacheTestRankedItem";
  RankedItem(std::int64_t rank, bool expired) : rank_(rank), expired_(expired) {}
  bool expired() const override { return expired_; }
  // Orders by rank alone. The static_cast makes it a precondition that other is a RankedItem too.
  int compare(const OVNCacheItem& other) const override {
    auto o = static_cast<const RankedItem&>(other).rank_;
    return rank_ < o ? -1 : rank_ > o ? 1 : 0;
  }
  void encodeWithCoder(platform::foundation::Coder& c) const override {
    c.encodeInt64(rank_, "rank");
    c.encodeBool(expired_, "expired");
  }
  static std::shared_ptr<RankedItem> initWithCoder(platform::foundation::Decoder& d) {
    return std::make_shared<RankedItem>(d.decodeInt64ForKey("rank"), d.decodeBoolForKey("expired"));
  }
  std::int64_t rank() const { return rank_; }
  // Lets a test expire an item the cache already holds. The flag is atomic, so another thread may
  // read it meanwhile.
  void expire() { expired_ = true; }

 private:
  std::int64_t rank_;
  std::atomic<bool> expired_;
};

std::shared_ptr<RankedItem> item(std::int64_t rank, bool expired = false) {
  return std::make_shared<RankedItem>(rank, expired);
}

AllowedClasses itemClasses() { return AllowedClasses().add<RankedItem>(); }

// Counts the statistics callbacks and lets a test wait for them.
class Stats : public OVNCacheManagerStatProtocol {
 public:
  void cacheHit() override { bump(hits); }
  void cacheMissed() override { bump(misses); }
  void cacheMissedExpired() override { bump(expired); }
  void cacheFlushedToDisk() override { bump(flushes); }
  // Takes a reference to one of the counters below and reads it again under the lock at each wake,
  // so a callback that came before the wait counts too. Returns false after 20 s.
  bool waitFor(const int& counter, int atLeast) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return counter >= atLeast; });
  }
  std::mutex m;
  std::condition_variable cv;
  int hits = 0, misses = 0, expired = 0, flushes = 0;

 private:
  // The increment happens under m, the mutex waitFor uses, so a waiter cannot miss it between its
  // check and its sleep.
  void bump(int& counter) {
    std::lock_guard lock(m);
    ++counter;
    cv.notify_all();
  }
};

// Gives the keys in the iteration order of cache(); the expected lists below rely on that order
// being sorted.
std::vector<std::string> keys(const OVNCacheManager& cache) {
  std::vector<std::string> out;
  for (const auto& [k, _] : cache.cache()) out.push_back(k);
  return out;
}

class CacheTest : public platform::testing::TempRootTest {
 protected:
  std::string file() { return tempRoot().path("/Library/Caches/Orvane/test.cache").string(); }
  std::string folder() { return fs::path(file()).parent_path().string(); }
  void makeFolder() {
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0755);
  }
};

TEST_F(CacheTest, SizeLimitsTrimTheSmallestItemsAfterCleaningExpiredOnes) {
  // Below 5 there is no limit.
  auto unlimited = OVNCacheManager::initWithName("unlimited", 4);
  EXPECT_EQ(unlimited->maxCacheItems(), 0u);
  for (int i = 0; i < 12; ++i)
    unlimited->updateCacheData(item(i), std::string("k").append(std::to_string(i)));
  EXPECT_EQ(unlimited->cache().size(), 12u);

  // A sixth insertion finds five and trims to none first.
  auto five = OVNCacheManager::initWithName("five", 5);
  for (int i = 0; i < 6; ++i)
    five->updateCacheData(item(i), std::string("k").append(std::to_string(i)));
  EXPECT_EQ(keys(*five), std::vector<std::string>{"k5"});

  // Ten items, two expired: the next insertion drops those, trims to five by rank, then stores.
  auto ten = OVNCacheManager::initWithName("ten", 10);
  for (int i = 0; i < 10; ++i)
    ten->updateCacheData(item(i, i == 7 || i == 8), std::string("k").append(std::to_string(i)));
  // k7 and k8 go first as expired, which leaves eight; k0, k1 and k2 have the lowest ranks and go
  // next, leaving five. Trimming by rank alone would have kept k5 to k9 instead.
  ten->updateCacheData(item(100), "new");
  EXPECT_EQ(keys(*ten), (std::vector<std::string>{"k3", "k4", "k5", "k6", "k9", "new"}));
}

TEST_F(CacheTest, LookUpsReportHitsMissesAndExpiredItems) {
  auto cache = OVNCacheManager::initWithName("lookups", 0);
  auto stats = std::make_shared<Stats>();
  cache->setStatHandler(stats);
  auto fresh = item(1);
  cache->updateCacheData(fresh, "a");
  cache->updateCacheData(item(2), std::nullopt);  // no key: nothing happens
  // The very same object comes back, not a copy, so expire() below acts on the item the cache
  // holds.
  EXPECT_EQ(cache->cacheDataForKey("a"), fresh);
  fresh->expire();
  EXPECT_EQ(cache->cacheDataForKey("a"), nullptr);  // expired: reported and removed
  EXPECT_EQ(cache->cacheDataForKey("a"), nullptr);  // now simply missing
  cache->updateCacheData(item(3), "b");
  cache->updateCacheData(nullptr, "b");  // no item removes
  EXPECT_EQ(cache->cache().size(), 0u);
  // Three look-ups were made, one for each kind of report. The waits let the callbacks arrive
  // before the exact counts are compared.
  ASSERT_TRUE(stats->waitFor(stats->misses, 1));
  ASSERT_TRUE(stats->waitFor(stats->expired, 1));
  ASSERT_TRUE(stats->waitFor(stats->hits, 1));
  std::lock_guard lock(stats->m);
  EXPECT_EQ(stats->hits, 1);
  EXPECT_EQ(stats->expired, 1);
  EXPECT_EQ(stats->misses, 1);
}

TEST_F(CacheTest, SurvivesARestartAndDropsWhatExpired) {
  makeFolder();
  {
    // With 3600 s between writes no periodic one falls within the test, so the file comes from the
    // write at the end of the scope.
    auto cache = OVNCacheManager::initWithName("restart", file(), 3600, 0, itemClasses());
    cache->updateCacheData(item(1), "kept");
    cache->updateCacheData(item(2, true), "stale");
    EXPECT_EQ(cache->cache().size(), 2u);
  }  // the last write happens here
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto again = OVNCacheManager::initWithName("restart", file(), 3600, 0, itemClasses());
  auto all = again->cache();
  ASSERT_EQ(all.size(), 1u);
  // An absent key would make operator[] yield a null item, which the next check turns into a
  // failure and not a crash.
  auto kept = std::dynamic_pointer_cast<RankedItem>(all["kept"]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rank(), 1);
}

TEST_F(CacheTest, WriteCyclesRunEverySecondWithAZeroInterval) {
  auto cache = OVNCacheManager::initWithName("cycles", file(), 0, 0, itemClasses());
  // An interval of 0 is raised to 1 s, so it does not switch the writes off for a cache with a
  // file; a memory-only cache reports 0.
  EXPECT_EQ(cache->flushInterval(), 1u);
  auto stats = std::make_shared<Stats>();
  cache->setStatHandler(stats);
  cache->updateCacheData(item(5), "x");
  ASSERT_TRUE(stats->waitFor(stats->flushes, 1));
  // The flush callback has come by now, so the change made by updateCacheData no longer counts as
  // unwritten.
  EXPECT_FALSE(cache->needToSync());
  EXPECT_TRUE(fs::exists(file()));  // the missing folder was made
  // A cycle still running holds the cache: its last write comes when that one lets go, and it
  // belongs to this test's root.
  std::weak_ptr<OVNCacheManager> weak = cache;
  cache.reset();
  EXPECT_TRUE(platform::testing::waitUntil(
      {folder()}, [&] { return weak.expired(); }, std::chrono::seconds(30),
      std::chrono::milliseconds(10)));
}

TEST_F(CacheTest, FilesThatFailTheChecksAreNotLoaded) {
  makeFolder();
  auto writeArchive = [&](const Value& root, mode_t mode) {
    auto data = platform::foundation::archivedDataWithRootObject(root);
    ASSERT_TRUE(platform::foundation::writeDataAtomically(*data, file(), nullptr, mode));
  };
  // Loadable by a cache that is given itemClasses(), so when it is refused below the cause is the
  // one thing that case changes.
  const Value good(Value::Dictionary{{"k", Value(item(1))}});

  platform::log::CaptureSink sink;
  // Wrong mode: not loaded, not deleted.
  writeArchive(good, 0600);
  EXPECT_EQ(OVNCacheManager::initWithName("mode", file(), 3600, 0, itemClasses())->cache().size(),
            0u);
  EXPECT_TRUE(fs::exists(file()));
  fs::remove(file());

  // An array at the root is not a cache.
  writeArchive(Value(Value::Array{"a"}), 0644);
  EXPECT_EQ(OVNCacheManager::initWithName("array", file(), 3600, 0, itemClasses())->cache().size(),
            0u);
  EXPECT_TRUE(sink.contains("Loaded cache data isn't correct."));

  // A corrupt archive is deleted.
  ASSERT_TRUE(
      platform::foundation::writeDataAtomically({'j', 'u', 'n', 'k'}, file(), nullptr, 0644));
  {
    auto cache = OVNCacheManager::initWithName("corrupt", file(), 3600, 0, itemClasses());
    EXPECT_EQ(cache->cache().size(), 0u);
    EXPECT_FALSE(fs::exists(file()));
    // Stops the last write of this cache, which would put a file back at the path.
    cache->setNeedToWrite(false);
  }

  // Items of classes the cache was not given are not decoded.
  writeArchive(good, 0644);
  // The archive and mode are those of a loadable file; only the empty class set keeps the item
  // out.
  EXPECT_EQ(
      OVNCacheManager::initWithName("foreign", file(), 3600, 0, AllowedClasses{})->cache().size(),
      0u);
}

TEST_F(CacheTest, MissingFilesAndLinkedFoldersAreLeftAlone) {
  platform::log::CaptureSink sink;
  {
    auto cache = OVNCacheManager::initWithName("missing", file(), 3600, 0, itemClasses());
    EXPECT_EQ(cache->cache().size(), 0u);
  }
  for (const auto& m : sink.messages("cache"))
    EXPECT_EQ(m.find("Failed to remove"), std::string::npos) << m;

  // The cache folder is a link to a folder elsewhere: not followed, nothing there is touched.
  const fs::path outside = tempRoot().path("/elsewhere");
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  tempRoot().writeFile("/elsewhere/precious", "keep me");
  auto data = platform::foundation::archivedDataWithRootObject(
      Value(Value::Dictionary{{"k", Value(item(1))}}));
  // This archive has the right mode, root and class, so the link in its path is the only reason
  // left for not loading it.
  ASSERT_TRUE(platform::foundation::writeDataAtomically(*data, (outside / "linked.cache").string(),
                                                        nullptr, 0644));
  const fs::path linked = tempRoot().path("/Library/Caches/Linked");
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside, linked);
  auto cache = OVNCacheManager::initWithName("linked", (linked / "linked.cache").string(), 3600, 0,
                                             itemClasses());
  EXPECT_FALSE(cache->verifyCachePath((linked / "linked.cache").string()));
  EXPECT_EQ(cache->cache().size(), 0u);
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(tempRoot().readFile("/elsewhere/precious"), std::optional<std::string>("keep me"));
}

TEST_F(CacheTest, MemoryOnlyCachesNeverTouchTheDisk) {
  {
    auto cache = OVNCacheManager::initWithName("memory", 5);
    EXPECT_FALSE(cache->needToWrite());
    EXPECT_EQ(cache->flushInterval(), 0u);
    EXPECT_EQ(cache->cacheFile(), std::nullopt);
    cache->updateCacheData(item(1), "k");
    EXPECT_EQ(cache->cache().size(), 1u);
  }
  // Checked after the cache is gone, so a write during its destruction would be seen too. Not even
  // the cache folder may exist.
  EXPECT_TRUE(fs::is_empty(tempRoot().root()));
}

}  // namespace
