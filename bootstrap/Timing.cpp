/*
 * Keeps the process's one timing value behind a mutex. The first read fills it from the
 * environment unless a value was set before, and callers get copies, so a later set does not
 * change a timing already handed out.
 */
#include "bootstrap/Timing.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct TimingState {
  std::mutex mutex;
  std::optional<BootstrapTiming> timing;
};

// Allocated once and never freed, so the mutex stays valid during process exit.
TimingState& state() {
  static TimingState* s = new TimingState();  // read by threads that may outlive statics
  return *s;
}

// Non-negative whole milliseconds, or nothing.
std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text) {
  // Nine digits at most: 999999999 fits in long long, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return std::chrono::milliseconds(value);
}

BootstrapTiming fromEnvironment() {
  BootstrapTiming timing;
  const char* raw = std::getenv(kBootstrapTimingVariable);
  std::string_view text = raw ? raw : "";
  // Bad or unknown items are skipped one by one: "listenerWait=50,policyPause=x" sets 50 ms and
  // leaves policyPause at 3000.
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item needs its own case: npos + 1 wraps to 0 and would yield the same text forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    auto value = parseMilliseconds(item.substr(equals + 1));
    if (!value) continue;
    if (item.substr(0, equals) == "listenerWait") timing.listenerWait = *value;
    if (item.substr(0, equals) == "policyPause") timing.policyPause = *value;
    if (item.substr(0, equals) == "requestTimeout") timing.requestTimeout = *value;
  }
  return timing;
}

}  // namespace

BootstrapTiming bootstrapTiming() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.timing) s.timing = fromEnvironment();
  return *s.timing;
}

void setBootstrapTiming(const BootstrapTiming& timing) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.timing = timing;
}
