/*
 * Counts what peers make the process hold, against limits that can be changed at run time.
 * Connections are counted per user under a mutex, unfinished message bytes in one atomic total. A
 * new limit affects later requests and takes nothing back.
 */
#include "platform/xpc/Limits.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/xpc/XPCConnection.h"

namespace platform::xpc {

namespace {

std::atomic<std::size_t> userLimit{XPCConnection::kDefaultConnectionsPerUser};
std::atomic<std::size_t> bufferLimit{XPCConnection::kDefaultProcessBufferBytes};
std::atomic<std::size_t> buffered{0};

struct Users {
  std::mutex m;
  std::map<uid_t, std::size_t> connections;
};

Users& users() {
  static Users& u = *new Users();
  return u;
}

}  // namespace

void XPCConnection::setConnectionsPerUserLimit(std::size_t count) { userLimit = count; }
std::size_t XPCConnection::connectionsPerUserLimit() { return userLimit.load(); }
void XPCConnection::setProcessBufferLimit(std::size_t bytes) { bufferLimit = bytes; }
std::size_t XPCConnection::processBufferLimit() { return bufferLimit.load(); }

namespace detail {

std::shared_ptr<void> takeConnectionSlot(uid_t uid) {
  Users& u = users();
  std::lock_guard lock(u.m);
  std::size_t& count = u.connections[uid];
  if (count >= userLimit.load()) return nullptr;
  ++count;
  // Not null: a held place; its deleter gives it back.
  return std::shared_ptr<void>(static_cast<void*>(&u), [uid](void*) {
    Users& u = users();
    std::lock_guard lock(u.m);
    // A user without connections is dropped, so the map does not grow with every user ever seen.
    if (--u.connections[uid] == 0) u.connections.erase(uid);
  });
}

bool BufferedBytes::take(std::size_t bytes) {
  std::size_t now = buffered.load();
  // A failed exchange reloads now, so the bound is checked again. With a limit of 100 and 80 held,
  // 30 is refused, as 80 exceeds 70.
  do {
    if (bytes > bufferLimit.load() || now > bufferLimit.load() - bytes) return false;
  } while (!buffered.compare_exchange_weak(now, now + bytes));
  held_ += bytes;
  return true;
}

void BufferedBytes::release() {
  buffered -= held_;
  held_ = 0;
}

std::size_t processBufferedBytes() { return buffered.load(); }

}  // namespace detail

}  // namespace platform::xpc
