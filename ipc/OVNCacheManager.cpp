/*
 * Keeps items in a map guarded by a concurrent queue and, when there is a file, mirrors them to
 * disk. Look-ups classify an entry in a plain block, while insertions, removals, trimming and
 * loading run as barriers, so no reader sees a half-made change. Changes through the update and
 * remove calls set needToSync_; a self-rearming timer sees that flag, archives the map on the task
 * queue and writes the bytes on a global queue. A successful write clears the flag. Loading builds
 * a separate map first and swaps it in only when the whole archive is good.
 */
#include "ipc/OVNCacheManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/NSDate+Orvane.h"
#include "foundation/NSFileManager+Orvane.h"
#include "foundation/OVNQueueMonitor.h"
#include "foundation/OrvaneLogger.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

using platform::foundation::AllowedClasses;
using platform::foundation::Data;
using platform::foundation::Date;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

const platform::log::Log& log() { return OrvaneLogger::cache(); }

double since(const Date& start) { return NSDate::deltaUntilNow(start); }

// Removes what is at path; a folder with everything in it. A symbolic link is removed itself,
// never followed, wherever it sits in the tree, so clean-up cannot reach outside the folder.
bool removeTree(const std::string& path, Error* error) {
  // An item that is already gone counts as removed, since the caller only needs the path to be
  // clear. errno is read straight after the call, before anything else can change it.
  if (platform::foundation::files::removeTree(path) || errno == ENOENT) return true;
  if (error) *error = Error::posix(errno);
  return false;
}

// Two codes are accepted because a missing item can be reported by a general file operation or by
// a read.
bool isMissing(const Error& error) {
  return error.code() == platform::foundation::NSFileNoSuchFileError ||
         error.code() == platform::foundation::NSFileReadNoSuchFileError;
}

// The check of the cache folder (0755) or file (0644): true when it matches; a failure with an
// error removes it unless it is simply missing. A mismatch is left alone.
bool verifyOne(const std::string& path, bool folder) {
  // The empty domain marks "no error reported". It lets the code below tell a plain mismatch of
  // mode or owner from a failure to read the attributes.
  Error error("", 0);
  const Value::Dictionary expected{
      {NSFileManager::NSFilePosixPermissions, std::int64_t{folder ? 0755 : 0644}},
      {NSFileManager::NSFileOwnerAccountID, static_cast<std::int64_t>(::getuid())}};
  if (NSFileManager::verifyAttribute(expected, path, &error)) return true;
  // A mismatch ends here: nothing is logged or removed, and the caller just refuses the path.
  if (error.domain().empty()) return false;
  if (folder) {
    log().error("Failed to verify cache directory '%{public}@'. Error: %{public}@", path,
                error.description());
  } else {
    log().error("Failed to verify cache file '%{public}@'. Error: %{public}@", path,
                error.description());
  }
  if (isMissing(error)) return false;
  Error removeError("", 0);
  // Even a successful removal returns false, because there is nothing left to load. The folder is
  // made again by createDirectoryIfNotExists before a later write.
  if (removeTree(path, &removeError)) return false;
  if (folder) {
    log().error("Failed to remove invalid cache directory '%{public}@'. Error: %{public}@", path,
                removeError.description());
  } else {
    log().error("Failed to remove invalid cache file '%{public}@'. Error: %{public}@", path,
                removeError.description());
  }
  return false;
}

}  // namespace

std::shared_ptr<OVNCacheManager> OVNCacheManager::initWithName(const std::string& name,
                                                               const std::string& cacheFile,
                                                               std::uint64_t syncInterval,
                                                               std::uint64_t maxItems,
                                                               AllowedClasses itemClasses) {
  auto cache = std::make_shared<OVNCacheManager>(Key{}, name, cacheFile, syncInterval, maxItems,
                                                 std::move(itemClasses));
  // needToSync_ is still false, so this first cycle writes nothing and only arms the timer.
  cache->flushCacheToDiskForEveryInterval();
  // The load is queued before the caller gets the cache, so the caller's own look-ups and updates
  // line up behind it and cannot be overwritten by it.
  cache->loadCacheFromFile(cacheFile);
  return cache;
}

