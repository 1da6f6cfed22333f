#pragma once

// Every wait, retry pause and time-out of ipc/, in one place. The defaults are the product's.
// Tests shorten them with ipc::setTiming(); a program that a test starts reads them from the
// environment variable ORV_IPC_TIMING, which its own children inherit:
//
//   ORV_IPC_TIMING="settingsMaxAttempts=40,settingsWaitingDelay=250,settingsReplyTimeout=2000"
//
// A comma-separated list of <field>=<integer>, durations in milliseconds, each field at most
// once; fields left out keep the product's value. The text is read strictly: an unknown field, a
// value that is not a whole number (or is negative where the field takes no negative value) or a
// field given twice refuses the whole text, with a line on standard error, and the product's
// timing applies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

struct Timing {
  using ms = std::chrono::milliseconds;

  // ZelGlobalSettingsClient's retry engine: attempts of an operation, the pause between two, how
  // long an attempt waits for its answer, and how long a client waits for its first connection
  // when it is made (and in checkServiceTypeIsConnected). A negative connect time-out does not
  // wait; 0 waits for ever.
  std::uint64_t settingsMaxAttempts = 10;
  ms settingsWaitingDelay{5000};
  ms settingsReplyTimeout{500};
  ms settingsConnectTimeout{500};

  // OVNXPCClientConnection: the pause before it asks the broker again after an error.
  ms clientRetryDelay{10000};
  // OVNXPCServiceHelper: the pause before a failed post of a service's endpoints is tried again.
  ms serviceRetryDelay{30000};

  // OrvaneDistantObject: the pause between two tries of a message, and the request and reply
  // time-outs of the connections it makes (a negative reply time-out leaves the connection's own,
  // none). The object's constructors that take retryAfterException set the two time-outs of the
  // process as the product does (300 s, or the reply time-out given).
  ms distantRetryDelay{500};
  ms distantRequestTimeout{10000};
  ms distantReplyTimeout{10000};

  // OVNDistributedNotificationMap: the most a caller waits for the first map update (before a
  // send), for the first connection to the updater (before a registration) and for a subscriber
  // service's first connection (before a send to it). Time-outs only.
  ms mapFirstUpdate{1000};
  ms mapFirstConnection{500};
  ms mapSubscriberConnection{1000};

  friend bool operator==(const Timing&, const Timing&) = default;
};

inline constexpr const char* kTimingVariable = "ORV_IPC_TIMING";

// The timing in force: the one set last, else ORV_IPC_TIMING's (read once), else the defaults.
// Read afresh by every wait, so a change applies to objects made before it too.
Timing timing();
// For tests (and the distant object's process-wide time-outs).
void setTiming(const Timing& timing);

// The text form of ORV_IPC_TIMING: every field that differs from the product's value ("" when
// none does). What a test puts in a child's environment.
std::string timingText(const Timing& timing);
// Reads the text form; nullopt with the reason in *why when it is refused.
std::optional<Timing> parseTiming(std::string_view text, std::string* why = nullptr);

// Seconds as the older interfaces take them.
inline double inSeconds(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace ipc
