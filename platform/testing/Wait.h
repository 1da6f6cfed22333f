#pragma once

// Waiting in tests for what another process does to files: a condition checked again whenever a
// watched file or folder changes (a folder: an entry made, removed or renamed; a file: written),
// never by polling alone.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform::testing {

// True once `condition` holds; false when `safetyNet` passes first. The condition is checked at
// once, after every change of a watched path and at least every `bound` (for what no change
// shows: a socket that listens after its file was made, an end the caller sets). A watched path
// that does not exist yet is watched from when it appears (its folder among the watched paths
// wakes the check then).
bool waitUntil(const std::vector<std::string>& watched, const std::function<bool()>& condition,
               std::chrono::milliseconds safetyNet,
               std::chrono::milliseconds bound = std::chrono::milliseconds(200));

// True when a Unix socket bound to `path` listens (from /proc/net/unix).
bool unixSocketListens(const std::string& path);

}  // namespace platform::testing
