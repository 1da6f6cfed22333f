#include "platform/xpc/ReadLoop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

class ReadLoop {
 public:
  std::uint64_t watch(int fd, std::function<bool(std::uint64_t)> readable) {
    std::lock_guard lock(m_);
    if (layerExiting()) return 0;  // nothing would be handled any more
    if (!epoll_.valid()) {
      epoll_ = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
      wake_ = makeWakeDescriptor();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;  // the wake descriptor; watches count from 1
      if (!epoll_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
        loopLog().fault("Cannot make the XPC read loop: %{public}@", std::string(strerror(errno)));
        epoll_.reset();
        return 0;
      }
    }
    if (!pollerRunning_) {
      try {
        pollerRunning_ = startLayerThread([this] { poll(); }, [this] { wakeForExit(); });
      } catch (const std::exception& e) {
        loopLog().error("Cannot start the XPC read loop: %{public}@", std::string(e.what()));
      }
      if (!pollerRunning_) return 0;  // the process is exiting, or no thread can be made
    }
    const std::uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = kWatchedEvents;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      loopLog().error("Cannot watch an XPC connection: %{public}@", std::string(strerror(errno)));
      return 0;
    }
    entries_[id] =
        Entry{fd, std::make_shared<std::function<bool(std::uint64_t)>>(std::move(readable))};
    return id;
  }

  void unwatch(std::uint64_t id) {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }

 private:
  // At exit: the peers learn at once that the connections end (whoever else holds a duplicate of
  // a socket), and the poller returns.
  void wakeForExit() {
    std::lock_guard lock(m_);
    for (auto& [id, entry] : entries_) ::shutdown(entry.fd, SHUT_RDWR);
    signalWake(wake_.get());
  }

  struct Entry {
    int fd = -1;
    std::shared_ptr<std::function<bool(std::uint64_t)>> readable;
  };

  void poll() {
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(m_);
        if (layerExiting()) {
          pollerRunning_ = false;
          return;
        }
        // Ready sockets that no worker takes: look again after the stall bound.
        if (!ready_.empty() && idle_ == 0) timeout = static_cast<int>(kStallBound.count());
      }
      const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        loopLog().fault("The XPC read loop fails: %{public}@", std::string(strerror(errno)));
        std::lock_guard lock(m_);
        pollerRunning_ = false;
        return;
      }
      std::lock_guard lock(m_);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          std::uint64_t value;
          [[maybe_unused]] ssize_t r = ::read(wake_.get(), &value, sizeof value);
        } else if (entries_.count(id)) {
          ready_.push_back(id);
        }
      }
      dispatchLocked();
    }
  }

  // Hands ready sockets to idle workers, starting workers where none is idle.
  void dispatchLocked() {
    if (ready_.empty()) return;
    if (idle_ > 0) cv_.notify_all();
    const std::size_t cap = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    std::size_t wanted = ready_.size() > idle_ ? ready_.size() - idle_ : 0;
    while (wanted > 0) {
      if (workers_ >= cap) {
        // Beyond the usual number only while every worker is stuck, one per stall bound.
        if (Clock::now() - lastTurn_ < kStallBound) break;
        lastTurn_ = Clock::now();
        wanted = 1;
      }
      ++workers_;
      ++idle_;
      bool started = false;
      try {
        started = startLayerThread([this] { work(); },
                                   [this] {
                                     std::lock_guard lock(m_);
                                     cv_.notify_all();
                                   });
      } catch (const std::exception& e) {
        loopLog().error("Cannot start an XPC worker: %{public}@", std::string(e.what()));
      }
      if (!started) {
        --workers_;
        --idle_;
        break;
      }
      --wanted;
    }
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      const bool found =
          cv_.wait_for(lock, kIdleWorkerTime, [&] { return !ready_.empty() || layerExiting(); });
      if (!found || layerExiting()) break;
      const std::uint64_t id = ready_.front();
      ready_.pop_front();
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      auto readable = it->second.readable;
      const int fd = it->second.fd;
      --idle_;
      lock.unlock();
      const bool again = (*readable)(id);
      readable.reset();  // may hold the last reference to its connection: outside the lock
      // What a handler left of OpenSSL's state on this thread (a signature check's error queue)
      // goes now, as it went when each connection's own thread ended: a worker lives on, and
      // may be running still when the process's OpenSSL is cleaned up at exit.
      OPENSSL_thread_stop();
      lock.lock();
      ++idle_;
      lastTurn_ = Clock::now();
      if (again && entries_.count(id)) {
        epoll_event ev{};
        ev.events = kWatchedEvents;
        ev.data.u64 = id;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
      }
    }
    --idle_;
    --workers_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  FileDescriptor epoll_;
  FileDescriptor wake_;
  bool pollerRunning_ = false;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::deque<std::uint64_t> ready_;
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

}  // namespace platform::xpc::detail
