#include "standins/Demo/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("cannot open " + logFile + ": " + strerror(errno));
  }
  // Everything the child needs is made before the fork: it only calls async-signal-safe
  // functions afterwards.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (environment.count(entry.substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    ::close(log);
    throw std::runtime_error("fork: " + std::string(strerror(errno)));
  }
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(log, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(log);
  reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

Process::~Process() {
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
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back({std::chrono::steady_clock::now(), buffer.substr(0, newline)});
      buffer.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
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
  return lines_[taken_++];
}

bool Process::waitForLine(std::size_t from, const std::function<bool(const std::string&)>& matches,
                          std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safetyNet, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (matches(lines_[i].text)) return true;
    }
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
    // A pidfd tells when the child ends without polling on a timer.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(safetyNet.count()));
      } while (ready < 0 && errno == EINTR);
      ::close(pidfd);
      if (ready == 0) return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
  }
  if (WIFSIGNALED(status_)) {
    if (signal) *signal = WTERMSIG(status_);
    return 128 + WTERMSIG(status_);
  }
  if (signal) *signal = 0;
  return WEXITSTATUS(status_);
}

void Process::stop(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait(grace)) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::hours(1));
  }
}

}  // namespace standins::demo
