/*
 * Starts a program with posix_spawn and talks to it in lines over two pipes. readLine takes lines
 * out of buffer_, which keeps what was read past a newline for the next call, and waitForLine is a
 * loop over readLine. kill() and wait() both reap the process and set pid_ to -1, so a later call
 * of either, or the destructor, does not touch a pid that may belong to another process.
 */
#include "platform/testing/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace platform::testing {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int descriptor3, const std::vector<std::string>& environment) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, while the pipes' own descriptors close at exec. A
  // child that kept the write end of its own input would never see that input end.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of args, and envp into those of extra, so neither vector may
  // change before posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The inherited entries that `environment` does not set again, then `environment`'s.
  std::vector<std::string> extra = environment;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // The compared part includes the '=': for "PATH=/bin" it is "PATH=", so an added "PATHS=x"
    // leaves the entry in place. An entry without '=' is kept.
    const std::string_view entry(*e);
    const auto equals = entry.find('=');
    bool replaced = false;
    for (const auto& x : extra)
      replaced = replaced ||
                 (equals != std::string_view::npos && x.starts_with(entry.substr(0, equals + 1)));
    if (!replaced) envp.push_back(*e);
  }
  for (auto& x : extra) envp.push_back(x.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    ::close(toChild_);
    ::close(fromChild_);
    throw std::runtime_error("cannot start " + program);
  }
}

PeerProcess::~PeerProcess() {
  kill();
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
}

std::optional<std::string> PeerProcess::readLine(std::chrono::milliseconds safetyNet) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  for (;;) {
    // The buffer comes before the clock and the pipe: when one read brings "a\nb\n", the second
    // call answers "b" without polling.
    if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fromChild_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the check of `left` above decides
    // whether the time is up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> PeerProcess::waitForLine(std::string_view prefix,
                                                    std::chrono::milliseconds safetyNet) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each call gets only the time that is left, so a peer that keeps printing other lines cannot
    // stretch the total. Lines that do not match are dropped.
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

bool PeerProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        // The blocked SIGPIPE is now pending for this thread. It is taken off with a zero time-out
        // before the old mask returns, since it would otherwise be delivered at that moment and by
        // default end the process.
        const timespec none{};
        (void)::sigtimedwait(&pipeSignal, nullptr, &none);
      }
      break;
    }
    // A write may take only part of the text; the next one goes on from `done`.
    done += static_cast<std::size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return done == text.size();
}

void PeerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int PeerProcess::wait() {
  // Both pipes stay open during the wait, so the peer must end without needing the end of its
  // input; output it left can still be read with readLine afterwards.
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform::testing
