#pragma once

// Sending a one-argument operation whose name is given as text. A class makes an operation
// reachable by registering it under a name; invokeSelector finds it for any target of that class
// (or of a subclass) and calls it with the argument. The operation's own result is dropped.
//
//   class Counter : public NSInvocation::Target { public: void add(int n); };
//   NSInvocation::registerOperation("add:", &Counter::add);
//   NSInvocation::invokeSelector("add:", counter, 5);

#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace NSInvocation {

// The root of objects that take operations by name.
class Target {
 public:
  virtual ~Target() = default;
};

namespace detail {
// Calls the operation when the target is of its class and the argument of its type; answers
// whether it did.
using Thunk = std::function<bool(Target&, const std::any&)>;
void addOperation(std::string name, Thunk thunk);
}  // namespace detail

// Registers method (taking one argument) under name for class T and its subclasses.
template <class T, class R, class A>
requires std::is_base_of_v<Target, T>
void registerOperation(std::string name, R (T::*method)(A)) {
  using Argument = std::remove_cvref_t<A>;
  detail::addOperation(std::move(name), [method](Target& target, const std::any& argument) {
    auto* self = dynamic_cast<T*>(&target);
    const auto* value = std::any_cast<Argument>(&argument);
    if (!self || !value) return false;
    (self->*method)(*value);
    return true;
  });
}

// False when the target's class has no operation of that name, or none that takes an argument
// of the given type; nothing is sent then. True when the operation ran.
bool invokeSelector(std::string_view name, Target& target, const std::any& argument);

}  // namespace NSInvocation
