/*
 * Runs a child program and turns its standard output into time-stamped lines. The constructor
 * launches the child and then a reader thread, which fills `lines_` and wakes the waiting methods
 * through `changed_`; `mutex_` guards the lines, the cursor `taken_` and `ended_`. Ending goes
 * separately: `wait` polls the task's exit descriptor and reaps, and `stop` is built on it.
 */
#include "standins/Demo/Process.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace standins::demo {

Process::Process(std::string name, const std::string& program,
                 const std::vector<std::string>& arguments, const std::string& logFile,
                 const std::map<std::string, std::string>& environment,
                 const std::string& workingDirectory)
    : name_(std::move(name)) {
  platform::foundation::Error error = platform::foundation::Error::posix(0);
  output_ = platform::foundation::Pipe::make(&error);
  if (!output_) throw std::runtime_error("pipe: " + error.localizedDescription());
  std::vector<std::string> env;
  // Inherited entries that the caller overrides are left out, so a name isn't passed twice. For
  // "PATH=/bin" the name compared is "PATH".
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (environment.count(entry.substr(0, entry.find('=')))) continue;
    env.push_back(entry);
  }
  for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  using Stream = platform::foundation::Task::Stream;
  task_.setLaunchPath(program);
  task_.setArguments(arguments);
  task_.setEnvironment(std::move(env));
  if (!workingDirectory.empty()) task_.setCurrentDirectoryPath(workingDirectory);
  task_.setStandardInput(Stream::nullDevice());
  task_.setStandardOutput(Stream::pipe(output_));
  task_.setStandardError(Stream::appendingToFile(logFile));
  if (!task_.launch(&error)) {
    throw std::runtime_error("cannot start " + program + ": " + error.localizedDescription());
  }
  pid_ = task_.processIdentifier();
  // Started last: a throw above leaves no thread to join, and the members the reader uses are
  // already constructed.
  reader_ = std::thread([this] { readOutput(output_->readDescriptor()); });
}

Process::~Process() {
  // The child is stopped before the join because the reader returns only when reading ends.
  stop(std::chrono::seconds(2));
  if (reader_.joinable()) reader_.join();
}

void Process::readOutput(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read may hold several lines or part of one: "ab\ncd" and then "e\n" give "ab" and "cde".
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back({std::chrono::steady_clock::now(), buffer.substr(0, newline)});
      buffer.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // A last line without a newline still counts.
  if (!buffer.empty()) lines_.push_back({std::chrono::steady_clock::now(), buffer});
  ended_ = true;
  changed_.notify_all();
}

std::optional<OutputLine> Process::nextLine(std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, safetyNet, [&] { return taken_ < lines_.size() || ended_; }) ||
      taken_ >= lines_.size()) {
    return std::nullopt;
  }
  // Only the cursor moves; lines are never removed, so the indices given to `waitForLine` stay
  // valid.
  return lines_[taken_++];
}

bool Process::waitForLine(std::size_t from, const std::function<bool(const std::string&)>& matches,
                          std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safetyNet, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (matches(lines_[i].text)) return true;
    }
    // The end of the output also ends the wait with true, whether or not a line matched.
    return ended_;
  });
}

std::vector<OutputLine> Process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Process::waitForEndOfOutput(std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safetyNet, [&] { return ended_; });
}

std::optional<int> Process::wait(std::chrono::milliseconds safetyNet, int* signal) {
  if (!reaped_) {
    // The task's exit descriptor tells when the child ends without polling on a timer.
    pollfd p{task_.exitDescriptor(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(safetyNet.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::nullopt;
    task_.waitUntilExit();
    reaped_ = true;
  }
  const int status = task_.terminationStatus();
  if (task_.terminationReason() == platform::foundation::Task::TerminationReason::UncaughtSignal) {
    if (signal) *signal = status;
    // A child killed by SIGKILL (9) gives 137, as in a shell.
    return 128 + status;
  }
  if (signal) *signal = 0;
  return status;
}

void Process::stop(std::chrono::milliseconds grace) {
  // Once the child is reaped its pid may belong to another process, so nothing is signalled then.
  if (reaped_ || pid_ <= 0) return;
  task_.signal(SIGTERM);
  if (!wait(grace)) {
    task_.signal(SIGKILL);
    wait(std::chrono::hours(1));
  }
}

}  // namespace standins::demo
