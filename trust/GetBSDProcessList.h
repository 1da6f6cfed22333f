#pragma once

// The kernel's whole process table (platform/sys reads it from /proc).

#include <cstddef>

#include "platform/sys/Process.h"

using platform::sys::kinfo_proc;

// On success (0) *procList is a buffer the caller frees with free(), holding *procCount records;
// on failure an errno value and *procList stays null. procList must be non-null and point to
// null; procCount must be non-null (programming errors, stopped by assertions).
int GetBSDProcessList(kinfo_proc** procList, std::size_t* procCount);
