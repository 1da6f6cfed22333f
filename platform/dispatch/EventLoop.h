#pragma once

// The one thread that waits (epoll) on the descriptors behind process, file and signal sources.
// Handlers run on this thread and must only hand work on.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform::dispatch {

class EventLoop {
 public:
  using Id = std::uint64_t;
  using Handler = std::function<void(std::uint32_t events)>;

  static EventLoop& shared();

  // Watches `fd` (owned by the caller, kept open until remove) for `events` (EPOLLIN, ...).
  // Throws std::system_error when the descriptor cannot be watched.
  Id add(int fd, std::uint32_t events, Handler handler);
  // Stops watching. A handler already running on the loop's thread may still finish.
  void remove(Id id);

 private:
  EventLoop();
  void loop();

  int epoll_ = -1;
  std::mutex m_;
  std::unordered_map<Id, std::pair<int, std::shared_ptr<Handler>>> handlers_;
  Id nextId_ = 1;
};

}  // namespace platform::dispatch
