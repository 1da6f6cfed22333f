#pragma once

// The error domain of the distribution client and its codes, in one place.

#include <cstdint>

inline constexpr const char* kTARN3ErrorDomain = "com.orvane.quarnel.tarn3";

enum TARN3ErrorCode : std::int64_t {
  kTARN3ErrorSync = 1001,  // sync:
  kTARN3ErrorSyncWithUpdateCache = 1002,
  kTARN3ErrorExtractPackages = 2001,
  kTARN3ErrorNoSuites = 3001,  // the update service gave no suite or release group
  kTARN3ErrorPurge = 5001,
  kTARN3ErrorRuxRequest = 6001,  // a status other than 200, no reply, or an empty one
  kTARN3ErrorRuxNoJWT = 6002,
  kTARN3ErrorRuxNoIdentifiers = 6003,
  kTARN3ErrorRuxNoURL = 6004,
  kTARN3ErrorMarketingVersion = 7001,
};
