/*
 * Turns timers, process exits, file changes and signals into handler calls on a dispatch queue.
 * The factories only validate and prepare; the resume() that first brings the suspension count to
 * zero arms the source with its backend. Backend events are merged into pending_, and
 * scheduleLocked() queues one deliver() at a time, which moves the pending value to data_ and
 * calls the handler. cancel() drops pending events, and the cancel handler follows once no
 * delivery is outstanding. Locks nest in one order, the source's m_ before a hub's, so the hubs
 * release theirs before merging.
 */
#include "platform/dispatch/Source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dispatch/Context.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/dispatch/Pidfd.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/TimerThread.h"

namespace platform::dispatch {

// Gives the hubs below, which live in an unnamed namespace, a way to hand events to Source::merge
// from outside the class.
struct SourceBackends {
  static void merge(Source& source, std::uint64_t value) { source.merge(value); }
};

namespace {

constexpr std::uint64_t kAllVnodeEvents =
    DISPATCH_VNODE_DELETE | DISPATCH_VNODE_WRITE | DISPATCH_VNODE_EXTEND | DISPATCH_VNODE_ATTRIB |
    DISPATCH_VNODE_LINK | DISPATCH_VNODE_RENAME | DISPATCH_VNODE_REVOKE;

// Reads errno, so it must be called directly after the failed call, before anything else can
// overwrite it.
[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// File changes through one inotify instance for all file sources. Watches of one file share a
// watch descriptor, so each file's watches are kept together; the kernel's events are turned into
// the vnode bits with the help of fstat (a removed file that is still open only changes its link
// count).
class InotifyHub {
 public:
  static InotifyHub& shared() {
    static InotifyHub* const hub = new InotifyHub();  // lives as long as the event thread
    return *hub;
  }

  void add(const std::shared_ptr<Source>& source, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("fstat");
    // The event set depends only on the file's type. Adding a watch for an inode that already has
    // one replaces its set, so a second source on the same file leaves the first one's events
    // unchanged.
    std::uint32_t events = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    if (S_ISDIR(st.st_mode)) events |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    // The path leads through the descriptor to the open file itself, so the watch works even if
    // the file was renamed since it was opened.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::lock_guard lock(m_);
    const int wd = ::inotify_add_watch(inotify_, path.c_str(), events);
    if (wd < 0) throwErrno("inotify_add_watch");
    watches_[wd].push_back(Watch{source, fd, st});
    wdOf_[source.get()] = wd;
  }

  void remove(const Source* source) {
    std::shared_ptr<Source> dropped;  // released after the lock
    std::lock_guard lock(m_);
    auto it = wdOf_.find(source);
    if (it == wdOf_.end()) return;
    const int wd = it->second;
    wdOf_.erase(it);
    auto& list = watches_[wd];
    for (auto w = list.begin(); w != list.end(); ++w) {
      if (w->source.get() == source) {
        dropped = std::move(w->source);
        list.erase(w);
        break;
      }
    }
    // The kernel watch is shared by the sources in this list, so it goes only with the last of
    // them.
    if (list.empty()) {
      watches_.erase(wd);
      ::inotify_rm_watch(inotify_, wd);
    }
  }

 private:
  struct Watch {
    std::shared_ptr<Source> source;
    int fd;
    struct stat last;
  };

  InotifyHub() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throwErrno("inotify_init1");
    EventLoop::shared().add(inotify_, EPOLLIN, [this](std::uint32_t) { readEvents(); });
  }

  // Translates one inotify mask by comparing the file's present state with the state kept in the
  // watch. A write that takes the size from 100 to 150 gives WRITE and EXTEND; one that takes it
  // from 100 to 40 gives WRITE alone. If two appends are queued, the first event already sees the
  // final size and the second sees no growth; the bits are merged later, so EXTEND is still
  // reported.
  static std::uint64_t bitsFor(std::uint32_t mask, Watch& w) {
    std::uint64_t bits = 0;
    struct stat now {};
    const bool haveStat = ::fstat(w.fd, &now) == 0;
    if (mask & IN_MODIFY) {
      bits |= DISPATCH_VNODE_WRITE;
      if (haveStat && now.st_size > w.last.st_size) bits |= DISPATCH_VNODE_EXTEND;
    }
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) bits |= DISPATCH_VNODE_WRITE;
    if ((mask & IN_ATTRIB) && haveStat) {
      // Removing the last name of a file that is still open takes the count from 1 to 0 and gives
      // LINK and DELETE without ATTRIB. A chmod leaves the count alone and gives ATTRIB.
      const bool linksChanged = now.st_nlink != w.last.st_nlink;
      if (linksChanged) bits |= DISPATCH_VNODE_LINK;
      if (now.st_nlink == 0) bits |= DISPATCH_VNODE_DELETE;
      // A change of the link count alone is not a change of the attributes.
      if (!linksChanged || now.st_mode != w.last.st_mode || now.st_uid != w.last.st_uid ||
          now.st_gid != w.last.st_gid) {
        bits |= DISPATCH_VNODE_ATTRIB;
      }
    }
    if (mask & IN_MOVE_SELF) bits |= DISPATCH_VNODE_RENAME;
    if (mask & IN_DELETE_SELF) bits |= DISPATCH_VNODE_DELETE;
    if (mask & IN_UNMOUNT) bits |= DISPATCH_VNODE_REVOKE;
    // Becomes the baseline for the next event; without it one growth would be reported as EXTEND
    // again and again.
    if (haveStat) w.last = now;
    return bits;
  }

