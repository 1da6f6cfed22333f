/*
 * Finishes sends that full sockets left over, on one background thread that ends when no
 * connection is registered. watchSends() stores a weak reference and starts the thread or wakes
 * it. A pass of run() copies the list, polls the sockets for room, lets ready connections send on,
 * closes those stalled past the bound and drops those with nothing left. The mutex guards the list
 * and the running flag.
 */
#include "platform/xpc/SendWatcher.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/xpc/LayerThreads.h"
#include "platform/xpc/Socket.h"
#include "platform/xpc/XPCConnection.h"

namespace platform::xpc::detail {

namespace {

using Clock = std::chrono::steady_clock;

class SendWatcher {
 public:
  void watch(const std::shared_ptr<XPCConnection>& connection) {
    std::lock_guard lock(m_);
    watched_.push_back(connection);
    if (!running_) {
      if (!wake_) wake_ = makeWakeDescriptor();
      running_ = startLayerThread([this] { run(); }, [this] { signalWake(wake_.get()); });
    } else {
      // A poll already asleep has a fixed set of sockets; waking it lets the next pass include
      // this one.
      signalWake(wake_.get());
    }
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<XPCConnection>> connections;
      {
        std::lock_guard lock(m_);
        std::erase_if(watched_, [](const auto& w) { return w.expired(); });
        for (auto& w : watched_) {
          if (auto c = w.lock()) connections.push_back(std::move(c));
        }
        // Tested under the lock that watch() takes, so a new connection is either seen here or
        // finds running_ false and starts another thread.
        if (connections.empty() || layerExiting()) {
          running_ = false;
          watched_.clear();
          return;
        }
      }
      const auto bound = XPCConnection::slowPeerTimeout();
      const auto now = Clock::now();
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      Clock::time_point nearest = Clock::time_point::max();
      for (auto& c : connections) {
        auto [fd, lastProgress] = c->queuedSendState();
        // An empty queue gives fd -1, which poll skips; the slot stays, so that connection i
        // matches fds[i + 1].
        fds.push_back({fd, static_cast<short>(fd >= 0 ? POLLOUT : 0), 0});
        nearest = std::min(nearest, lastProgress + bound);
      }
      // Rounded up, because rounding down would spin through the last fraction: with 3799.5 ms
      // left it sleeps 3800. The cap merely causes an extra pass.
      int timeout =
          nearest <= now
              ? 0
              : static_cast<int>(std::min<std::int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count(), 60000));
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof(value));
      }
      if (layerExiting()) {
        std::lock_guard lock(m_);
        running_ = false;
        return;
      }
      std::vector<std::shared_ptr<XPCConnection>> done;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        bool remaining = fds[i + 1].revents ? c->flushQueuedSends() : c->hasQueuedSends();
        // Tested after the flush, which renews the progress time when a packet goes out, so a slow
        // peer that still takes data is kept.
        if (remaining && c->sendStalledFor(bound)) {
          c->closeSlowPeer();
          remaining = false;
        }
        if (!remaining) done.push_back(c);
      }
      // A connection's own lock is never taken under ours: transmit() holds the connection's
      // lock when it calls watch(), so the two locks are only ever taken in that order.
      std::vector<std::shared_ptr<XPCConnection>> finished;
      for (const auto& c : done) {
        if (!c->hasQueuedSends()) finished.push_back(c);
      }
      {
        std::lock_guard lock(m_);
        std::erase_if(watched_, [&](const std::weak_ptr<XPCConnection>& w) {
          auto c = w.lock();
          return !c || std::find(finished.begin(), finished.end(), c) != finished.end();
        });
      }
      // One that queued again between the check and the erase is watched again.
      for (const auto& c : finished) {
        if (c->hasQueuedSends()) watch(c);
      }
    }
  }

  std::mutex m_;
  std::vector<std::weak_ptr<XPCConnection>> watched_;
  platform::foundation::FileDescriptor wake_;
  bool running_ = false;
};

SendWatcher& watcher() {
  // Never destroyed, so the thread can still use it while static destructors run.
  static SendWatcher& w = *new SendWatcher();
  return w;
}

}  // namespace

void watchSends(const std::shared_ptr<XPCConnection>& connection) { watcher().watch(connection); }

}  // namespace platform::xpc::detail
