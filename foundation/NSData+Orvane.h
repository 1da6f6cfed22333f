#pragma once

// Extensions of byte buffers: nil and empty tests, a printable hexadecimal form, lower-case
// hexadecimal SHA-1 and SHA-256 digests, Base64 with and without line breaks, and an AES-256
// transform (ECB, PKCS#7 padding) under the installation's data key.
//
// The data key is a setting, not part of the code: the value of kDataEncryptionKeySettingKey
// (32 bytes of property-list data) in the property list kDataEncryptionSettingsPath under the
// root prefix. It is read once per process on first use. Without a usable key the transform
// fails with a kEncryptionError error.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace NSData {

using Data = platform::foundation::Data;

inline constexpr const char* kEncryptionErrorDomain = "kEncryptionError";
inline constexpr const char* kDataEncryptionSettingsPath =
    "/Library/Preferences/com.orvane.foundation.plist";
inline constexpr const char* kDataEncryptionKeySettingKey = "DataEncryptionKey";
inline constexpr std::size_t kDataEncryptionKeyLength = 32;

// Status codes of the transform (the values of the platform's one-shot cipher routine).
inline constexpr std::int32_t kCCParamError = -4300;
inline constexpr std::int32_t kCCMemoryFailure = -4302;
inline constexpr std::int32_t kCCAlignmentError = -4303;
inline constexpr std::int32_t kCCDecodeError = -4304;
inline constexpr std::int32_t kCCKeySizeError = -4310;

// Operations of doCipher.
inline constexpr std::uint32_t kCCEncrypt = 0;
inline constexpr std::uint32_t kCCDecrypt = 1;

bool hasContent(const std::optional<Data>& data);
bool isNilOrEmpty(const std::optional<Data>& data);

// "(null)" for nil or empty data, else hexRepresentation.
std::string hexDescription(const std::optional<Data>& data);
// "<01020304 05>": lower-case digits, a blank after every fourth byte but the last; "<>" for
// empty data.
std::string hexRepresentation(const Data& data);

// AES-256 in ECB mode with PKCS#7 padding, no initialisation vector. Nil with a kEncryptionError
// error (code: the status above) on failure. Any other operation than kCCEncrypt / kCCDecrypt is
// kCCParamError.
std::optional<Data> aesEncrypt(const Data& data, platform::foundation::Error* error = nullptr);
std::optional<Data> aesDecrypt(const Data& data, platform::foundation::Error* error = nullptr);
std::optional<Data> doCipher(const Data& data, std::uint32_t operation,
                             platform::foundation::Error* error = nullptr);

// Reads the data key again on the next transform (for tests that change the setting).
void reloadDataEncryptionKeyForTesting();

// Empty data for a blank text or one with a byte outside ASCII; else the lenient decoding of the
// text (Base64.h).
Data dataFromBase64String(const std::optional<std::string>& string);
// Lines of 64 characters joined by CR LF.
std::string base64EncodedString(const Data& data);
std::string base64EncodedStringWithoutLineBreaks(const Data& data);

std::string sha1Hash(const Data& data);
std::string sha256Hash(const Data& data);

}  // namespace NSData