  void readEvents() {
    alignas(inotify_event) char buffer[8192];
    // Collected under the lock and merged after it, because merging takes the source's m_ while
    // armLocked() holds m_ when it calls add(). The shared pointers keep the sources alive in
    // between.
    std::vector<std::pair<std::shared_ptr<Source>, std::uint64_t>> due;
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(m_);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        // Records vary in length: each is followed by ev->len bytes of name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto it = watches_.find(ev->wd);
        // Events can still be queued for a watch that remove() has already dropped.
        if (it == watches_.end()) continue;
        for (auto& w : it->second) {
          const std::uint64_t bits = bitsFor(ev->mask, w) & w.source->mask();
          if (bits) due.emplace_back(w.source, bits);
        }
      }
    }
    for (auto& [source, bits] : due) SourceBackends::merge(*source, bits);
  }

  int inotify_ = -1;
  std::mutex m_;
  std::map<int, std::vector<Watch>> watches_;
  std::map<const Source*, int> wdOf_;
};

// Signals through one signalfd whose mask is the set of signals that have sources.
class SignalHub {
 public:
  static SignalHub& shared() {
    static SignalHub* const hub = new SignalHub();  // lives as long as the event thread
    return *hub;
  }

  void add(const std::shared_ptr<Source>& source, int signo) {
    std::lock_guard lock(m_);
    sources_.emplace(signo, source);
    // Only the first source of a signal changes the mask; passing the existing descriptor to
    // signalfd updates it in place.
    if (!sigismember(&set_, signo)) {
      sigaddset(&set_, signo);
      if (::signalfd(fd_, &set_, 0) < 0) throwErrno("signalfd");
    }
  }

  void remove(const Source* source) {
    std::shared_ptr<Source> dropped;  // released after the lock
    std::lock_guard lock(m_);
    const int signo = static_cast<int>(source->handle());
    auto [first, last] = sources_.equal_range(signo);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == source) {
        dropped = std::move(it->second);
        sources_.erase(it);
        break;
      }
    }
    // Other sources may still want this signal, so it leaves the mask only when none is left.
    if (sources_.count(signo) == 0 && sigismember(&set_, signo)) {
      sigdelset(&set_, signo);
      ::signalfd(fd_, &set_, 0);
    }
  }

 private:
  SignalHub() {
    sigemptyset(&set_);
    fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) throwErrno("signalfd");
    EventLoop::shared().add(fd_, EPOLLIN, [this](std::uint32_t) { readSignals(); });
  }

  // Drains the descriptor up to 16 records at a time, so 20 waiting records take two reads, and
  // counts them per signal. Each source of a signal then gets the full count, not a share of it.
  void readSignals() {
    std::map<int, std::uint64_t> counts;
    signalfd_siginfo info[16];
    std::vector<std::pair<std::shared_ptr<Source>, std::uint64_t>> due;
    {
      // Read under the lock: the mask of the descriptor changes under it too.
      std::lock_guard lock(m_);
      for (;;) {
        const ssize_t n = ::read(fd_, info, sizeof info);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(signalfd_siginfo)); ++i) {
          ++counts[static_cast<int>(info[i].ssi_signo)];
        }
      }
      for (const auto& [signo, count] : counts) {
        auto [first, last] = sources_.equal_range(signo);
        for (auto it = first; it != last; ++it) due.emplace_back(it->second, count);
      }
    }
    for (auto& [source, count] : due) SourceBackends::merge(*source, count);
  }

  int fd_ = -1;
  std::mutex m_;
  sigset_t set_;
  std::multimap<int, std::shared_ptr<Source>> sources_;
};

