/*
 * Holds the process's one set of waits and time-outs and converts it to and from text. The first
 * timing() call fills the shared state from the environment, or from the defaults when the
 * variable is unset or refused; setTiming replaces it whole at any time. Both work under one mutex
 * and hand over copies, so a caller sees a later change only by asking again.
 */
#include "ipc/Timing.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace ipc {

namespace {

struct Field {
  const char* name;
  std::chrono::milliseconds Timing::*duration;  // null for the count below
  bool negativeAllowed;
};

constexpr const char* kAttemptsField = "settingsMaxAttempts";

// Both directions of the text form walk this table: a duration without a line here would be
// refused by parseTiming as an unknown field and left out by timingText.
constexpr std::array kFields = {
    Field{"settingsWaitingDelay", &Timing::settingsWaitingDelay, false},
    Field{"settingsReplyTimeout", &Timing::settingsReplyTimeout, false},
    Field{"settingsConnectTimeout", &Timing::settingsConnectTimeout, true},
    Field{"clientRetryDelay", &Timing::clientRetryDelay, false},
    Field{"serviceRetryDelay", &Timing::serviceRetryDelay, false},
    Field{"distantRetryDelay", &Timing::distantRetryDelay, false},
    Field{"distantRequestTimeout", &Timing::distantRequestTimeout, false},
    Field{"distantReplyTimeout", &Timing::distantReplyTimeout, true},
    Field{"mapFirstUpdate", &Timing::mapFirstUpdate, false},
    Field{"mapFirstConnection", &Timing::mapFirstConnection, false},
    Field{"mapSubscriberConnection", &Timing::mapSubscriberConnection, false},
};

// A whole decimal number of at most 12 digits, with a leading '-' only when allowed.
std::optional<long long> parseNumber(std::string_view text, bool negativeAllowed) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    if (!negativeAllowed) return std::nullopt;
    negative = true;
    text.remove_prefix(1);
  }
  // At most twelve digits, so 999999999999 is the largest value and the sum below cannot overflow
  // long long. A lone '-' is empty by now and refused.
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

struct State {
  std::mutex mutex;
  std::optional<Timing> timing;
};

State& state() {
  static State& s = *new State();  // read by threads that may outlive static objects
  return s;
}

Timing fromEnvironment() {
  const char* raw = std::getenv(kTimingVariable);
  if (raw == nullptr) return Timing{};
  std::string why;
  if (auto timing = parseTiming(raw, &why)) return *timing;
  std::fprintf(stderr, "%s refused (%s): the product's timing applies\n", kTimingVariable,
               why.c_str());
  return Timing{};
}

}  // namespace

Timing timing() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Read under the lock, so the environment is parsed once even when several threads ask first;
  // after an earlier setTiming it is not read at all.
  if (!s.timing) s.timing = fromEnvironment();
  return *s.timing;
}

void setTiming(const Timing& timing) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.timing = timing;
}

std::string timingText(const Timing& timing) {
  const Timing defaults;
  std::string text;
  auto add = [&](const char* name, long long value) {
    if (!text.empty()) text += ',';
    text += name;
    text += '=';
    text += std::to_string(value);
  };
  // Only differences are written, the count first: 40 attempts and a 250 ms waiting delay give
  // settingsMaxAttempts=40,settingsWaitingDelay=250.
  if (timing.settingsMaxAttempts != defaults.settingsMaxAttempts)
    add(kAttemptsField, static_cast<long long>(timing.settingsMaxAttempts));
  for (const auto& field : kFields) {
    if (timing.*field.duration != defaults.*field.duration)
      add(field.name, (timing.*field.duration).count());
  }
  return text;
}

std::optional<Timing> parseTiming(std::string_view text, std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<Timing> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  Timing timing;
  // One slot per table field plus a last one for the attempts count, which is not in the table.
  std::array<bool, kFields.size() + 1> seen{};
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Without this check a closing comma would end the loop and be accepted; an empty item
    // elsewhere, as from a leading or double comma, fails for want of an equals sign.
    if (comma != std::string_view::npos && text.empty()) return refuse("it ends with a comma");
    const auto equals = item.find('=');
    if (equals == std::string_view::npos)
      return refuse("\"" + std::string(item) + "\" is not <field>=<value>");
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    std::size_t index = 0;
    while (index < kFields.size() && name != kFields[index].name) ++index;
    const bool attempts = name == kAttemptsField;
    if (!attempts && index == kFields.size())
      return refuse("unknown field \"" + std::string(name) + "\"");
    const std::size_t slot = attempts ? kFields.size() : index;
    if (seen[slot]) return refuse("\"" + std::string(name) + "\" is given twice");
    seen[slot] = true;
    // attempts is tested first because index is then one past the table's end and must not be
    // used.
    const auto number = parseNumber(value, !attempts && kFields[index].negativeAllowed);
    if (!number)
      return refuse("\"" + std::string(name) + "\" takes a whole number" +
                    (attempts || !kFields[index].negativeAllowed ? " of 0 or more" : "") +
                    (attempts ? "" : " of milliseconds") + ", not \"" + std::string(value) + "\"");
    if (attempts) {
      timing.settingsMaxAttempts = static_cast<std::uint64_t>(*number);
    } else {
      timing.*kFields[index].duration = std::chrono::milliseconds(*number);
    }
  }
  return timing;
}

}  // namespace ipc
