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
#include "platform/net/URLRequest.h"

// An attempt's HTTP URL response as the record keeps it: an element of "responses".
class OVNHTTPURLResponse : public platform::foundation::Object {
 public:
  explicit OVNHTTPURLResponse(platform::net::HTTPURLResponse response)
      : response_(std::move(response)) {}
  const platform::net::HTTPURLResponse& response() const { return response_; }
  std::int64_t statusCode() const { return response_.statusCode; }
  // The header fields as a dictionary (names in canonical case).
  platform::foundation::Value::Dictionary allHeaderFields() const;

  std::string className() const override { return "NSHTTPURLResponse"; }
  // URL, status code and header fields, as the record's log lines show them.
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  std::string description() const override;

 private:
  platform::net::HTTPURLResponse response_;
};

class OVNURLResponse {
 public:
  using Array = platform::foundation::Value::Array;
  using Dictionary = platform::foundation::Value::Dictionary;

  OVNURLResponse() = default;

  // Appends one attempt: `details` from the route container's proxyDetailsForSession, the
  // response (null: none), the data (accepted, not kept), the downloaded file's path and the
  // error.
  void addResultWithProxy(const Dictionary& details,
                          const std::optional<platform::net::HTTPURLResponse>& response,
                          const std::optional<platform::foundation::Data>& data,
                          const std::optional<std::string>& downloadedFileLocation,
                          const std::optional<platform::foundation::Error>& error);
  void addResultWithProxy(const Dictionary& details,
                          const std::optional<platform::net::HTTPURLResponse>& response,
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
