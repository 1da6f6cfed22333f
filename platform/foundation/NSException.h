#pragma once

// An exception record: a name and a reason, nothing more. The distributed-objects layer raises
// them (as C++ exceptions) for communication failures; the objects that catch them keep the last
// one as a plain record.

#include <exception>
#include <string>

namespace platform::foundation {

class NSException : public std::exception {
 public:
  NSException(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_) {}

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  std::string what_;
};

// Names of the exceptions raised by the distributed-objects layer.
inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* NSPortTimeoutException = "NSPortTimeoutException";
inline constexpr const char* NSObjectInaccessibleException = "NSObjectInaccessibleException";
inline constexpr const char* NSFailedAuthenticationException = "NSFailedAuthenticationException";

}  // namespace platform::foundation