std::shared_ptr<OVNCacheManager> OVNCacheManager::initWithName(const std::string& name,
                                                               std::uint64_t maxItems) {
  return std::make_shared<OVNCacheManager>(Key{}, name, std::nullopt, 0, maxItems,
                                           AllowedClasses{});
}

OVNCacheManager::OVNCacheManager(Key, const std::string& name, std::optional<std::string> cacheFile,
                                 std::uint64_t syncInterval, std::uint64_t maxItems,
                                 AllowedClasses itemClasses)
    : cacheFile_(std::move(cacheFile)), itemClasses_(std::move(itemClasses)) {
  taskQueue_ = Queue::concurrent("com.orvane.eventmonitor.cachemanager." + name + ".taskQueue");
  statQueue_ = Queue::serial("com.orvane.eventmonitor.cachemanager." + name + ".statQueue");
  OVNQueueMonitor::monitorDispatchQueue(taskQueue_);
  OVNQueueMonitor::monitorDispatchQueue(statQueue_);
  // Limits below 5 become 0, which means no limit, because cleanCacheRecordLocked subtracts 5 from
  // the limit. A maxItems of 4 gives an unlimited cache, 5 stays 5.
  maxCacheItems_ = maxItems >= 5 ? maxItems : 0;
  if (cacheFile_) {
    needToWrite_ = true;
    // An interval of 0 would rearm the timer without any pause, so it becomes one second.
    flushInterval_ = syncInterval == 0 ? 1 : syncInterval;
  }
}

OVNCacheManager::~OVNCacheManager() {
  setStatHandler(nullptr);
  if (!cacheFile_) return;
  // Nothing else can reach the contents any more. The last write completes before the cache is
  // gone, so a program that ends right after loses nothing.
  const Date start = Date::now();
  log().log("Final archiving cache data (%lu item(s)) into file '%{public}@'.",
            static_cast<unsigned long>(cache_.size()), *cacheFile_);
  createDirectoryIfNotExists(std::filesystem::path(*cacheFile_).parent_path().string());
  std::size_t count = 0;
  bool success = false;
  // The write is done in place, not through writeCacheFromContent, so that it finishes before the
  // destructor returns. It does not look at needToSync_, so the file is written even when nothing
  // changed.
  if (auto archive = archiveLocked(&count))
    success = platform::foundation::writeDataAtomically(*archive, *cacheFile_, nullptr, 0644);
  log().log("Finished writing cache content into file. success: %hhd (%f s)",
            static_cast<signed char>(success), since(start));
}

OVNCacheManager::Item OVNCacheManager::cacheDataForKey(const std::string& key) {
  enum class Found { Missing, Expired, Hit };
  Item item;
  // The block only classifies the entry and copies the shared pointer out. Statistics are reported
  // after it, and the returned item stays alive even if another thread removes it from the map
  // meanwhile.
  const Found found = taskQueue_->sync([&] {
    auto it = cache_.find(key);
    if (it == cache_.end() || !it->second) return Found::Missing;
    if (it->second->expired()) return Found::Expired;
    item = it->second;
    return Found::Hit;
  });
  switch (found) {
    case Found::Missing:
      cacheMissed();
      return nullptr;
    case Found::Expired: {
      std::weak_ptr<OVNCacheManager> weak = weak_from_this();
      // The look-up above may overlap with others and so must not change the map; the erase is
      // queued as a barrier and the caller does not wait for it. The weak pointer keeps a pending
      // block from prolonging the cache's life.
      taskQueue_->barrierAsync([weak, key] {
        auto self = weak.lock();
        if (!self) return;
        log().log("Found a item for the key '%{public}@', but it's expired.", key);
        self->cache_.erase(key);
        self->needToSync_ = true;
      });
      cacheMissedExpired();
      return nullptr;
    }
    case Found::Hit:
      cacheHit();
      return item;
  }
  return nullptr;
}

