/*
 * One detached thread sleeps in epoll and calls the handler registered for a ready descriptor.
 * add() ties a descriptor to a fresh id, the kernel hands that id back with the event, and loop()
 * looks it up in a map that the mutex guards between callers and the thread. Handlers run outside
 * the lock, so they may call add() or remove() themselves.
 */
#include "platform/dispatch/EventLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/dispatch/Context.h"

namespace platform::dispatch {

EventLoop& EventLoop::shared() {
  // Never destroyed: its thread runs until the process ends.
  static EventLoop* const loop = new EventLoop();
  return *loop;
}

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  detail::spawnThread("dispatch-events", [this] { loop(); });
}

EventLoop::Id EventLoop::add(int fd, std::uint32_t events, Handler handler) {
  std::lock_guard lock(m_);
  const Id id = nextId_++;
  epoll_event ev{};
  ev.events = events;
  // Ids count up while descriptor numbers get reused, so an event left over from a removed
  // descriptor finds no handler.
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  // The lock is still held, so an event that arrives at once cannot be looked up before its
  // handler is in the map.
  handlers_.emplace(id, std::make_pair(fd, std::make_shared<Handler>(std::move(handler))));
  return id;
}

void EventLoop::remove(Id id) {
  std::shared_ptr<Handler> dropped;  // released after the lock
  std::lock_guard lock(m_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.first, nullptr);
  dropped = std::move(it->second.second);
  handlers_.erase(it);
}

void EventLoop::loop() {
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      detail::report("epoll_wait failed; file, process and signal sources stop");
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard lock(m_);
        // epoll_event is packed: its 64-bit member is not aligned, so it is copied, not bound.
        const std::uint64_t id = events[i].data.u64;
        auto it = handlers_.find(id);
        if (it == handlers_.end()) continue;
        // This copy keeps the handler alive if remove() erases the entry during the call.
        handler = it->second.second;
      }
      (*handler)(events[i].events);
    }
  }
}

}  // namespace platform::dispatch
