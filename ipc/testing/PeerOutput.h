#pragma once

// How the test peer programs talk to the test that started them: one line per event on standard
// output, flushed at once, and an exit that flushes first.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace peer_output {

inline void say(const std::string& line) {
  static std::mutex outputMutex;
  std::lock_guard lock(outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] inline void finish(int code) {
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace peer_output
