/*
 * Uploads result files in batches, at most one batch per sending interval, and turns each reply
 * into instructions for an outer delegate. The handler pairs results with ids, checks the interval
 * and passes the files that fit the size limit to the broker, one request each. On success the
 * broker adds the compressed size to a stored counter; on an error it asks for a wait, a purge, a
 * token refresh or deletion of the file. The handler forwards all this under the outer delegate's
 * own names. Its mutex guards the server, the last sending time and the broker, and is released
 * before any call to the delegate.
 */
#include "YotClient/DataFeed.h"

#include <cmath>
#include <set>

#include "YotClient/YotV2.h"
#include "foundation/OrvaneDiagnostics.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "platform/foundation/URL.h"

using platform::foundation::Data;
using platform::foundation::Date;

namespace {

// Texts composed from outside values go out verbatim, never as a format.
void diagnostics(const std::string& text) {
  OrvaneDiagnostics(yotDataFeedBrokerDiagnosticsTag, "%@", text);
}

// The read and the write of the upload counter, one reply at a time in this process, so replies
// arriving together lose no addition.
std::mutex& counterMutex() {
  // One mutex for the whole process, because brokers are copied for each request and a lock
  // belonging to one copy would not keep the others out.
  static std::mutex m;
  return m;
}

}  // namespace

// Both functions share the client and keep it alive. They are separate calls, so adding to the
// counter needs a lock around the pair.
DataFeedUploadCounter DataFeedUploadCounter::settings(
    std::shared_ptr<ZelGlobalSettingsProtocol> client) {
  return {[client] { return client->integerForKey(kScheduledQueryDataUploadedKey); },
          [client](std::int64_t value) {
            client->setInteger(value, kScheduledQueryDataUploadedKey, std::nullopt);
          }};
}

DataFeedBroker::DataFeedBroker(std::weak_ptr<DataFeedBrokerDelegate> delegate,
                               std::shared_ptr<OVNYotHttpHelper> httpHelper,
                               std::optional<DataFeedUploadCounter> counter)
    : delegate_(std::move(delegate)),
      httpHelper_(std::move(httpHelper)),
      counter_(counter
                   ? std::move(*counter)
                   : DataFeedUploadCounter::settings(
                         ZelGlobalSettingsClient::veriRidivSettingsClientWithDelegate(nullptr))) {}

// Without a device id or a valid URL, only a diagnostic line is written and the delegate hears
// nothing.
void DataFeedBroker::sendData(const Data& results, const std::string& fileId,
                              const std::string& server) {
  const std::string device = httpHelper_->deviceId().value_or("");
  if (device.empty()) {
    diagnostics("DataFeedBroker precondition failure: no deviceId");
    return;
  }
  diagnostics("sendData called with fileId: " + fileId + " to server " + server +
              " for deviceId: " + device);
  const std::string url = server + "/v2/data_feed/device/" + device + "/feed_id/scheduled_query";
  if (!platform::foundation::URL::URLWithString(url)) {
    diagnostics("DataFeedBroker precondition failure: " + url + " is not a valid URL");
    return;
  }
  // Filled in while the request is built and carried into the reply, because the counter counts
  // bytes after compression and only for uploads that succeeded.
  std::size_t compressedLength = 0;
  auto request =
      OVNYotHttpHelperV2::compressedUpload(*httpHelper_, url, results, &compressedLength);
  if (!request) {
    // No request could be made from this file, so it is reported with deleteFile true and no
    // reregistration.
    if (auto d = delegate_.lock()) d->sendDataDidFail(fileId, true, false);
    return;
  }
  request->timeoutInterval = defaultRequestTimeoutInterval_;
  // The reply may outlive this broker; the copy holds on to the helper and the counter until then.
  DataFeedBroker copy = *this;
  httpHelper_->sessionBroker()->dataWithRequest(
      *request, [copy, compressedLength, fileId](std::shared_ptr<OVNURLResponse> response,
                                                 std::optional<Data> data) {
        copy.handleReply(response, data, compressedLength, fileId);
      });
}

