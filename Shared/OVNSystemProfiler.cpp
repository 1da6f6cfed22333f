/*
 * Gathers machine, OS and disk facts into a fresh dictionary on each call, through one shared
 * profiler object.
 */
#include "Shared/OVNSystemProfiler.h"

#include "foundation/NSProcessInfo+Orvane.h"
#include "platform/sys/SystemInfo.h"

std::shared_ptr<OVNSystemProfiler> OVNSystemProfiler::sharedSystemProfiler() {
  // Allocated once and never deleted, so the profiler stays usable while other static objects are
  // destroyed at exit.
  static const auto& shared =
      *new std::shared_ptr<OVNSystemProfiler>(std::make_shared<OVNSystemProfiler>());
  return shared;
}

platform::foundation::Value::Dictionary OVNSystemProfiler::reportSystemInformation() const {
  const auto version = NSProcessInfo::osVersion();
  // A failed query is reported as 0 MiB, the same as a full disk.
  const std::uint64_t freeBytes = platform::sys::freeBytesOfRoot().value_or(0);
  return {
      {"architectureString", platform::sys::machineName()},
      {"architecture", static_cast<std::uint64_t>(platform::sys::processorTypeCode())},
      {"osMajorVersionNumber", version.majorVersion},
      {"osMinorVersionNumber", version.minorVersion},
      {"availableSpace", freeBytes >> 20},
  };
}
