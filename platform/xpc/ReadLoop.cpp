#include "platform/xpc/ReadLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/foundation/FileDescriptor.h"
#include "platform/log/Log.h"
#include "platform/xpc/LayerThreads.h"
#include "platform/xpc/Socket.h"

namespace platform::xpc::detail {

namespace {

using Clock = std::chrono::steady_clock;
using platform::foundation::FileDescriptor;

const platform::log::Log& loopLog() {
  static const platform::log::Log& log = platform::log::Log::create("com.orvane.platform", "xpc");
  return log;
}

constexpr std::uint32_t kWatchedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A socket whose turn a waiting caller took: armed for nothing (the kernel still reports hang-ups
// and errors once; a worker handed one sees the turn taken and drops it).
constexpr std::uint32_t kTakenEvents = EPOLLONESHOT;

thread_local bool threadInTurn = false;

// A turn given back by a caller is parked: the socket stays unwatched, and the next caller
// takes it back without a system call. The parker arms a socket parked for a whole period
// (so between one and two periods after it was given back); one in steady use by its callers
// is never armed in between.
constexpr std::chrono::milliseconds kParkTime{1};

// The usual number of workers. The processor count costs a file read (/sys), so it is read once.
std::size_t workerCap() {
  static const std::size_t cap = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  return cap;
}

// Every idle worker waits in epoll_wait on the one epoll set of the process; the kernel hands
// each ready socket (one-shot) to one of them, which reads and handles it on its own thread and
// watches it again. No thread passes input on to another: a call and its reply cost one wake-up
// each, as a dedicated reader would.
class ReadLoop {
 public:
  std::uint64_t watch(int fd, std::function<bool(std::uint64_t)> readable) {
    std::lock_guard lock(m_);
    if (layerExiting()) return 0;  // nothing would be handled any more
    if (epoll_ < 0) {
      FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
      FileDescriptor wake = makeWakeDescriptor();
      epoll_event ev{};
      ev.events = EPOLLIN;  // level-triggered: once signalled, every waiting worker sees it
      ev.data.u64 = 0;      // the wake descriptor; watches count from 1
      if (!epoll.valid() || !wake.valid() ||
          ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
        loopLog().fault("Cannot make the XPC read loop: %{public}@", std::string(strerror(errno)));
        return 0;
      }
      // Kept for the life of the process: workers use them without the lock.
      epoll_ = epoll.release();
      wake_ = wake.release();
    }
    if (workers_ == 0 && !startWorkerLocked()) return 0;  // exiting, or no thread can be made
    const std::uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = kWatchedEvents;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      loopLog().error("Cannot watch an XPC connection: %{public}@", std::string(strerror(errno)));
      return 0;
    }
    Entry& entry = entries_[id];
    entry.fd = fd;
    entry.readable = std::make_shared<std::function<bool(std::uint64_t)>>(std::move(readable));
    return id;
  }

  bool take(std::uint64_t id) {
    if (threadInTurn) return false;
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.busy) return false;
    Entry& entry = it->second;
    if (entry.parked) {
      // Given back by a caller a moment ago and not watched since: nothing to undo.
      entry.parked = false;
      --parked_;
    } else {
      epoll_event ev{};
      ev.events = kTakenEvents;
      ev.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, entry.fd, &ev) != 0) return false;
    }
    entry.busy = true;
    threadInTurn = true;
    return true;
  }

  void giveBack(std::uint64_t id) {
    threadInTurn = false;
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // ended by its taker
    Entry& entry = it->second;
    entry.busy = false;
    if (parkLocked(entry)) return;
    epoll_event ev{};
    ev.events = kWatchedEvents;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, entry.fd, &ev);
  }

  void unwatch(std::uint64_t id) {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.parked) --parked_;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }

 private:
  // At exit: the peers learn at once that the connections end (whoever else holds a duplicate of
  // a socket), and every worker returns.
  void wakeForExit() {
    std::lock_guard lock(m_);
    for (auto& [id, entry] : entries_) ::shutdown(entry.fd, SHUT_RDWR);
    if (wake_ >= 0) signalWake(wake_);
    stallCv_.notify_all();
    parkCv_.notify_all();
  }

  struct Entry {
    int fd = -1;
    bool busy = false;    // a worker or a waiting caller has the socket's turn
    bool parked = false;  // given back by a caller, not watched until the parker arms it
    std::uint64_t parkedTick = 0;
    std::shared_ptr<std::function<bool(std::uint64_t)>> readable;
  };

  // A caller's turn given back: parked, when the parker runs (or can be started).
  bool parkLocked(Entry& entry) {
    if (!parkerRunning_) {
      try {
        parkerRunning_ = startLayerThread([this] { armParked(); }, [this] { wakeForExit(); });
      } catch (const std::exception& e) {
        loopLog().error("Cannot start the XPC parker: %{public}@", std::string(e.what()));
      }
      if (!parkerRunning_) return false;
    }
    entry.parked = true;
    entry.parkedTick = tick_;
    ++parks_;
    if (parked_++ == 0 && parkerIdle_) parkCv_.notify_one();
    return true;
  }

  // Arms, once per park period, the sockets parked for the whole of the period before. It
  // sleeps only after a period in which no turn was parked: a connection whose callers take
  // and park its turn many times a period costs it one wake-up per period, and them nothing.
  void armParked() {
    std::unique_lock lock(m_);
    std::uint64_t parksSeen = parks_;
    for (;;) {
      if (layerExiting()) break;
      if (parked_ == 0 && parks_ == parksSeen) {
        parkerIdle_ = true;
        parkCv_.wait(lock, [&] { return layerExiting() || parked_ > 0; });
        parkerIdle_ = false;
        continue;
      }
      parksSeen = parks_;
      const std::uint64_t tick = tick_++;
      parkCv_.wait_for(lock, kParkTime, [&] { return layerExiting(); });
      if (layerExiting()) break;
      for (auto& [id, entry] : entries_) {
        if (!entry.parked || entry.parkedTick > tick) continue;
        entry.parked = false;
        --parked_;
        epoll_event ev{};
        ev.events = kWatchedEvents;
        ev.data.u64 = id;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, entry.fd, &ev);
      }
    }
    parkerRunning_ = false;
  }

  bool startWorkerLocked() {
    ++workers_;
    ++idle_;
    bool started = false;
    try {
      started = startLayerThread([this] { work(); }, [this] { wakeForExit(); });
    } catch (const std::exception& e) {
      loopLog().error("Cannot start an XPC worker: %{public}@", std::string(e.what()));
    }
    if (!started) {
      --workers_;
      --idle_;
    }
    return started;
  }

  // A worker took a socket and none is left waiting: below the usual number another starts at
  // once; at it, the stall watcher looks (one more only while every worker stays stuck).
  void allBusyLocked() {
    if (workers_ < workerCap()) {
      startWorkerLocked();
      return;
    }
    if (!watcherRunning_) {
      try {
        watcherRunning_ = startLayerThread([this] { watchStalls(); }, [this] { wakeForExit(); });
      } catch (const std::exception& e) {
        loopLog().error("Cannot start the XPC stall watcher: %{public}@", std::string(e.what()));
      }
    } else {
      stallCv_.notify_one();
    }
  }

  void work() {
    const int epoll = epoll_;
    const int idleMilliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWorkerTime).count());
    for (;;) {
      epoll_event event{};
      const int n = ::epoll_wait(epoll, &event, 1, idleMilliseconds);
      const int err = errno;
      std::unique_lock lock(m_);
      if (layerExiting()) return leaveLocked();
      if (n < 0) {
        if (err == EINTR) continue;
        loopLog().fault("The XPC read loop fails: %{public}@", std::string(strerror(err)));
        return leaveLocked();
      }
      if (n == 0) {
        if (workers_ > 1) return leaveLocked();  // idle; one always stays for the watched sockets
        continue;
      }
      const std::uint64_t id = event.data.u64;
      if (id == 0) continue;  // the wake descriptor: signalled only at exit
      auto it = entries_.find(id);
      // Gone, or its turn taken by a caller that waits for a reply (it watches it again).
      if (it == entries_.end() || it->second.busy) continue;
      it->second.busy = true;
      if (it->second.parked) {  // a hang-up reported while it was parked: the worker reads it
        it->second.parked = false;
        --parked_;
      }
      auto readable = it->second.readable;
      const int fd = it->second.fd;
      if (--idle_ == 0) allBusyLocked();
      lock.unlock();
      threadInTurn = true;
      const bool again = (*readable)(id);
      threadInTurn = false;
      readable.reset();  // may hold the last reference to its connection: outside the lock
      // What a handler left of OpenSSL's state on this thread (a signature check's error queue)
      // goes now, as it went when each connection's own thread ended: a worker lives on, and
      // may be running still when the process's OpenSSL is cleaned up at exit.
      OPENSSL_thread_stop();
      lock.lock();
      ++idle_;
      lastTurn_ = Clock::now();
      auto done = entries_.find(id);
      if (done != entries_.end()) done->second.busy = false;
      if (again && done != entries_.end()) {
        epoll_event ev{};
        ev.events = kWatchedEvents;
        ev.data.u64 = id;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
      }
    }
  }

  // A worker ends (with the lock held: the lock of its last turn).
  void leaveLocked() {
    --idle_;
    --workers_;
  }

  // Started the first time every worker is busy at the usual number. While that lasts, and
  // input waits that no worker takes, one more worker is started per stall bound in which no
  // worker finished a turn.
  void watchStalls() {
    std::unique_lock lock(m_);
    for (;;) {
      stallCv_.wait(lock, [&] { return layerExiting() || idle_ == 0; });
      if (layerExiting()) break;
      stallCv_.wait_for(lock, kStallBound, [&] { return layerExiting(); });
      if (layerExiting()) break;
      if (idle_ > 0 || Clock::now() - lastTurn_ < kStallBound) continue;
      pollfd p{epoll_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;  // nothing waits
      lastTurn_ = Clock::now();
      startWorkerLocked();
    }
    watcherRunning_ = false;
  }

  std::mutex m_;
  std::condition_variable stallCv_;
  std::condition_variable parkCv_;
  bool parkerRunning_ = false;
  bool parkerIdle_ = false;
  std::size_t parked_ = 0;
  std::uint64_t parks_ = 0;
  std::uint64_t tick_ = 0;
  int epoll_ = -1;
  int wake_ = -1;
  bool watcherRunning_ = false;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  Clock::time_point lastTurn_ = Clock::now();
};

// Never destroyed: threads still finishing use it while static objects are torn down.
ReadLoop& loop() {
  static ReadLoop& l = *new ReadLoop();
  return l;
}

}  // namespace

std::uint64_t watchReadable(int fd, std::function<bool(std::uint64_t)> readable) {
  return loop().watch(fd, std::move(readable));
}

void unwatchReadable(std::uint64_t watch) { loop().unwatch(watch); }

bool takeTurn(std::uint64_t watch) { return watch != 0 && loop().take(watch); }

void returnTurn(std::uint64_t watch) { loop().giveBack(watch); }

bool inReadTurn() { return threadInTurn; }

}  // namespace platform::xpc::detail
