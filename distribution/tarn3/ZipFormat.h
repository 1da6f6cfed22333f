#pragma once
// Constants of the zip byte layout that the reader and the writer share
// (docs/distribution-formats.md).

#include <cstdint>

namespace utilities::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndOfCentralSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr std::uint32_t kLocalHeaderSize = 30;
inline constexpr std::uint32_t kCentralHeaderSize = 46;
inline constexpr std::uint32_t kEndOfCentralSize = 22;
inline constexpr std::uint32_t kZip64EndSize = 56;
inline constexpr std::uint32_t kZip64LocatorSize = 20;

inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodAes = 99;

inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagLzmaEndMarker = 1u << 1;
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;

inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraNtfs = 0x000a;
inline constexpr std::uint16_t kExtraUnixTime = 0x5455;
inline constexpr std::uint16_t kExtraAes = 0x9901;
inline constexpr std::uint16_t kExtraHash = 0x1a51;

inline constexpr std::uint16_t kHashSha256 = 23;

inline constexpr std::uint8_t kAesStrength256 = 3;
inline constexpr std::uint16_t kAesVersion1 = 1;  // CRC stored and checked
inline constexpr std::uint16_t kAesVersion2 = 2;  // CRC zero, not checked
inline constexpr std::uint32_t kAesSaltSize = 16;
inline constexpr std::uint32_t kAesVerifierSize = 2;
inline constexpr std::uint32_t kAesHeaderSize = kAesSaltSize + kAesVerifierSize;
inline constexpr std::uint32_t kAesFooterSize = 10;

// Version bytes written before the LZMA properties of method 14; fixed so that the archive's
// bytes do not depend on the installed compression library.
inline constexpr std::uint8_t kLzmaHeaderVersionMajor = 5;
inline constexpr std::uint8_t kLzmaHeaderVersionMinor = 4;
inline constexpr std::uint16_t kLzmaPropertiesSize = 5;

inline constexpr std::uint16_t kHostUnix = 3;
inline constexpr std::uint16_t kVersionMadeBy = (kHostUnix << 8) | 63;

inline constexpr std::uint32_t kChunkSize = 65536;

}  // namespace utilities::zip
