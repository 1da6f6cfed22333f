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
#include <unistd.h>

#include <unicode/unistr.h>

#include "platform/foundation/Task.h"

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

using platform::foundation::Pipe;
using platform::foundation::Task;

std::shared_ptr<Pipe> makePipe() {
  platform::foundation::Error error("", 0);
  auto pipe = Pipe::make(&error);
  if (!pipe) throw LaunchError(static_cast<int>(error.code()));
  ::fcntl(pipe->readDescriptor(), F_SETFL, ::fcntl(pipe->readDescriptor(), F_GETFL) | O_NONBLOCK);
  return pipe;
}

// Text of bytes as UTF-8; invalid sequences become U+FFFD.
std::string decodeUTF8(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

// The shell's task, in a process group of its own so that the deadline reaches everything the
// command started, with /dev/null as input and none of the caller's other descriptors. The
// process is collected only at the end, so its pid (and group id) cannot be reused while it is
// signalled; a run that ends early kills the group and collects it.
class ShellProcess {
 public:
  ShellProcess(const std::string& shell, const std::string& command, std::shared_ptr<Pipe> out,
               std::shared_ptr<Pipe> err) {
    task_.setLaunchPath(shell);
    task_.setArguments({"-c", command});
    task_.setStartsProcessGroup(true);
    task_.setClosesOtherDescriptors(true);
    task_.setStandardInput(Task::Stream::nullDevice());
    task_.setStandardOutput(Task::Stream::pipe(std::move(out)));
    task_.setStandardError(Task::Stream::pipe(std::move(err)));
    platform::foundation::Error error("", 0);
    if (!task_.launch(&error)) throw LaunchError(static_cast<int>(error.code()));
    // Without pidfds (old kernels, strict sandboxes) the exit is polled instead.
  }

  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  ~ShellProcess() {
    if (!reaped_) {
      task_.signalProcessGroup(SIGKILL);
      task_.waitUntilExit();
    }
  }

  int pidfd() const { return task_.exitDescriptor(); }

  void signalGroup(int signal) { task_.signalProcessGroup(signal); }

  // True once the shell has exited; it stays uncollected until reap().
  bool hasExited() { return task_.hasExited(); }

  // The termination status: the exit status, or the signal number.
  int reap() {
    task_.waitUntilExit();
    reaped_ = true;
    return task_.terminationStatus();
  }

 private:
  Task task_;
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
  auto out = makePipe();
  auto err = makePipe();

  auto start = Clock::now();
  // The task closes the write ends in this process once the shell has them.
  ShellProcess process(shell, command, out, err);

  std::string outBytes, errBytes;
  bool exited = false;
  bool cancelled = false;
  bool killed = false;
  Clock::time_point killAt{}, abandonAt{};

  while (out->readDescriptor() >= 0 || err->readDescriptor() >= 0 || !exited) {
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
    if (out->readDescriptor() >= 0) {
      outSlot = static_cast<int>(n);
      fds[n++] = {out->readDescriptor(), POLLIN, 0};
    }
    if (err->readDescriptor() >= 0) {
      errSlot = static_cast<int>(n);
      fds[n++] = {err->readDescriptor(), POLLIN, 0};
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

    auto drain = [](Pipe& pipe, std::string& sink) {
      char buffer[65536];
      for (;;) {
        ssize_t got = ::read(pipe.readDescriptor(), buffer, sizeof buffer);
        if (got > 0) {
          sink.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        pipe.closeReadEnd();  // end of file, or a read error that will not go away
        return;
      }
    };
    if (outSlot >= 0 && fds[outSlot].revents != 0) drain(*out, outBytes);
    if (errSlot >= 0 && fds[errSlot].revents != 0) drain(*err, errBytes);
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