std::shared_ptr<Queue> orDefault(std::shared_ptr<Queue> queue) {
  return queue ? std::move(queue) : Queue::global(QOS_CLASS_DEFAULT);
}

// Tells how events that arrive before a delivery combine. Timers and signals add up, so 2 pending
// firings and 1 more make 3; for the other kinds the values are bit sets, and a repeated bit
// changes nothing.
bool additive(Source::Kind kind) {
  return kind == Source::Kind::Timer || kind == Source::Kind::Signal;
}

}  // namespace

Source::Source(Key, Kind kind, std::shared_ptr<Queue> queue, std::uintptr_t handle,
               std::uint64_t mask)
    : kind_(kind), queue_(orDefault(std::move(queue))), handle_(handle), mask_(mask) {}

// An armed file or process source is owned by its hub entry or its event callback, so the
// descriptor is not closed while it is being watched.
Source::~Source() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Source> Source::timer(std::shared_ptr<Queue> queue) {
  return std::make_shared<Source>(Key{}, Kind::Timer, std::move(queue), 0, 0);
}

std::shared_ptr<Source> Source::processExit(pid_t pid, std::shared_ptr<Queue> queue) {
  if (pid < 1) throw std::invalid_argument("no process to watch: pid " + std::to_string(pid));
  auto source = std::make_shared<Source>(Key{}, Kind::ProcessExit, std::move(queue),
                                         static_cast<std::uintptr_t>(pid), DISPATCH_PROC_EXIT);
  // The descriptor stays tied to this process, so a later reuse of the pid by another process
  // cannot be mistaken for it.
  const int fd = pidfdOpen(pid);
  if (fd >= 0) {
    source->fd_ = fd;
  } else if (errno == ESRCH) {
    source->exitedEarly_ = true;  // gone already: the exit is reported on activation
  } else {
    throwErrno("pidfd_open");
  }
  return source;
}

std::shared_ptr<Source> Source::vnode(int fd, std::uint64_t mask, std::shared_ptr<Queue> queue) {
  if (mask == 0 || (mask & ~kAllVnodeEvents) != 0) {
    throw std::invalid_argument("not a set of file events: " + std::to_string(mask));
  }
  // The source watches its own duplicate, so the caller may close fd at any time; handle_ keeps
  // the caller's number.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwErrno("watching a file descriptor");
  auto source = std::make_shared<Source>(Key{}, Kind::Vnode, std::move(queue),
                                         static_cast<std::uintptr_t>(fd), mask);
  source->fd_ = copy;
  struct stat st {};
  if (::fstat(copy, &st) != 0) throwErrno("fstat");
  return source;
}

std::shared_ptr<Source> Source::signal(int signo, std::shared_ptr<Queue> queue) {
  if (signo < 1 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) {
    throw std::invalid_argument("not a signal that can be caught: " + std::to_string(signo));
  }
  return std::make_shared<Source>(Key{}, Kind::Signal, std::move(queue),
                                  static_cast<std::uintptr_t>(signo), 0);
}

void Source::setEventHandler(Queue::Block handler) {
  // Declared before the lock so that the replaced handler, swapped into it, is destroyed after the
  // mutex is released. A delivery in progress holds its own reference, so a handler may replace
  // itself while it runs.
  auto shared = std::make_shared<Queue::Block>(std::move(handler));
  std::lock_guard lock(m_);
  if (cancelled_) return;
  handler_.swap(shared);
}

void Source::setCancelHandler(Queue::Block handler) {
  std::lock_guard lock(m_);
  if (cancelled_) return;
  cancelHandler_.swap(handler);
}

