/*
 * Keeps the process-wide table of protocols by name. Registration and lookup share one mutex and
 * hand out shared pointers to constant objects, so a protocol found can be read without the lock.
 */
#include "platform/xpc/DistantProtocol.h"

#include <map>
#include <mutex>

namespace platform::xpc {

namespace {
struct Registry {
  std::mutex m;
  // std::less<> lets named() search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<const DistantProtocol>, std::less<>> protocols;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: lookups may run during exit
  return *r;
}
}  // namespace

DistantProtocol::DistantProtocol(std::string name, std::vector<Operation> operations)
    : name_(std::move(name)), operations_(std::move(operations)) {}

std::shared_ptr<const DistantProtocol> DistantProtocol::registerProtocol(
    std::string name, std::vector<Operation> operations) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  // Search and insertion happen under one lock, so two threads registering the same name get the
  // same object.
  auto it = r.protocols.find(name);
  if (it != r.protocols.end()) return it->second;
  auto protocol = std::make_shared<const DistantProtocol>(name, std::move(operations));
  r.protocols.emplace(std::move(name), protocol);
  return protocol;
}

std::shared_ptr<const DistantProtocol> DistantProtocol::named(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.protocols.find(name);
  return it == r.protocols.end() ? nullptr : it->second;
}

// The pointer refers into operations_, so it lasts as long as the protocol.
const DistantProtocol::Operation* DistantProtocol::operation(std::string_view selector) const {
  for (const auto& op : operations_)
    if (op.selector == selector) return &op;
  return nullptr;
}

}  // namespace platform::xpc