void DataFeedBroker::handleReply(const std::shared_ptr<OVNURLResponse>& response,
                                 const std::optional<Data>& data, std::size_t compressedLength,
                                 const std::string& fileId) const {
  if (auto http = OVNURLResponseV2::httpResponse(response)) {
    // Only the presence of the header is noted, with a fixed text; the cookie's value stays out of
    // the diagnostics.
    if (http->valueForHTTPHeaderField("Set-Cookie")) {
      diagnostics("Datafeed broker: set-cookie header found = <password>");
    }
  }
  bool needsReregistration = false;
  try {
    // Throws for a reply that counts as a failure, so the counter and the completion call below
    // are reached only after success. needsReregistration keeps its value through the throw.
    OVNYotHttpHelperV2::checkV2Reply(*httpHelper_, response, data, needsReregistration);
    diagnostics("Successful data upload");
    {
      // The lock must span both the read and the write. With 100 stored and replies of 30 and 50
      // arriving together, both could otherwise read 100 and leave 130 or 150 instead of 180. It
      // is released before the delegate is called.
      std::lock_guard lock(counterMutex());
      counter_.write(counter_.read() + static_cast<std::int64_t>(compressedLength));
    }
    if (auto d = delegate_.lock()) d->sendResultsDidComplete(fileId);
  } catch (const YotV2Error& e) {
    // Done for every such error, even if the delegate no longer exists.
    httpHelper_->resetSession();
    diagnostics("Broker encountered connection error " + e.errorDescription() +
                ". Status code: " + std::to_string(e.statusCode()));
    auto d = delegate_.lock();
    if (d) {
      // General instructions go out before the report on the single file. A tooManyRequests error,
      // for example, first sets the wait that the error carries, then purges if it says so, and
      // last reports the file with deleteFile false.
      switch (e.kind()) {
        case YotV2Error::Kind::tooManyRequests:
          d->setNeedsBackoff(e.retryAfter());
          if (e.purge()) d->purgeUploads();
          break;
        case YotV2Error::Kind::incorrectAuthHeader:
          d->setTokenNeedsRefresh();
          break;
        case YotV2Error::Kind::missingJWTFeatureCode:
          d->purgeUploads();
          d->setTokenNeedsRefresh();
          break;
        case YotV2Error::Kind::serviceUnavailable:
          // This error uses a fixed wait in seconds and not one taken from the error.
          d->setNeedsBackoff(60);
          break;
        default:
          break;
      }
      // Only these three kinds give the file up; after any other error the delegate is told not to
      // delete it.
      const bool deleteFile = e.kind() == YotV2Error::Kind::badRequest ||
                              e.kind() == YotV2Error::Kind::contentTooLarge ||
                              e.kind() == YotV2Error::Kind::internalServerError;
      d->sendDataDidFail(fileId, deleteFile, needsReregistration);
    }
  }
  OVNURLResponseV2::logProxyUsed(response);
}

// The broker is not built here but at first use, from the helper and counter stored now.
std::shared_ptr<DataFeedHandler> DataFeedHandler::initWithDelegate(
    std::weak_ptr<DataFeedHandlerDelegate> delegate, std::shared_ptr<OVNYotClock> clock,
    std::shared_ptr<OVNYotHttpHelper> helper, std::optional<DataFeedUploadCounter> counter) {
  std::shared_ptr<DataFeedHandler> handler(new DataFeedHandler());
  handler->delegate_ = std::move(delegate);
  handler->clock_ = std::move(clock);
  handler->helper_ = std::move(helper);
  handler->counter_ = std::move(counter);
  return handler;
}

// With a ready-made broker in place, broker() returns it and builds none of its own.
std::shared_ptr<DataFeedHandler> DataFeedHandler::initWithDelegate(
    std::weak_ptr<DataFeedHandlerDelegate> delegate, double maxSendingInterval,
    std::shared_ptr<DataFeedBrokerProtocol> broker, std::shared_ptr<OVNYotClock> clock) {
  auto handler = initWithDelegate(std::move(delegate), std::move(clock));
  handler->maxSendingInterval_ = maxSendingInterval;
  handler->broker_ = std::move(broker);
  return handler;
}

void DataFeedHandler::setPreferredServerWithUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  server_ = url;
}

std::string DataFeedHandler::server() const {
  std::lock_guard lock(mutex_);
  return server_;
}

std::optional<Date> DataFeedHandler::lastSendingTime() const {
  std::lock_guard lock(mutex_);
  return lastSendingTime_;
}

// Created under the lock, so callers arriving together get the same broker. It receives only a
// weak pointer to this handler, which therefore must already be owned by a shared_ptr.
std::shared_ptr<DataFeedBrokerProtocol> DataFeedHandler::broker() {
  std::lock_guard lock(mutex_);
  if (!broker_) {
    broker_ = std::make_shared<DataFeedBroker>(
        weak_from_this(), helper_ ? helper_ : OVNYotHttpHelper::sharedHelper(), counter_);
  }
  return broker_;
}

