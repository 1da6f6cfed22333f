#include "foundation/OrvaneKit/CommandRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/unistr.h>

extern char** environ;

namespace OrvaneKit {

namespace {

using Clock = std::chrono::steady_clock;

// A command could not be started or watched; the text is what the caller sees.
class LaunchError : public std::runtime_error {
 public:
  explicit LaunchError(int number)
      : std::runtime_error(std::string("The operation couldn\u2019t be completed. ") +
                           std::strerror(number)) {}
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw LaunchError(errno);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Text of bytes as UTF-8; invalid sequences become U+FFFD.
std::string decodeUTF8(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

// The shell's process, in a process group of its own so that the deadline reaches everything the
// command started. The process is reaped only at the end, so its pid (and group id) cannot be
// reused while it is signalled.
class ShellProcess {
 public:
  ShellProcess(const std::string& shell, const std::string& command, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The command gets its three standard streams and none of the caller's other descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::string arg0 = shell, arg1 = "-c", arg2 = command;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    int rc = ::posix_spawn(&pid_, shell.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw LaunchError(rc);

    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) pidfd_ = Fd(fd);
    // Without pidfds (old kernels, strict sandboxes) the exit is polled instead.
  }

  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  ~ShellProcess() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      reap();
    }
  }

  int pidfd() const { return pidfd_.get(); }

  void signalGroup(int signal) const { ::kill(-pid_, signal); }

  // True once the shell has exited; it stays a zombie until reap().
  bool hasExited() const {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc == 0 && info.si_pid == pid_;
  }

  // The termination status: the exit status, or the signal number.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  Fd pidfd_;
  bool reaped_ = false;
};

}  // namespace

CommandRunner::CommandRunner(std::vector<std::string> commands, std::int64_t timeout,
                             bool continueOnError)
    : CommandRunner(std::move(commands), timeout, continueOnError, Options{}) {}

CommandRunner::CommandRunner(std::vector<std::string> commands, std::int64_t timeout,
                             bool continueOnError, Options options)
    : commands_(std::move(commands)),
      timeout_(timeout),
      continueOnError_(continueOnError),
      options_(std::move(options)) {}

namespace {

// Runs one command line to its end, or until the deadline; then throws the runner's TimeoutError
// type `Timeout`.
template <typename Timeout>
ShellCommandRunResult runShellTask(const std::string& shell, const std::string& command,
                                   Clock::time_point deadline, std::chrono::milliseconds grace) {
  Pipe out = makePipe();
  Pipe err = makePipe();

  auto start = Clock::now();
  ShellProcess process(shell, command, out.write.get(), err.write.get());
  out.write.reset();
  err.write.reset();

  std::string outBytes, errBytes;
  bool exited = false;
  bool cancelled = false;
  bool killed = false;
  Clock::time_point killAt{}, abandonAt{};

  while (out.read || err.read || !exited) {
    auto now = Clock::now();
    if (!cancelled && now >= deadline) {
      cancelled = true;
      process.signalGroup(SIGTERM);
      killAt = now + grace;
    } else if (cancelled && !killed && now >= killAt) {
      killed = true;
      process.signalGroup(SIGKILL);
      abandonAt = now + grace;
    } else if (killed && exited && now >= abandonAt) {
      // Whatever still holds the pipes left the process group; stop waiting for it.
      break;
    }

    Clock::time_point wake = !cancelled ? deadline : !killed ? killAt : abandonAt;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    if (!exited && process.pidfd() < 0) timeoutMs = std::min(timeoutMs, 20);

    pollfd fds[3];
    nfds_t n = 0;
    int outSlot = -1, errSlot = -1, pidSlot = -1;
    if (out.read) {
      outSlot = static_cast<int>(n);
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read) {
      errSlot = static_cast<int>(n);
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (!exited && process.pidfd() >= 0) {
      pidSlot = static_cast<int>(n);
      fds[n++] = {process.pidfd(), POLLIN, 0};
    }
    int rc = ::poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw LaunchError(errno);
    }

    auto drain = [](Fd& fd, std::string& sink) {
      char buffer[65536];
      for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
          sink.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();  // end of file, or a read error that will not go away
        return;
      }
    };
    if (outSlot >= 0 && fds[outSlot].revents != 0) drain(out.read, outBytes);
    if (errSlot >= 0 && fds[errSlot].revents != 0) drain(err.read, errBytes);
    if (!exited && (pidSlot < 0 || fds[pidSlot].revents != 0)) exited = process.hasExited();
  }

  int status = process.reap();
  if (cancelled) throw Timeout{};

  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  std::int64_t milliseconds = (elapsed.count() + 999'999) / 1'000'000;
  return ShellCommandRunResult(decodeUTF8(outBytes), decodeUTF8(errBytes), status, milliseconds);
}

}  // namespace

CommandRunner::CommandRunnerResult CommandRunner::run() const {
  using Result = CommandRunnerResult::Result;
  auto start = Clock::now();
  // Clamped so that the deadline cannot overflow the clock; 30 years is no limit in practice.
  std::int64_t seconds = std::clamp<std::int64_t>(timeout_, 0, 1'000'000'000);
  auto deadline = start + std::chrono::seconds(seconds);

  std::vector<ShellCommandRunResult> results;
  try {
    for (const auto& command : commands_) {
      if (Clock::now() >= deadline) throw TimeoutError{};
      ShellCommandRunResult result =
          runShellTask<TimeoutError>(options_.shell, command, deadline, options_.terminationGrace);
      bool failed = result.exitCode() != 0;
      results.push_back(std::move(result));
      if (failed && !continueOnError_) throw CommandError{};
    }
    return CommandRunnerResult(Result::success(), std::move(results));
  } catch (const TimeoutError&) {
    return CommandRunnerResult(Result::timedOut(), std::move(results));
  } catch (const CommandError&) {
    return CommandRunnerResult(Result::commandError(), std::move(results));
  } catch (const std::exception& e) {
    return CommandRunnerResult(Result::internalError(e.what()), std::move(results));
  } catch (...) {
    return CommandRunnerResult(Result::internalError("An unknown error occurred."),
                               std::move(results));
  }
}

}  // namespace OrvaneKit