void Source::setTimer(Time start, std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds leeway) {
  (void)leeway;  // firings are never held back, so any leeway is met
  if (kind_ != Kind::Timer) throw std::logic_error("setTimer on a source that is not a timer");
  std::uint64_t stale = 0;
  {
    std::lock_guard lock(m_);
    if (cancelled_) return;
    timerSet_ = true;
    // Before arming, the schedule is only stored and armLocked() starts it; on an armed timer it
    // takes effect at once. A negative or maximal interval becomes zero, which means a single
    // firing.
    start_ = start;
    interval_ = interval == std::chrono::nanoseconds::max() || interval.count() < 0
                    ? std::chrono::nanoseconds::zero()
                    : interval;
    // The old firing may already be under way when it is cancelled below. It carries the old
    // generation, so timerFired() ignores it.
    ++timerGeneration_;
    stale = std::exchange(timerId_, 0);
    if (armed_) scheduleTimerLocked(start_);
  }
  if (stale) TimerThread::shared().cancel(stale);
}

void Source::scheduleTimerLocked(Time when) {
  // The callback owns the source, so a scheduled timer keeps its source alive.
  timerId_ = TimerThread::shared().schedule(
      when, [self = shared_from_this(), generation = timerGeneration_, when] {
        self->timerFired(generation, when);
      });
}

void Source::timerFired(std::uint64_t generation, Time deadline) {
  std::lock_guard lock(m_);
  if (cancelled_ || generation != timerGeneration_) return;
  std::uint64_t count = 1;
  timerId_ = 0;
  if (interval_ > std::chrono::nanoseconds::zero()) {
    // Firings missed while the process was held up count in the data, not as a burst.
    const Time now = Clock::now();
    // The next firing is computed from the deadline, not from the present time, so delays do not
    // shift the rhythm. With a deadline at 100 ms, an interval of 10 ms and a present time of 135
    // ms, 110 has passed, missed is 3, the count becomes 4 and the next firing is at 140.
    Time next = dispatchTime(deadline, interval_);
    if (next <= now) {
      const auto missed = (now - deadline) / interval_;
      count += static_cast<std::uint64_t>(missed);
      next = dispatchTime(deadline, interval_ * (missed + 1));
    }
    scheduleTimerLocked(next);
  }
  mergeLocked(count);
}

void Source::resume() {
  std::lock_guard lock(m_);
  if (suspended_ == 0) {
    detail::report("resume of a dispatch source that is not suspended (ignored)");
    return;
  }
  if (--suspended_ > 0) return;
  if (!activated_) {
    activated_ = true;
    if (!cancelled_) armLocked();  // may throw: the source then stays inactive
  }
  // Events merged while the source was suspended are still in pending_, and this is what gets them
  // delivered.
  scheduleLocked();
}

void Source::suspend() {
  std::lock_guard lock(m_);
  // The backend stays armed: events keep accumulating in pending_ while scheduleLocked() holds
  // delivery back.
  ++suspended_;
}

// Registers the source with the backend of its kind. The caller holds m_, so a callback that fires
// at once waits until the ids and flags are stored.
void Source::armLocked() {
  switch (kind_) {
    case Kind::Timer:
      if (timerSet_) scheduleTimerLocked(start_);
      break;
    case Kind::ProcessExit:
      if (exitedEarly_) {
        mergeLocked(DISPATCH_PROC_EXIT);
      } else {
        eventId_ = EventLoop::shared().add(
            fd_, EPOLLIN, [self = shared_from_this()](std::uint32_t) { self->processExited(); });
      }
      break;
    case Kind::Vnode:
      InotifyHub::shared().add(shared_from_this(), fd_);
      break;
    case Kind::Signal:
      SignalHub::shared().add(shared_from_this(), static_cast<int>(handle_));
      break;
  }
  // Set only after registration succeeded: if that throws, disarm() finds nothing to undo and the
  // run loop's source count stays balanced.
  armed_ = true;
  if (queue_ == Queue::main()) RunLoop::main().addInputSource();
}

