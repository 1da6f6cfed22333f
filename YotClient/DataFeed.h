#pragma once

// The data feed: results of scheduled queries, each an opaque block with the caller's file id,
// sent over the version 2 interface. The handler paces the cycles (one per interval, at most
// 10 MiB before compression) and the broker sends one result and reports its outcome.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "YotClient/OVNYotClock.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "ipc/ZelGlobalSettingsProtocol.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Date.h"

class DataFeedHandlerDelegate {
 public:
  virtual ~DataFeedHandlerDelegate() = default;
  virtual void sendDataDidCompleteWithFileId(const std::string& fileId) = 0;
  virtual void sendDataDidFailWithFileId(const std::string& fileId, bool deleteFile,
                                         bool needsReregistration) = 0;
  virtual void sendDataWillBePostponedWithFileId(const std::string& fileId,
                                                 platform::foundation::Date postponedUntil) = 0;
  virtual void purgeUploads() = 0;
  virtual void requestTokenRefresh() = 0;
  virtual void setNeedsBackoffFor(double seconds) = 0;
};

class DataFeedBrokerDelegate {
 public:
  virtual ~DataFeedBrokerDelegate() = default;
  virtual void sendResultsDidComplete(const std::string& fileId) = 0;
  virtual void sendDataDidFail(const std::string& fileId, bool deleteFile,
                               bool needsReregistration) = 0;
  virtual void purgeUploads() = 0;
  virtual void setTokenNeedsRefresh() = 0;
  virtual void setNeedsBackoff(double seconds) = 0;
};

class DataFeedBrokerProtocol {
 public:
  virtual ~DataFeedBrokerProtocol() = default;
  virtual std::shared_ptr<DataFeedBrokerDelegate> delegate() const = 0;
  virtual void sendData(const platform::foundation::Data& results, const std::string& fileId,
                        const std::string& server) = 0;
};

// The live-query setting holding the compressed bytes the service accepted so far.
inline constexpr const char* kScheduledQueryDataUploadedKey = "ScheduledQueryDataUploaded";

// Where the broker keeps the running total of "ScheduledQueryDataUploaded": the live-query
// settings of the configuration daemon, or what a test hands in.
struct DataFeedUploadCounter {
  std::function<std::int64_t()> read;
  std::function<void(std::int64_t)> write;
  // On the live-query settings client (written with no sender).
  static DataFeedUploadCounter settings(std::shared_ptr<ZelGlobalSettingsProtocol> client);
};

// Sends one result per call; copied into each request's reply, so a later change of the broker
// does not reach a request already sent.
class DataFeedBroker : public DataFeedBrokerProtocol {
 public:
  // The live-query settings client of the configuration daemon is made here unless a counter is
  // given.
  DataFeedBroker(std::weak_ptr<DataFeedBrokerDelegate> delegate,
                 std::shared_ptr<OVNYotHttpHelper> httpHelper = OVNYotHttpHelper::sharedHelper(),
                 std::optional<DataFeedUploadCounter> counter = std::nullopt);

  std::shared_ptr<DataFeedBrokerDelegate> delegate() const override { return delegate_.lock(); }
  void sendData(const platform::foundation::Data& results, const std::string& fileId,
                const std::string& server) override;

  const std::shared_ptr<OVNYotHttpHelper>& httpHelper() const { return httpHelper_; }

 private:
  void handleReply(const std::shared_ptr<OVNURLResponse>& response,
                   const std::optional<platform::foundation::Data>& data,
                   std::size_t compressedLength, const std::string& fileId) const;

  std::weak_ptr<DataFeedBrokerDelegate> delegate_;
  std::shared_ptr<OVNYotHttpHelper> httpHelper_;
  DataFeedUploadCounter counter_;
  double defaultRequestTimeoutInterval_ = 60;
};

class DataFeedHandler : public DataFeedBrokerDelegate,
                        public std::enable_shared_from_this<DataFeedHandler> {
 public:
  // The broker is made at first use (a DataFeedBroker on the shared helper) unless given; the
  // clock is the system's unless given.
  // `helper` and `counter` go to the broker made at first use (the shared helper and the
  // live-query settings when not given).
  static std::shared_ptr<DataFeedHandler> initWithDelegate(
      std::weak_ptr<DataFeedHandlerDelegate> delegate,
      std::shared_ptr<OVNYotClock> clock = OVNYotClock::system(),
      std::shared_ptr<OVNYotHttpHelper> helper = nullptr,
      std::optional<DataFeedUploadCounter> counter = std::nullopt);
  static std::shared_ptr<DataFeedHandler> initWithDelegate(
      std::weak_ptr<DataFeedHandlerDelegate> delegate, double maxSendingInterval,
      std::shared_ptr<DataFeedBrokerProtocol> broker,
      std::shared_ptr<OVNYotClock> clock = OVNYotClock::system());

  void setPreferredServerWithUrl(const std::string& url);
  // One send cycle. Results and ids are paired by position.
  void sendData(const std::vector<platform::foundation::Data>& results,
                const std::vector<std::string>& fileIds);

  std::optional<platform::foundation::Date> lastSendingTime() const;
  std::string server() const;
  std::shared_ptr<DataFeedBrokerProtocol> broker();

  // The most bytes, before compression, handed over in one cycle.
  static constexpr std::int64_t kMaxSendingDataLimit = 10 * 1024 * 1024;
  // The taken prefix: results are taken from the first while the running total stays within
  // the limit; the first that would pass it ends the walk.
  static std::size_t filesToSendToRespectDataLimit(
      const std::vector<platform::foundation::Data>& data, std::int64_t limit);

  // DataFeedBrokerDelegate: each forwarded to the delegate.
  void sendResultsDidComplete(const std::string& fileId) override;
  void sendDataDidFail(const std::string& fileId, bool deleteFile,
                       bool needsReregistration) override;
  void purgeUploads() override;
  void setTokenNeedsRefresh() override;
  void setNeedsBackoff(double seconds) override;

 private:
  DataFeedHandler() = default;

  std::weak_ptr<DataFeedHandlerDelegate> delegate_;
  std::shared_ptr<OVNYotClock> clock_;
  std::shared_ptr<OVNYotHttpHelper> helper_;
  std::optional<DataFeedUploadCounter> counter_;
  mutable std::mutex mutex_;  // guards the fields below; never held across a call out
  std::shared_ptr<DataFeedBrokerProtocol> broker_;
  std::optional<platform::foundation::Date> lastSendingTime_;
  std::string server_;
  double maxSendingInterval_ = 60;
};
