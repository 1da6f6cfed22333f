/*
 * Starts a program with posix_spawn, connects its standard streams and collects how it ended. What
 * is known about the child sits in a State guarded by its mutex: launch stores the pid there, and
 * reap records the end. Blocking waits run outside the lock with WNOWAIT, which leaves the child
 * to be reaped under the lock afterwards. The handler's thread works on the State, not on the
 * Task, so it can outlast the Task.
 */
#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/sys/Process.h"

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
  // null wins over filePath, and filePath over pipeEnd. With none of them set no action is added,
  // and the child inherits the parent's stream.
  if (stream.null) {
    return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                            input ? O_RDONLY : O_WRONLY, 0);
  }
  if (!stream.filePath.empty()) {
    return posix_spawn_file_actions_addopen(&setup.actions, target, stream.filePath.c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (!stream.pipeEnd) return 0;
  const int fd = input ? stream.pipeEnd->readDescriptor() : stream.pipeEnd->writeDescriptor();
  if (fd < 0) return EBADF;  // that end was closed already
  // The duplicate does not carry close-on-exec, so it survives into the program while the pipe's
  // original descriptors close.
  return posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
}

}  // namespace

std::shared_ptr<Pipe> Pipe::make(Error* error) {
  int fds[2];
  // Setting the flag at creation leaves no moment in which a child started by another thread could
  // inherit the ends and hold the pipe open.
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
  std::lock_guard lock(state_->m);
  if (!state_->launched || state_->ended || handler_) return;  // the handler's thread collects it
  state_->reap(false);
  if (state_->ended) return;
  // Still running: it is not ours to stop, but it must not stay a zombie when it ends.
  std::thread([pid = state_->pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool Task::launch(Error* error) {
  std::lock_guard lock(state_->m);
  // The flag is set only after a successful spawn, so a failed launch can be tried again, while a
  // finished task cannot be restarted.
  if (state_->launched) {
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
  // File actions run in the order they were added: the pipe ends must be on 0 to 2 before
  // everything from 3 up is closed.
  if (closeOthers_) posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (currentDirectory_) {
    // Added after the streams, so a relative filePath is opened from the parent's directory.
    posix_spawn_file_actions_addchdir_np(&setup.actions, currentDirectory_->c_str());
  }
  // The launching thread may block signals (threads of the dispatch layer do); the child starts
  // with none blocked and every signal at its default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The action of these two signals cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (processGroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child lead a new group whose id is its own pid; signalProcessGroup relies
    // on that.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> argv;
  argv.push_back(launchPath_->data());
  for (auto& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (environment_) {
    for (auto& entry : *environment_) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  // The path is used as given, without a search through PATH. The error number is the return
  // value, not errno.
  const int rc = ::posix_spawn(&pid, launchPath_->c_str(), &setup.actions, &setup.attributes,
                               argv.data(), environment_ ? envp.data() : environ);
  if (rc != 0) {
    setError(error, taskError(rc, launchPath_));
    return false;
  }
  state_->launched = true;
  state_->pid = pid;
  pid_ = pid;
  // The child is ours and unreaped, so this descriptor names it and no other process.
  pidfd_.reset(platform::sys::pidfdOpen(pid));

  // The child has its own copies now. If the parent kept a write end open, reading the child's
  // output would never reach end of file.
  if (stdin_.pipeEnd) stdin_.pipeEnd->closeReadEnd();
  if (stdout_.pipeEnd) stdout_.pipeEnd->closeWriteEnd();
  if (stderr_.pipeEnd) stderr_.pipeEnd->closeWriteEnd();

  if (handler_) {
    std::thread([state = state_, handler = handler_] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      int status;
      TerminationReason reason;
      {
        std::lock_guard lock(state->m);
        // If another call has reaped the child already, this returns at once and the recorded
        // result is used.
        state->reap(true);
        status = state->status;
        reason = state->reason;
      }
      // Called after the lock is released, so the handler may use the task's methods, which take
      // the same mutex.
      handler(status, reason);
    }).detach();
  }
  return true;
}

// The caller holds the mutex. Returning once ended is set keeps waitpid off a pid that the system
// may have given to another process.
void Task::State::reap(bool block) {
  if (!launched || ended) return;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Only a non-blocking call gets 0, which means the child is still running.
  if (r == 0) return;
  ended = true;
  if (r < 0) {
    status = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  } else if (WIFSIGNALED(raw)) {
    // The reason tells how to read status: a child killed by SIGKILL has 9 with UncaughtSignal,
    // while exit(9) gives 9 without it.
    reason = TerminationReason::UncaughtSignal;
    status = WTERMSIG(raw);
  } else {
    status = WEXITSTATUS(raw);
  }
}

void Task::waitUntilExit() {
  pid_t pid;
  {
    std::lock_guard lock(state_->m);
    if (!state_->launched || state_->ended) return;
    pid = state_->pid;
  }
  // Wait without reaping, so that other callers are not held on the lock meanwhile.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(state_->m);
  state_->reap(true);
}

bool Task::isRunning() {
  std::lock_guard lock(state_->m);
  state_->reap(false);
  return state_->launched && !state_->ended;
}

int Task::terminationStatus() {
  std::lock_guard lock(state_->m);
  state_->reap(false);
  // While the child runs this is still the initial value, so wait or check isRunning first.
  return state_->status;
}

Task::TerminationReason Task::terminationReason() {
  std::lock_guard lock(state_->m);
  state_->reap(false);
  return state_->reason;
}

// Looks without reaping, unlike isRunning, so the pid stays reserved for the child.
bool Task::hasExited() {
  std::lock_guard lock(state_->m);
  if (!state_->launched) return false;
  if (state_->ended) return true;
  siginfo_t info{};
  const int rc =
      ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  // waitid also returns 0 when the child is still running; si_pid then stays 0, which is why it is
  // compared.
  return rc == 0 && info.si_pid == state_->pid;
}

bool Task::signal(int signalNumber) {
  std::lock_guard lock(state_->m);
  if (!state_->launched || state_->ended) return false;
  // The child is reaped under this same lock, so the pid cannot pass to another process between
  // the check and the kill.
  return ::kill(state_->pid, signalNumber) == 0;
}

bool Task::signalProcessGroup(int signalNumber) {
  std::lock_guard lock(state_->m);
  if (!state_->launched || state_->ended || !processGroup_) return false;
  // A negative pid addresses the whole group.
  return ::kill(-state_->pid, signalNumber) == 0;
}

}  // namespace platform::foundation
