#pragma once

#include <string>

#include "platform/codesign/Identity.h"

namespace standins::http {

// A TLS identity from PEM files: the certificate chain (leaf first) and its private key. Throws
// std::runtime_error when either cannot be read.
platform::codesign::Identity loadIdentity(const std::string& chainPath, const std::string& keyPath);

}  // namespace standins::http
