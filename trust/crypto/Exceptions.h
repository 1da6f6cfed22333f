#pragma once

#include <stdexcept>
#include <string>

namespace crypto {

// "Checksum error: <message>"
class hash_exception : public std::runtime_error {
 public:
  explicit hash_exception(const std::string& message);
};

// "<message> error: <errno at construction>"
class crypto_exception : public std::runtime_error {
 public:
  explicit crypto_exception(const std::string& message);
};

}  // namespace crypto