void OVNCacheManager::updateCacheData(Item item, const std::optional<std::string>& key) {
  if (!key) return;
  std::weak_ptr<OVNCacheManager> weak = weak_from_this();
  taskQueue_->barrierAsync([weak, item = std::move(item), key = *key] {
    auto self = weak.lock();
    if (!self) return;
    // Room is made before the insertion, so the new item itself is never a candidate for this
    // eviction. This happens even when the key already exists or is about to be removed.
    self->cleanCacheRecordLocked();
    if (item) {
      self->cache_[key] = item;
    } else {
      self->cache_.erase(key);
    }
    self->needToSync_ = true;
  });
}

void OVNCacheManager::removeCacheDataForKey(const std::string& key) {
  std::weak_ptr<OVNCacheManager> weak = weak_from_this();
  taskQueue_->barrierAsync([weak, key] {
    auto self = weak.lock();
    if (!self) return;
    // Removing an unknown key leaves the flag alone, which saves a needless write.
    if (self->cache_.erase(key)) self->needToSync_ = true;
  });
}

void OVNCacheManager::cleanCacheRecord() {
  taskQueue_->barrierSync([&] { cleanCacheRecordLocked(); });
}

// Trimming goes 5 below the limit so that a full cache is not sorted again on every insertion.
// With a limit of 100, the cache is left alone at 99 items; at 100 it drops expired items, then
// trims to 95, and the next few insertions find room. With a limit of 0 the size test never
// returns early, so each call sweeps out expired items.
void OVNCacheManager::cleanCacheRecordLocked() {
  taskQueue_->assertCurrent();
  const std::uint64_t limit = maxCacheItems_;
  if (cache_.size() < limit) return;
  cleanExpiredCacheDataLocked();
  // With no limit the bound wraps around and nothing is trimmed.
  trimCacheToMaxLocked(limit - 5);
}

void OVNCacheManager::cleanExpiredCacheData() {
  taskQueue_->barrierSync([&] { cleanExpiredCacheDataLocked(); });
}

void OVNCacheManager::cleanExpiredCacheDataLocked() {
  taskQueue_->assertCurrent();
  const Date start = Date::now();
  log().log("Cleaning expired cache data from cache.");
  unsigned long removed = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second && it->second->expired()) {
      // erase returns the next valid iterator, so the loop must not advance it again in this
      // branch.
      it = cache_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  log().log("Found %lu item(s) to clean and removed. (%f s)", removed, since(start));
}

void OVNCacheManager::trimCacheToMax(std::uint64_t n) {
  taskQueue_->barrierSync([&] { trimCacheToMaxLocked(n); });
}

void OVNCacheManager::trimCacheToMaxLocked(std::uint64_t n) {
  taskQueue_->assertCurrent();
  const Date start = Date::now();
  log().log("Trimming cache to %lu", static_cast<unsigned long>(n));
  // This return also protects the unsigned subtraction below, which would wrap around if n were
  // larger than the size.
  if (cache_.size() <= n) return;
  // The sort works on a copy because a map cannot be reordered; the keys in the copy then drive
  // the erasing.
  std::vector<std::pair<std::string, Item>> entries(cache_.begin(), cache_.end());
  // Null items sort first and are evicted first, then items in the order of compare. The sort is
  // stable, so equal items keep the map's key order and the smaller key goes first.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (!a.second || !b.second) return !a.second && b.second;
    return a.second->compare(*b.second) < 0;
  });
  // With 100 entries and n of 95 the excess is 5, so the first five sorted entries are erased.
  const std::size_t excess = cache_.size() - static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < excess; ++i) {
    cache_.erase(entries[i].first);
    log().log("Cached key '%{public}@' is removed due to trim.", entries[i].first);
  }
  log().log("Trimmming finished. (%f s)", since(start));
}

