#pragma once

// The name the installer's diagnostics give the current thread ("<%@>" in their lines). The
// program names its main thread "main thread" here, for its own lines only: on Linux the
// system's name of a process's main thread is the process's name (what ps, top and pgrep show),
// so the system's thread name is left alone.

#include <string>

void OVNSetCurrentThreadName(std::string name);
// The name set for this thread, else the system's name of the thread.
std::string OVNCurrentThreadName();
