#pragma once

#include <exception>
#include <string>

#include "platform/foundation/Error.h"

namespace OrvaneKit {

// A platform error (domain, code, user information) thrown by an operation of this library.
class PlatformError : public std::exception {
 public:
  explicit PlatformError(platform::foundation::Error error)
      : error_(std::move(error)), description_(error_.localizedDescription()) {}

  const platform::foundation::Error& error() const { return error_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  platform::foundation::Error error_;
  std::string description_;
};

}  // namespace OrvaneKit
