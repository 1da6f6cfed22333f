#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform::foundation {
namespace {

Error taskError(int errnum, const std::optional<std::string>& path) {
  Value::Dictionary info;
  if (path) info.set(NSFilePathErrorKey, *path);
  return Error::posix(errnum, std::move(info));
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Adds the file action for one standard stream; an errno value on failure.
int connect(SpawnSetup& setup, const Task::Stream& stream, int target, bool input) {
  if (stream.null) {
    return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                            input ? O_RDONLY : O_WRONLY, 0);
  }
  if (!stream.pipeEnd) return 0;
  const int fd = input ? stream.pipeEnd->readDescriptor() : stream.pipeEnd->writeDescriptor();
  if (fd < 0) return EBADF;  // that end was closed already
  return posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
}

}  // namespace

std::shared_ptr<Pipe> Pipe::make(Error* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    setError(error, Error::posix(errno));
    return nullptr;
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->read_.reset(fds[0]);
  pipe->write_.reset(fds[1]);
  return pipe;
}

Task::~Task() {
  std::lock_guard lock(m_);
  if (!launched_ || ended_) return;
  reap(false);
  if (ended_) return;
  // Still running: it is not ours to stop, but it must not stay a zombie when it ends.
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool Task::launch(Error* error) {
  std::lock_guard lock(m_);
  if (launched_) {
    setError(error, taskError(EALREADY, launchPath_));
    return false;
  }
  if (!launchPath_ || launchPath_->empty()) {
    setError(error, taskError(EINVAL, launchPath_));
    return false;
  }

  SpawnSetup setup;
  for (int rc :
       {connect(setup, stdin_, STDIN_FILENO, true), connect(setup, stdout_, STDOUT_FILENO, false),
        connect(setup, stderr_, STDERR_FILENO, false)}) {
    if (rc != 0) {
      setError(error, taskError(rc, launchPath_));
      return false;
    }
  }
  // The launching thread may block signals (threads of the dispatch layer do); the child starts
  // with none blocked and every signal at its default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(launchPath_->data());
  for (auto& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launchPath_->c_str(), &setup.actions, &setup.attributes,
                               argv.data(), environ);
  if (rc != 0) {
    setError(error, taskError(rc, launchPath_));
    return false;
  }
  launched_ = true;
  pid_ = pid;
  // The child is ours and unreaped, so this descriptor names it and no other process.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  if (stdin_.pipeEnd) stdin_.pipeEnd->closeReadEnd();
  if (stdout_.pipeEnd) stdout_.pipeEnd->closeWriteEnd();
  if (stderr_.pipeEnd) stderr_.pipeEnd->closeWriteEnd();
  return true;
}

void Task::reap(bool block) {
  if (!launched_ || ended_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;
  ended_ = true;
  if (r < 0) {
    status_ = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  } else if (WIFSIGNALED(status)) {
    reason_ = TerminationReason::UncaughtSignal;
    status_ = WTERMSIG(status);
  } else {
    status_ = WEXITSTATUS(status);
  }
}

void Task::waitUntilExit() {
  pid_t pid;
  {
    std::lock_guard lock(m_);
    if (!launched_ || ended_) return;
    pid = pid_;
  }
  // Wait without reaping, so that other callers are not held on the lock meanwhile.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(m_);
  reap(true);
}

bool Task::isRunning() {
  std::lock_guard lock(m_);
  reap(false);
  return launched_ && !ended_;
}

int Task::terminationStatus() {
  std::lock_guard lock(m_);
  reap(false);
  return status_;
}

Task::TerminationReason Task::terminationReason() {
  std::lock_guard lock(m_);
  reap(false);
  return reason_;
}

}  // namespace platform::foundation
