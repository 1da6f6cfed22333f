#pragma once

// The bootstrap daemon's waits, in one place. The defaults are the product's; tests shorten them
// with setBootstrapTiming(), and a daemon that a test or the demo starts reads them from the
// environment variable ORV_BOOTSTRAP_TIMING
// ("listenerWait=<ms>,policyPause=<ms>,requestTimeout=<ms>", any part may be left out), which its
// children inherit.

#include <chrono>

struct BootstrapTiming {
  // How long the run waits for the installer application's listener before it goes on alone.
  std::chrono::milliseconds listenerWait{3000};
  // The update-policy poll's pause after an exchange that brought no policy.
  std::chrono::milliseconds policyPause{3000};
  // The time-out of the daemon's requests through the native client (the update service's).
  std::chrono::milliseconds requestTimeout{60000};
};

inline constexpr const char* kBootstrapTimingVariable = "ORV_BOOTSTRAP_TIMING";

// The timing in force: the one set last, else the environment's, else the defaults.
BootstrapTiming bootstrapTiming();
void setBootstrapTiming(const BootstrapTiming& timing);
