/*
 * Gives a server's main function its option parsing and its final wait. The caller loops on next,
 * offers each option to takeIdentityOption, reads other values with value or port, and asks for
 * identity once the loop is over.
 */
#include "standins/http/ProgramArguments.h"

#include <pthread.h>

#include <stdexcept>

#include "standins/http/IdentityFiles.h"

namespace standins::http {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // sigwait needs the signals blocked; otherwise their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::wait() {
  int signal = 0;
  sigwait(&set_, &signal);
  return signal;
}

bool ProgramArguments::next() {
  // The index starts at 0, the program's name, so the first call moves to argument 1.
  if (++index_ >= argc_) return false;
  option_ = argv_[index_];
  return true;
}

std::string ProgramArguments::value() {
  if (index_ + 1 >= argc_) throw std::runtime_error("missing value for " + option_);
  return argv_[++index_];
}

std::uint16_t ProgramArguments::port() { return static_cast<std::uint16_t>(std::stoi(value())); }

bool ProgramArguments::takeIdentityOption() {
  if (option_ == "--cert") {
    cert_ = value();
  } else if (option_ == "--key") {
    key_ = value();
  } else {
    return false;
  }
  return true;
}

std::optional<platform::codesign::Identity> ProgramArguments::identity() const {
  if (cert_.empty() != key_.empty()) throw std::runtime_error("--cert and --key go together");
  if (cert_.empty()) return std::nullopt;
  return loadIdentity(cert_, key_);
}

void ProgramArguments::unknown() const { throw std::runtime_error("unknown option " + option_); }

}  // namespace standins::http