// Takes no lock of its own: the periodic write calls it inside a task queue block, the destructor
// when no one else holds the cache. Items that are not also platform Objects cannot be coded and
// are left out, so count gives the entries archived, which may be fewer than those cached.
std::optional<Data> OVNCacheManager::archiveLocked(std::size_t* count) const {
  Value::Dictionary root;
  for (const auto& [key, item] : cache_) {
    auto object = std::dynamic_pointer_cast<platform::foundation::Object>(item);
    if (object) root.set(key, Value(object));
  }
  *count = root.size();
  Error error("", 0);
  auto data = platform::foundation::archivedDataWithRootObject(Value(std::move(root)), &error);
  if (!data) log().error("Failed to archive cache data: %{public}@", error.description());
  return data;
}

void OVNCacheManager::flushCacheToDiskForEveryInterval() {
  // All three must hold: something changed, writing is enabled and there is a file. Otherwise the
  // cycle goes straight to rearming the timer.
  if (needToSync_ && needToWrite_ && cacheFile_) {
    const Date start = Date::now();
    std::size_t count = 0;
    // Ordinary blocks: look-ups may run beside it, changes wait.
    auto archive = taskQueue_->sync([&] { return archiveLocked(&count); });
    log().log("Archiving cache data (%lu item(s)) into file '%{public}@'.",
              static_cast<unsigned long>(count), *cacheFile_);
    createDirectoryIfNotExists(std::filesystem::path(*cacheFile_).parent_path().string());
    if (archive) {
      std::weak_ptr<OVNCacheManager> weak = weak_from_this();
      const std::string file = *cacheFile_;
      // The file name and start time are captured by value, so the result is still logged when the
      // cache is gone by then.
      writeCacheFromContent(std::move(*archive), file, [weak, file, start](bool ok) {
        auto self = weak.lock();
        if (!ok) {
          log().error("Failed to write cache data to file '%{public}@'", file);
          // needToSync_ stays set after a failure, so the next cycle tries the write again.
          return;
        }
        log().log("Successfully write cache data to file '%{public}@'. (%f s)", file, since(start));
        if (!self) return;
        self->needToSync_ = false;
        self->cacheFlushed();
      });
    }
  }
  std::weak_ptr<OVNCacheManager> weak = weak_from_this();
  // The next cycle is armed whether or not this one wrote, and does not wait for the write to
  // complete. The interval is read afresh each time, so a new value from setFlushInterval applies
  // from the next arming. The chain ends when the weak pointer no longer locks.
  taskQueue_->after(std::chrono::seconds(flushInterval_.load()), [weak] {
    if (auto self = weak.lock()) self->flushCacheToDiskForEveryInterval();
  });
}

void OVNCacheManager::writeCacheFromContent(Data content, const std::string& path,
                                            std::function<void(bool)> completion) {
  // The disk work runs off the task queue, so look-ups and changes do not wait for it.
  Queue::global(platform::dispatch::QOS_CLASS_DEFAULT)
      ->async([content = std::move(content), path, completion = std::move(completion)] {
        // Mode 0644 has to agree with what verifyOne expects, or the next load would refuse the
        // file.
        const bool ok = platform::foundation::writeDataAtomically(content, path, nullptr, 0644);
        if (completion) completion(ok);
      });
}

void OVNCacheManager::loadCacheFromFile(const std::string& path) {
  std::weak_ptr<OVNCacheManager> weak = weak_from_this();
  taskQueue_->barrierAsync([weak, path] {
    if (auto self = weak.lock()) self->loadLocked(path);
  });
}

