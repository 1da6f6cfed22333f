#pragma once

// The record a URL broker hands back with every reply: one entry per route tried for the
// request, in the order tried. Ten parallel arrays, element i of each belonging to attempt i;
// where an attempt has nothing to put, the element is the null object, never a missing one.
// The record holds no body. Safe to use from several threads (each call under one lock).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class OVNURLResponse {
 public:
  using Array = platform::foundation::Value::Array;
  using Dictionary = platform::foundation::Value::Dictionary;

  // What the record reads of an attempt's URL response: the response itself (kept as it is), its
  // HTTP status (0 for a response that is not HTTP) and its header fields (none for the same).
  struct Response {
    platform::foundation::ObjectPtr object;
    std::int64_t statusCode = 0;
    std::optional<Dictionary> headerFields;
  };

  OVNURLResponse() = default;

  // Appends one attempt: `details` from the route container's proxyDetailsForSession, the
  // response (null: none), the data (accepted, not kept), the downloaded file's path and the
  // error.
  void addResultWithProxy(const Dictionary& details, const std::optional<Response>& response,
                          const std::optional<platform::foundation::Data>& data,
                          const std::optional<std::string>& downloadedFileLocation,
                          const std::optional<platform::foundation::Error>& error);
  void addResultWithProxy(const Dictionary& details, const std::optional<Response>& response,
                          const std::optional<platform::foundation::Data>& data,
                          const std::optional<platform::foundation::Error>& error) {
    addResultWithProxy(details, response, data, std::nullopt, error);
  }

  // The ten arrays (copies).
  Array proxyUsageDescription() const;
  Array proxyConfigType() const;
  Array customProxyDetails() const;
  Array statusCode() const;
  Array statusDescription() const;
  Array error() const;
  Array httpStatusSuccess() const;
  Array responses() const;
  Array downloadedFileLocation() const;
  Array headers() const;

  // One dictionary per attempt; "httpHeaders" only in the consumer edition.
  Array resultOfSessions() const;
  // The last dictionary of resultOfSessions; nil when the record is empty.
  std::optional<Dictionary> finalResponse() const;
  std::string description() const;
  // Per attempt only "brokerConfigType", "proxyUsageDescription", "statusDescription",
  // "statusCode" and "error", on one line.
  std::string compactDescription() const;

 private:
  Array resultOfSessionsLocked() const;

  mutable std::mutex lock_;
  Array proxyUsageDescription_;
  Array proxyConfigType_;
  Array customProxyDetails_;
  Array statusCode_;
  Array statusDescription_;
  Array error_;
  Array httpStatusSuccess_;
  Array responses_;
  Array downloadedFileLocation_;
  Array headers_;
};
