#include "platform/xpc/Limits.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/xpc/XPCConnection.h"

namespace platform::xpc {

namespace {

std::atomic<std::size_t> userLimit{XPCConnection::kDefaultConnectionsPerUser};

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
    if (--u.connections[uid] == 0) u.connections.erase(uid);
  });
}

}  // namespace detail

}  // namespace platform::xpc