// Takes files from the front and stops at the first that does not fit, which keeps their order.
// With a limit of 10 and sizes 4, 5, 3 and 1 it takes two, although the last would still fit. A
// total equal to the limit is allowed, and a first file above it gives 0.
std::size_t DataFeedHandler::filesToSendToRespectDataLimit(const std::vector<Data>& data,
                                                           std::int64_t limit) {
  std::int64_t total = 0;
  std::size_t taken = 0;
  for (const Data& d : data) {
    if (total + static_cast<std::int64_t>(d.size()) > limit) break;
    total += static_cast<std::int64_t>(d.size());
    ++taken;
  }
  return taken;
}

void DataFeedHandler::sendData(const std::vector<Data>& resultsIn,
                               const std::vector<std::string>& fileIdsIn) {
  auto delegate = delegate_.lock();
  // Results and ids pair up to the shorter list: an id without data can never be sent, so it
  // fails for good; data without an id cannot be reported, so it is dropped.
  const std::size_t paired = std::min(resultsIn.size(), fileIdsIn.size());
  for (std::size_t k = paired; k < fileIdsIn.size(); ++k) {
    if (delegate) delegate->sendDataDidFailWithFileId(fileIdsIn[k], true, false);
  }
  if (resultsIn.size() > paired) {
    diagnostics("DataFeedHandler: " + std::to_string(resultsIn.size() - paired) +
                " results without a file id dropped");
  }
  const std::vector<Data> results(resultsIn.begin(),
                                  resultsIn.begin() + static_cast<std::ptrdiff_t>(paired));
  const std::vector<std::string> fileIds(fileIdsIn.begin(),
                                         fileIdsIn.begin() + static_cast<std::ptrdiff_t>(paired));

  const Date now = clock_->now();
  Date postponedUntil;
  std::string server;
  bool postpone = false;
  {
    std::lock_guard lock(mutex_);
    // The first call has no earlier time and counts as a full interval, so it sends. The absolute
    // value lets a clock that was set back far enough send too: with an interval of 60 and a last
    // time of 1000, 1030 is postponed and 900 is not.
    const double elapsed =
        lastSendingTime_ ? std::abs(*lastSendingTime_ - now) : maxSendingInterval_;
    postpone = elapsed < maxSendingInterval_;
    // Set under the same lock as the check, so two calls at the same moment cannot both pass.
    if (!postpone) lastSendingTime_ = now;
    // The time always has a value here. A postponed call gets the old time plus the interval; a
    // sending call gets the new one, for the files that do not fit.
    postponedUntil = *lastSendingTime_ + maxSendingInterval_;
    // Read once, so the whole batch goes to one server even if the setting changes meanwhile.
    server = server_;
  }
  if (postpone) {
    for (const std::string& id : fileIds) {
      if (delegate) delegate->sendDataWillBePostponedWithFileId(id, postponedUntil);
    }
    return;
  }
  const std::size_t taken = filesToSendToRespectDataLimit(results, kMaxSendingDataLimit);
  std::set<std::string> sent;
  if (taken > 0) {
    auto sender = broker();
    for (std::size_t k = 0; k < taken; ++k) {
      sender->sendData(results[k], fileIds[k], server);
      sent.insert(fileIds[k]);
    }
  }
  std::set<std::string> reported;
  for (std::size_t k = taken; k < fileIds.size(); ++k) {
    // An id can occur more than once. With ids A, B, A, C, C and two taken, the second A is
    // skipped because A was sent, and C is reported a single time.
    if (sent.count(fileIds[k]) || !reported.insert(fileIds[k]).second) continue;
    if (delegate) delegate->sendDataWillBePostponedWithFileId(fileIds[k], postponedUntil);
  }
}

// From here on the broker's news is passed to the outer delegate unchanged and without taking the
// lock; if that delegate is gone, it is dropped.
void DataFeedHandler::sendResultsDidComplete(const std::string& fileId) {
  if (auto d = delegate_.lock()) d->sendDataDidCompleteWithFileId(fileId);
}
void DataFeedHandler::sendDataDidFail(const std::string& fileId, bool deleteFile,
                                      bool needsReregistration) {
  if (auto d = delegate_.lock())
    d->sendDataDidFailWithFileId(fileId, deleteFile, needsReregistration);
}
void DataFeedHandler::purgeUploads() {
  if (auto d = delegate_.lock()) d->purgeUploads();
}
void DataFeedHandler::setTokenNeedsRefresh() {
  if (auto d = delegate_.lock()) d->requestTokenRefresh();
}
void DataFeedHandler::setNeedsBackoff(double seconds) {
  if (auto d = delegate_.lock()) d->setNeedsBackoffFor(seconds);
}
