#pragma once

// What the stand-in server programs share on their command line and at their end: options read
// one by one with their values, the TLS identity of --cert and --key, and the wait for SIGINT or
// SIGTERM.

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/codesign/Identity.h"

namespace standins::http {

// Blocks SIGINT and SIGTERM in the calling thread, made before any thread starts so that every
// thread inherits the mask; `wait` returns the signal that came.
class StopSignals {
 public:
  StopSignals();
  int wait();

 private:
  sigset_t set_;
};

// Walks a program's options. Errors are std::runtime_error with the texts the programs print.
class ProgramArguments {
 public:
  ProgramArguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next option; false after the last.
  bool next();
  const std::string& option() const { return option_; }
  // The option's value, the next argument ("missing value for <option>" without one).
  std::string value();
  // The value as a port number.
  std::uint16_t port();
  // Keeps the value of --cert or --key; false for any other option.
  bool takeIdentityOption();
  // The identity of --cert and --key; nothing when neither was given ("--cert and --key go
  // together" when only one was).
  std::optional<platform::codesign::Identity> identity() const;
  // Throws "unknown option <option>".
  [[noreturn]] void unknown() const;

 private:
  int argc_;
  char** argv_;
  int index_ = 0;
  std::string option_;
  std::string cert_, key_;
};

}  // namespace standins::http
