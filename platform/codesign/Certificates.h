#pragma once

// Reading the facts of X.509 certificates that requirements and signing records use.

#include "platform/codesign/OpenSSL.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::codesign {

// Every value of a subject attribute named by its short name ("CN", "O", "OU", "C", ...) or
// dotted OID, in the order the name lists them.
std::vector<std::string> subjectValues(const X509* cert, const std::string& attribute);

// The first common name of the subject, when there is one.
std::optional<std::string> commonName(const X509* cert);

// Whether the certificate carries an extension with the dotted OID.
bool hasExtension(const X509* cert, const std::string& oid);

// The SHA-1 of the certificate's DER form, as raw bytes.
std::vector<std::uint8_t> certificateSHA1(const X509* cert);

bool isSelfSigned(const X509* cert);

// Whether the certificate may sign code: no extended key usage at all, or one that lists code
// signing (or any usage).
bool allowsCodeSigning(const X509* cert);

}  // namespace platform::codesign
