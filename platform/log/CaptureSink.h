#pragma once

// For tests: while a CaptureSink exists it receives every message of the process (from every
// thread) instead of the journal or standard error, and it raises the verbosity (debug by
// default) so that tests can assert info and debug lines too. The previous verbosity comes back
// when it goes.
//
//   platform::log::CaptureSink capture;
//   ... code under test ...
//   EXPECT_TRUE(capture.contains("Start service 'com.orvane.x'"));

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Log.h"
#include "platform/log/Sink.h"

namespace platform::log {

class CaptureSink : public Sink {
 public:
  explicit CaptureSink(Level verbosity = Level::Debug);
  ~CaptureSink() override;

  void write(const Record& record) override;

  std::vector<Record> records() const;
  // Messages in arrival order; only those of `category` when one is given.
  std::vector<std::string> messages(std::optional<std::string_view> category = std::nullopt) const;
  bool contains(std::string_view message) const;
  void clear();

  // Waits until the records satisfy `predicate` (checked at once and after every new message).
  // The time-out is a safety net for a test that would otherwise hang; false when it struck.
  bool waitFor(const std::function<bool(const std::vector<Record>&)>& predicate,
               std::chrono::milliseconds safetyNet = std::chrono::seconds(30));
  bool waitForMessage(std::string_view message,
                      std::chrono::milliseconds safetyNet = std::chrono::seconds(30));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  Level previousVerbosity_;
  SinkScope scope_;
};

}  // namespace platform::log
