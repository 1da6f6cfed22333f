#pragma once

// A child process for the code-signing tests: the one test harness (platform/testing's
// PeerProcess) with the short interface these tests use.

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/PeerProcess.h"

namespace platform::codesign::testing {

class ChildProcess : public platform::testing::PeerProcess {
 public:
  using PeerProcess::PeerProcess;

  // The next line; empty at the end of the output or when the harness's safety net strikes.
  std::string readLine() { return PeerProcess::readLine().value_or(""); }
  // Throws std::runtime_error when the child does not take the line.
  void writeLine(const std::string& line = "") {
    if (!PeerProcess::writeLine(line)) throw std::runtime_error("cannot write to the child");
  }
  // Kills and reaps the child; its pid is free for reuse afterwards.
  void reap() { kill(); }
};

}  // namespace platform::codesign::testing
