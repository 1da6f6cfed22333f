/*
 * Each thread gets its own record of the queue blocks it is running and their service class, and
 * qos_class_self() answers from it, falling back on which thread asks when no block runs. The
 * record is thread-local, so it needs no lock. The other helpers report errors and start the
 * layer's threads.
 */
#include "platform/dispatch/Context.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace platform::dispatch {
namespace detail {

ThreadContext& context() {
  thread_local ThreadContext c;
  return c;
}

// On Linux the initial thread's id equals the process id.
bool isProcessMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void report(const std::string& message) {
  std::fprintf(stderr, "platform::dispatch: %s\n", message.c_str());
}

void spawnThread(const char* name, std::function<void()> body) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Faults must stay deliverable, or the kernel kills the process without a report.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, s);
  // A new thread inherits its creator's mask, so the mask is set before the thread exists and put
  // back on both ways out.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::string threadName = name;
  try {
    std::thread t([threadName, body = std::move(body)] {
      // Linux takes 15 characters plus the terminator; with a longer name the call would fail.
      pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
      body();
    });
    t.detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace detail

qos_class_t qos_class_self() {
  const auto& c = detail::context();
  if (c.qos >= 0) return static_cast<qos_class_t>(c.qos);
  return detail::isProcessMainThread() ? QOS_CLASS_USER_INTERACTIVE : QOS_CLASS_DEFAULT;
}

bool isValidQos(unsigned int value) {
  switch (value) {
    case QOS_CLASS_USER_INTERACTIVE:
    case QOS_CLASS_USER_INITIATED:
    case QOS_CLASS_DEFAULT:
    case QOS_CLASS_UTILITY:
    case QOS_CLASS_BACKGROUND:
    case QOS_CLASS_UNSPECIFIED:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::dispatch
