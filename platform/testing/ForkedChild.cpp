/*
 * Runs a function in a forked copy of this process and brings its output back over a pipe and its
 * answer back as the exit status. The constructor keeps the read end; wait() drains it and then
 * reaps. The destructor kills and reaps a child that is still held.
 */
#include "platform/testing/ForkedChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::testing {

ForkedChild::ForkedChild(const std::function<int()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);  // nothing buffered before the fork is written twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int code = body();
    std::fflush(stdout);  // only this stream: another thread may have held a lock of the others
    ::_exit(code);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  fromChild_ = fds[0];
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (fromChild_ >= 0) ::close(fromChild_);
}

int ForkedChild::wait() {
  if (pid_ <= 0) return -1;
  char buffer[4096];
  // Drained before waitpid: a child with more output than the pipe holds would block in its write
  // and never exit.
  for (;;) {
    const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fromChild_);
  fromChild_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace platform::testing
