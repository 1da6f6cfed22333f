/*
 * Keeps a network namespace alive by holding a forked peer process in it. The constructor learns
 * the outcome over a pipe and keeps pid_ only when the peer is inside and `ip` works there;
 * otherwise reason_ is set and pid_ ends as -1. The other methods reach the namespace through
 * ip(), which names the peer's pid to nsenter.
 */
#include "platform/testing/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/testing/Programs.h"

namespace platform::testing {

NetworkNamespace::NetworkNamespace() {
  if (::geteuid() != 0) {
    reason_ = "making a network namespace needs root";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Taken before the fork for the peer to compare: had the parent died before prctl took effect,
  // no death signal would come, but getppid() would already differ.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The peer: it dies with the test process, enters a namespace of its own, tells the parent
    // the outcome (0 or an errno) and waits to be killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    int result = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    (void)!::write(fds[1], &result, sizeof result);
    if (result != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  if (pid < 0) {
    reason_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    return;
  }
  int result = -1;
  ssize_t n;
  // The parent's write end is closed by now, so a peer that ends without writing gives a read of 0
  // bytes and not an endless wait; that case is reported as "the peer did not start".
  do {
    n = ::read(fds[0], &result, sizeof result);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n != sizeof result || result != 0) {
    reason_ = std::string("cannot make a network namespace here: ") +
              (n == sizeof result ? std::strerror(result) : "the peer did not start");
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // Set before the first ip() call, which puts pid_ into nsenter's arguments; the failure branch
  // takes it back so that available() is false.
  pid_ = pid;
  std::string out;
  if (ip({"link", "set", "lo", "up"}, &out) != 0) {
    reason_ = "ip does not work in the namespace: " + out;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

NetworkNamespace::~NetworkNamespace() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string NetworkNamespace::path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

int NetworkNamespace::ip(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid_), "-n", "ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, output);
}

std::string NetworkNamespace::tunUnavailableReason() const {
  std::string out;
  if (ip({"tuntap", "add", "dev", "orvprobe0", "mode", "tun"}, &out) != 0) {
    return "tun devices cannot be made in the namespace: " + out;
  }
  // The probe device is removed again, so its name is free for the next call.
  ip({"tuntap", "del", "dev", "orvprobe0", "mode", "tun"});
  return {};
}

void NetworkNamespace::mustIP(const std::vector<std::string>& args) const {
  std::string out;
  if (ip(args, &out) != 0) {
    std::string command = "ip";
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error(command + ": " + out);
  }
}

}  // namespace platform::testing
