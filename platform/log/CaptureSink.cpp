/*
 * Collects log records in memory under one mutex and lets tests query or wait for them. Logging
 * threads enter through write, which wakes waiters after each append; the queries return copies,
 * so results stay valid while logging goes on.
 */
#include "platform/log/CaptureSink.h"

#include <algorithm>

namespace platform::log {

// The old verbosity is read in the initialiser list, before the body overwrites it.
CaptureSink::CaptureSink(Level verbosityWhileCapturing)
    : previousVerbosity_(verbosity()), scope_(*this) {
  setVerbosity(verbosityWhileCapturing);
}

CaptureSink::~CaptureSink() { setVerbosity(previousVerbosity_); }

void CaptureSink::write(const Record& record) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  changed_.notify_all();
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(std::optional<std::string_view> category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (!category || r.category == *category) out.push_back(r.message);
  return out;
}

// Matches the whole message, not a part of it.
bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message == message; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// The predicate runs with mutex_ held, so it must not call this object's methods: the mutex is not
// recursive and the thread would deadlock.
bool CaptureSink::waitFor(const std::function<bool(const std::vector<Record>&)>& predicate,
                          std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safetyNet, [&] { return predicate(records_); });
}

bool CaptureSink::waitForMessage(std::string_view message, std::chrono::milliseconds safetyNet) {
  return waitFor(
      [&](const std::vector<Record>& records) {
        return std::any_of(records.begin(), records.end(),
                           [&](const Record& r) { return r.message == message; });
      },
      safetyNet);
}

}  // namespace platform::log
