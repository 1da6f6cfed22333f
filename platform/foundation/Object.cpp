/*
 * Keeps one mutex-guarded map from class name to ClassInfo for the whole process and answers from
 * it which class names a decode call accepts. Coded<> in the header fills the map through add, and
 * permits asks isKindOf, which climbs the superclass names stored there.
 */
#include "platform/foundation/Object.h"

#include <map>
#include <mutex>

namespace platform::foundation {

std::string Object::description() const { return "<" + className() + ">"; }

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ClassInfo, std::less<>> classes;
};

// Built on first use and never destroyed, so registrations that run before main find it ready
// whatever the initialization order, and lookups during exit still work.
Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

}  // namespace

bool ClassRegistry::add(ClassInfo info) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Copied first, because info itself is moved into the same emplace call.
  std::string name = info.name;
  return r.classes.emplace(std::move(name), std::move(info)).second;
}

const ClassInfo* ClassRegistry::find(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(name);
  // Entries are never removed, so the pointer stays valid.
  return it == r.classes.end() ? nullptr : &it->second;
}

bool ClassRegistry::isKindOf(std::string_view name, std::string_view ancestor) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string current(name);
  // The chain is bounded by the number of classes, so a cycle cannot loop forever.
  for (std::size_t steps = 0; steps <= r.classes.size(); ++steps) {
    // Compared before the lookup, so an unregistered name is still a kind of itself, and a chain
    // can end at "NSObject" whether or not that name has an entry.
    if (current == ancestor) return true;
    auto it = r.classes.find(current);
    if (it == r.classes.end()) return false;
    current = it->second.superclassName;
  }
  return false;
}

AllowedClasses::AllowedClasses(std::initializer_list<std::string> names) {
  for (const auto& n : names) add(n);
}

AllowedClasses AllowedClasses::propertyListClasses() {
  return {NSStringClass, NSNumberClass, NSDataClass, NSDateClass, NSArrayClass, NSDictionaryClass};
}

AllowedClasses& AllowedClasses::add(std::string name, bool includeSubclasses) {
  entries_.push_back({std::move(name), includeSubclasses});
  return *this;
}

bool AllowedClasses::permits(std::string_view className) const {
  for (const auto& e : entries_) {
    if (e.name == className) return true;
    if (e.includeSubclasses && ClassRegistry::isKindOf(className, e.name)) return true;
  }
  return false;
}

}  // namespace platform::foundation
