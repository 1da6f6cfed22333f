/*
 * Builds the message texts of two exceptions; crypto_exception also appends the errno value
 * current at its construction.
 */
#include "trust/crypto/Exceptions.h"

#include <cerrno>

namespace crypto {

hash_exception::hash_exception(const std::string& message)
    : std::runtime_error("Checksum error: " + message) {}

crypto_exception::crypto_exception(const std::string& message)
    : std::runtime_error(message + " error: " + std::to_string(errno)) {}

}  // namespace crypto
