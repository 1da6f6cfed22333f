#pragma once

// The OpenSSL objects of the code-signing layer: the owners of platform/crypto, and shared
// certificates.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/OpenSSL.h"

namespace platform::codesign {

using platform::crypto::BIOPtr;
using platform::crypto::CMSPtr;
using platform::crypto::PKeyPtr;
using platform::crypto::X509Ptr;
using platform::crypto::X509StackPtr;
using platform::crypto::X509StoreCtxPtr;
using platform::crypto::X509StorePtr;

// A certificate shared between records; certificates are immutable once parsed.
using Certificate = std::shared_ptr<X509>;

Certificate shareCertificate(X509* owned);
Certificate certificateFromDER(const std::vector<std::uint8_t>& der);
std::vector<std::uint8_t> certificateDER(const X509* cert);

using platform::crypto::openSSLError;

}  // namespace platform::codesign