void OVNCacheManager::loadLocked(const std::string& path) {
  const Date start = Date::now();
  log().log("Load cache data from file '%{public}@'.", path);
  // A refused path leaves the current contents as they are.
  if (!verifyCachePath(path)) return;
  auto data = platform::foundation::readDataFromFile(path);
  std::optional<Value> root;
  if (data) {
    // The member is const and holds only the item classes, so a copy is widened with the
    // dictionary and its string keys, which make up the archive's outer layer.
    AllowedClasses allowed = itemClasses_;
    allowed.add(platform::foundation::NSDictionaryClass).add(platform::foundation::NSStringClass);
    Error error("", 0);
    root = platform::foundation::unarchivedObjectOfClasses(allowed, *data, &error);
    if (!root && !error.domain().empty()) {
      log().error("Failed to unarchive file '%{public}@, try to remove it'. Exception: %{public}@",
                  path, error.description());
      std::error_code ec;
      // remove also returns false for a file that does not exist, but without setting ec, so only
      // a real failure is logged.
      if (!std::filesystem::remove(path, ec) && ec)
        log().error("Failed to remove cache file '%{public}@'. Exception: %{public}@", path,
                    ec.message());
    }
  }
  // Entries gather in a separate map. One value that is not a cache item rejects the whole
  // archive, and cache_ is not left half filled.
  std::map<std::string, Item> loaded;
  // An unreadable file and a failed decode both leave root empty, and end here as incorrect data.
  bool correct = root && root->isDictionary();
  if (correct) {
    for (const auto& [key, value] : *root->asDictionary()) {
      auto item = value.asObject<OVNCacheItem>();
      if (!item) {
        correct = false;
        break;
      }
      loaded.emplace(key, std::move(item));
    }
  }
  if (!correct) {
    log().error("Loaded cache data isn't correct.");
    return;
  }
  cache_ = std::move(loaded);
  // Items may have expired while they lay on disk, so they are swept out before the total is
  // logged.
  cleanExpiredCacheDataLocked();
  log().log("Load cache data successfully. Total number of items: %lu. (%f s)",
            static_cast<unsigned long>(cache_.size()), since(start));
}

bool OVNCacheManager::verifyCachePath(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  log().log("Verifying cache directory '%{public}@'.", folder);
  // The folder is checked first, and the file is not looked at when the folder fails.
  if (!verifyOne(folder, true)) return false;
  log().log("Verifying cache path '%{public}@'.", path);
  return verifyOne(path, false);
}

void OVNCacheManager::createDirectoryIfNotExists(const std::string& path) {
  if (platform::foundation::files::itemExists(path)) return;
  log().log("Create a directory '%{public}@' since it's not found.", path);
  std::error_code ec;
  // Missing parent folders are created too. A failure is only logged, and the write that follows
  // then reports its own result.
  std::filesystem::create_directories(path, ec);
  if (ec) log().error("Failed to create directory '%{public}@'. Error: %@", path, ec.message());
}

void OVNCacheManager::report(void (OVNCacheManagerStatProtocol::*callback)()) {
  auto handler = statHandler();
  if (!handler) return;
  // The block holds the handler itself, so a callback already queued still runs after
  // setStatHandler replaces the handler or the cache goes away. The caller never waits for the
  // callback.
  statQueue_->async([handler, callback] { ((*handler).*callback)(); });
}

void OVNCacheManager::cacheHit() { report(&OVNCacheManagerStatProtocol::cacheHit); }
void OVNCacheManager::cacheMissed() { report(&OVNCacheManagerStatProtocol::cacheMissed); }
void OVNCacheManager::cacheMissedExpired() {
  report(&OVNCacheManagerStatProtocol::cacheMissedExpired);
}
void OVNCacheManager::cacheFlushed() { report(&OVNCacheManagerStatProtocol::cacheFlushedToDisk); }

std::shared_ptr<OVNCacheManagerStatProtocol> OVNCacheManager::statHandler() const {
  // The pointer is copied under the lock, and callers use the copy after the lock is released, so
  // no callback runs with the mutex held.
  std::lock_guard lock(handlerMutex_);
  return statHandler_;
}

void OVNCacheManager::setStatHandler(std::shared_ptr<OVNCacheManagerStatProtocol> handler) {
  std::lock_guard lock(handlerMutex_);
  statHandler_ = std::move(handler);
}

std::map<std::string, OVNCacheManager::Item> OVNCacheManager::cache() const {
  // Only the map is copied; its pointers still share the items with the cache.
  return taskQueue_->sync([&] { return cache_; });
}
