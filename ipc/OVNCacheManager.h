#pragma once

// A named in-memory cache of items by key, with expiry, a size limit that evicts the smallest
// items first, optional statistics callbacks and optional persistence: a cache with a file
// writes itself as a keyed archive every flush interval when it changed, reloads that archive
// when it is made (only when the file and its folder belong to the process's user with the
// expected modes) and writes a last time when it goes.
//
// The contents are touched only on taskQueue: look-ups as plain synchronous blocks (they may
// overlap), changes and the load as barrier blocks. Statistics callbacks run one at a time on
// statQueue. Make caches through initWithName, which hands back a shared object: the write
// cycles hold it weakly and stop once it is gone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"

// What a cache item answers besides its coding. An item class derives from this and from
// platform::foundation::Coded<ItemClass>, so that the cache can archive it.
class OVNCacheItem {
 public:
  virtual ~OVNCacheItem() = default;
  // YES once the item must no longer be served.
  virtual bool expired() const = 0;
  // The order of eviction: negative when this item goes before other, 0 when equal.
  virtual int compare(const OVNCacheItem& other) const = 0;
};

// Every operation is optional.
class OVNCacheManagerStatProtocol {
 public:
  virtual ~OVNCacheManagerStatProtocol() = default;
  virtual void cacheHit() {}
  virtual void cacheMissed() {}
  virtual void cacheMissedExpired() {}
  virtual void cacheFlushedToDisk() {}
};

class OVNCacheManager : public std::enable_shared_from_this<OVNCacheManager> {
  struct Key {};

 public:
  using Item = std::shared_ptr<OVNCacheItem>;
  using Queue = platform::dispatch::Queue;

  // A persistent cache. itemClasses are the classes the load may decode besides the dictionary
  // and string classes; nothing else is decoded.
  static std::shared_ptr<OVNCacheManager> initWithName(
      const std::string& name, const std::string& cacheFile, std::uint64_t syncInterval,
      std::uint64_t maxItems, platform::foundation::AllowedClasses itemClasses);
  // A memory-only cache.
  static std::shared_ptr<OVNCacheManager> initWithName(const std::string& name,
                                                       std::uint64_t maxItems);

  OVNCacheManager(Key, const std::string& name, std::optional<std::string> cacheFile,
                  std::uint64_t syncInterval, std::uint64_t maxItems,
                  platform::foundation::AllowedClasses itemClasses);
  ~OVNCacheManager();
  OVNCacheManager(const OVNCacheManager&) = delete;
  OVNCacheManager& operator=(const OVNCacheManager&) = delete;

  // The item, or nullptr when there is none or it expired (then it is removed).
  Item cacheDataForKey(const std::string& key);
  // Stores the item (nullptr removes the key) without waiting; a nil key does nothing.
  void updateCacheData(Item item, const std::optional<std::string>& key);
  void removeCacheDataForKey(const std::string& key);

  // One write cycle, then the next one flushInterval seconds later.
  void flushCacheToDiskForEveryInterval();
  // Replaces the contents with the archive at path, when path passes verifyCachePath.
  void loadCacheFromFile(const std::string& path);
  // The folder of path must be 0755 and the file 0644, both owned by the process's real user.
  // An unreadable folder or file (other than a missing one) is removed, without following links.
  bool verifyCachePath(const std::string& path);
  // Evicts the smallest items beyond n.
  void trimCacheToMax(std::uint64_t n);
  void cleanExpiredCacheData();
  // Makes room before an insertion.
  void cleanCacheRecord();
  void createDirectoryIfNotExists(const std::string& path);

  void cacheHit();
  void cacheMissed();
  void cacheMissedExpired();
  void cacheFlushed();

  // Writes data to path atomically on the default global queue and calls completion there.
  static void writeCacheFromContent(platform::foundation::Data content, const std::string& path,
                                    std::function<void(bool)> completion);

  std::shared_ptr<OVNCacheManagerStatProtocol> statHandler() const;
  void setStatHandler(std::shared_ptr<OVNCacheManagerStatProtocol> handler);
  const std::optional<std::string>& cacheFile() const { return cacheFile_; }
  const std::shared_ptr<Queue>& taskQueue() const { return taskQueue_; }
  const std::shared_ptr<Queue>& statQueue() const { return statQueue_; }
  // A copy of the contents.
  std::map<std::string, Item> cache() const;
  bool needToSync() const { return needToSync_; }
  void setNeedToSync(bool v) { needToSync_ = v; }
  bool needToWrite() const { return needToWrite_; }
  void setNeedToWrite(bool v) { needToWrite_ = v; }
  std::uint64_t maxCacheItems() const { return maxCacheItems_; }
  void setMaxCacheItems(std::uint64_t v) { maxCacheItems_ = v; }
  std::uint64_t flushInterval() const { return flushInterval_; }
  void setFlushInterval(std::uint64_t v) { flushInterval_ = v; }

 private:
  // On taskQueue, inside a barrier block.
  void cleanCacheRecordLocked();
  void cleanExpiredCacheDataLocked();
  void trimCacheToMaxLocked(std::uint64_t n);
  void loadLocked(const std::string& path);
  std::optional<platform::foundation::Data> archiveLocked(std::size_t* count) const;
  void report(void (OVNCacheManagerStatProtocol::*callback)());

  std::atomic<bool> needToSync_{false};
  std::atomic<bool> needToWrite_{false};
  mutable std::mutex handlerMutex_;
  std::shared_ptr<OVNCacheManagerStatProtocol> statHandler_;
  const std::optional<std::string> cacheFile_;
  std::shared_ptr<Queue> taskQueue_;
  std::shared_ptr<Queue> statQueue_;
  std::map<std::string, Item> cache_;
  std::atomic<std::uint64_t> maxCacheItems_{0};
  std::atomic<std::uint64_t> flushInterval_{0};
  const platform::foundation::AllowedClasses itemClasses_;
};