// Undoes armLocked(). Clearing armed_ under the lock lets only one call do the work, so the run
// loop's count is lowered once. The backends are called after m_ is released.
void Source::disarm() {
  std::uint64_t timer = 0;
  std::uint64_t event = 0;
  {
    std::lock_guard lock(m_);
    if (!armed_) return;
    armed_ = false;
    timer = std::exchange(timerId_, 0);
    event = std::exchange(eventId_, 0);
  }
  if (queue_ == Queue::main()) RunLoop::main().removeInputSource();
  switch (kind_) {
    case Kind::Timer:
      if (timer) TimerThread::shared().cancel(timer);
      break;
    case Kind::ProcessExit:
      if (event) EventLoop::shared().remove(event);
      break;
    case Kind::Vnode:
      InotifyHub::shared().remove(this);
      break;
    case Kind::Signal:
      SignalHub::shared().remove(this);
      break;
  }
}

// A pidfd stays readable once its process has exited, so the registration is removed after the
// first event. The id is taken under the lock, so either this or disarm() removes it, not both.
void Source::processExited() {
  std::uint64_t event;
  {
    std::lock_guard lock(m_);
    event = std::exchange(eventId_, 0);
    mergeLocked(DISPATCH_PROC_EXIT);
  }
  if (event) EventLoop::shared().remove(event);  // fires once
}

void Source::merge(std::uint64_t value) {
  std::lock_guard lock(m_);
  mergeLocked(value);
}

void Source::mergeLocked(std::uint64_t value) {
  if (cancelled_) return;
  pending_ = additive(kind_) ? pending_ + value : pending_ | value;
  scheduleLocked();
}

// Queues a delivery only if none is outstanding. Events that arrive meanwhile are combined in
// pending_, so a slow handler gets one later call with the merged value instead of a backlog.
void Source::scheduleLocked() {
  if (deliveryScheduled_ || cancelled_ || suspended_ > 0 || pending_ == 0) return;
  deliveryScheduled_ = true;
  queue_->async([self = shared_from_this()] { self->deliver(); });
}

// Runs on the source's queue. deliveryScheduled_ stays true until the handler has returned, so
// handler calls do not overlap even on a concurrent queue.
void Source::deliver() {
  std::shared_ptr<Queue::Block> handler;
  {
    std::lock_guard lock(m_);
    if (cancelled_) {
      deliveryScheduled_ = false;
      finishCancelLocked();
      return;
    }
    // The handler reads this through data(); it stays unchanged until the next delivery, while new
    // events go to pending_.
    data_ = std::exchange(pending_, 0);
    handler = handler_;
  }
  // A destructor does the follow-up so that it also happens when the handler throws. It queues
  // another delivery for events that came in meanwhile, or finishes a cancel made during the
  // handler.
  struct Done {
    Source& source;
    ~Done() {
      std::lock_guard lock(source.m_);
      source.deliveryScheduled_ = false;
      if (source.cancelled_) {
        source.finishCancelLocked();
      } else {
        source.scheduleLocked();
      }
    }
  } done{*this};
  if (handler && *handler) (*handler)();
}

// Reached from cancel() when no delivery is outstanding, otherwise from the delivery itself, so
// the cancel handler comes after the last event handler. The flag makes it run once.
void Source::finishCancelLocked() {
  if (cancelScheduled_) return;
  cancelScheduled_ = true;
  queue_->async([self = shared_from_this()] { self->runCancel(); });
}

void Source::runCancel() {
  std::shared_ptr<Queue::Block> handler;
  Queue::Block cancelHandler;
  {
    std::lock_guard lock(m_);
    // Both handlers are moved out and destroyed outside the lock. If one captured its own source,
    // this ends the ownership cycle.
    handler = std::move(handler_);
    cancelHandler = std::move(cancelHandler_);
  }
  if (cancelHandler) cancelHandler();
}

void Source::cancel() {
  // disarm() can drop the last reference held by a backend, so this one keeps the object alive
  // until the function returns.
  auto self = shared_from_this();
  {
    std::lock_guard lock(m_);
    if (cancelled_) return;
    cancelled_ = true;
    pending_ = 0;
    if (!deliveryScheduled_) finishCancelLocked();
  }
  disarm();
}

bool Source::isCancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

std::uint64_t Source::data() const {
  std::lock_guard lock(m_);
  return data_;
}

}  // namespace platform::dispatch
