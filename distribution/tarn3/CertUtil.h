#pragma once
// PEM text of the DER certificates that travel inside signed containers.

#include <string>
#include <string_view>

namespace tarn3::certutil {

// "-----BEGIN CERTIFICATE-----\n" and "\n-----END CERTIFICATE-----".
extern const std::string s_begin_certificate;
extern const std::string s_end_certificate;

// Begin line, the Base64 of the DER bytes on one line, end line; no line feed at the end.
std::string cert_b2a(std::string_view der);

}  // namespace tarn3::certutil
