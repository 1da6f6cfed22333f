#pragma once

#include <cstdint>
#include <string>

namespace platform::keychain {

// Result of every keychain call, with the numeric values callers compare against.
using Status = std::int32_t;

inline constexpr Status errSecSuccess = 0;
inline constexpr Status errSecUnimplemented = -4;
inline constexpr Status errSecIO = -36;
inline constexpr Status errSecParam = -50;
inline constexpr Status errSecAllocate = -108;
inline constexpr Status errSecNotAvailable = -25291;
inline constexpr Status errSecAuthFailed = -25293;
inline constexpr Status errSecNoSuchKeychain = -25294;
inline constexpr Status errSecInvalidKeychain = -25295;
inline constexpr Status errSecDuplicateKeychain = -25296;
inline constexpr Status errSecDuplicateItem = -25299;
inline constexpr Status errSecItemNotFound = -25300;
inline constexpr Status errSecInteractionNotAllowed = -25308;
inline constexpr Status errSecNoTrustSettings = -25263;
inline constexpr Status errSecDecode = -26275;
inline constexpr Status errSecUnsupportedKeySize = -67735;

// A one-sentence description of a status, for error texts.
std::string errorMessage(Status status);

}  // namespace platform::keychain
