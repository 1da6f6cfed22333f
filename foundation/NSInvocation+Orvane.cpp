/*
 * Keeps thunks under operation names in one process-wide table and, on a call, tries those of the
 * name until one accepts both the target and the argument.
 */
#include "foundation/NSInvocation+Orvane.h"

#include <map>
#include <shared_mutex>
#include <vector>

namespace NSInvocation {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::vector<detail::Thunk>, std::less<>> operations;
};

// Never destroyed, so registering and invoking still work during static initialisation and at
// exit.
Registry& registry() {
  static Registry& instance = *new Registry();
  return instance;
}

}  // namespace

void detail::addOperation(std::string name, Thunk thunk) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.operations[std::move(name)].push_back(std::move(thunk));
}

bool invokeSelector(std::string_view name, Target& target, const std::any& argument) {
  // A copy, so that the lock is released before a thunk runs; an operation may then register or
  // invoke others without deadlock.
  std::vector<detail::Thunk> candidates;
  {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    const auto it = r.operations.find(name);
    if (it == r.operations.end()) return false;
    candidates = it->second;
  }
  // The latest registration first, so that a subclass's operation wins over its base's.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if ((*it)(target, argument)) return true;
  }
  return false;
}

}  // namespace NSInvocation
