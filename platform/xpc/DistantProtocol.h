#pragma once

// Protocols as distributed objects see them: a name and the operations it declares, each with
// its argument count and whether it is one-way (sent without waiting for an answer). A protocol
// is known to the process once it is registered; proxies and protocol checkers look it up by
// name. DistantInvocation is one message: the selector, its arguments and, once it has run, its
// return value.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform::xpc {

struct DistantInvocation {
  std::string selector;
  platform::foundation::Value::Array arguments;
  std::optional<platform::foundation::Value> returnValue;  // nil until it ran, or a nil result
};

class DistantProtocol {
 public:
  struct Operation {
    std::string selector;
    std::size_t argumentCount = 0;
    bool oneway = false;
  };

  DistantProtocol(std::string name, std::vector<Operation> operations);

  // Makes the protocol known to the process. A second protocol of the same name keeps the first.
  static std::shared_ptr<const DistantProtocol> registerProtocol(std::string name,
                                                                 std::vector<Operation> operations);
  // The protocol of that name, nullptr when none is known (NSProtocolFromString).
  static std::shared_ptr<const DistantProtocol> named(std::string_view name);

  const std::string& name() const { return name_; }
  const std::vector<Operation>& operations() const { return operations_; }
  // The declaration of selector; nullptr when the protocol does not declare it.
  const Operation* operation(std::string_view selector) const;

 private:
  std::string name_;
  std::vector<Operation> operations_;
};

}  // namespace platform::xpc
