#pragma once

// Status codes and flags of the code-signing layer. The values are the ones callers of a
// code-signing service expect, so that records and logs carry familiar numbers.

#include <cstdint>

namespace platform::codesign {

using Status = std::int32_t;

inline constexpr Status kStatusSuccess = 0;
// The code does not satisfy the requirement it was checked against.
inline constexpr Status kStatusRequirementFailed = -67050;
// A sealed resource of a bundle was changed, added or removed.
inline constexpr Status kStatusResourcesModified = -67054;
// A requirement text does not parse.
inline constexpr Status kStatusRequirementInvalid = -67052;
// The signature does not verify: changed bytes, a broken CMS signature or certificate chain.
inline constexpr Status kStatusSignatureFailed = -67061;
// The code carries no signature at all.
inline constexpr Status kStatusUnsigned = -67062;
// The process is gone, or its pid now belongs to another process.
inline constexpr Status kStatusNoSuchCode = -67065;
// A nested piece of signed code of a bundle does not verify.
inline constexpr Status kStatusNestedCodeInvalid = -67021;
// Nothing to check at that path.
inline constexpr Status kStatusStaticCodeNotFound = -67068;
// A process signed with the hardened runtime is traced or runs code its signature does not
// vouch for (injected or unsigned libraries, anonymous executable memory).
inline constexpr Status kStatusGuestInvalid = -67063;
// A bad argument (empty path, pid 0, malformed audit token).
inline constexpr Status kStatusParameterError = -50;
// Reading the code failed for a reason of the file system.
inline constexpr Status kStatusIOError = -36;

// A short, fixed English text for a status.
const char* statusMessage(Status status);

// Validity-check flags.
inline constexpr std::uint32_t kCheckAllArchitectures = 0x1;
inline constexpr std::uint32_t kDoNotValidateResources = 0x4;
inline constexpr std::uint32_t kCheckNestedCode = 0x8;
inline constexpr std::uint32_t kStrictValidate = 0x10;
inline constexpr std::uint32_t kNoNetworkAccess = 0x20000000;
inline constexpr std::uint32_t kEnforceRevocationChecks = 0x40000000;

// Signing-information flags.
inline constexpr std::uint32_t kSigningInformation = 0x2;
inline constexpr std::uint32_t kRequirementInformation = 0x4;
inline constexpr std::uint32_t kDynamicInformation = 0x8;

// Flags of the code itself, as signed.
inline constexpr std::uint32_t kCodeFlagAdhoc = 0x2;
inline constexpr std::uint32_t kCodeFlagRuntime = 0x10000;

}  // namespace platform::codesign
