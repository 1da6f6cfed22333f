#pragma once

#include <cstdint>

// Error domains and codes of the keychain classes. Codes not listed here are the keychain's own
// statuses (platform/keychain/Status.h).

// VLKKeychain and QLMKeychain (the private keychains).
inline constexpr const char* VLKKeychainErrorDomain = "com.orvane.vlkkeychain";
enum VLKKeychainErrorCode : std::int64_t {
  VLKKeychainErrorCertificateCreation = 1,
  VLKKeychainErrorCertificateAdd = 2,
  VLKKeychainErrorCertificateNotFound = 3,
  VLKKeychainErrorCertificateRemove = 4,
  VLKKeychainErrorIdentityCreation = 5,
  VLKKeychainErrorPublicKeyExtraction = 6,
  VLKKeychainErrorRawService = 7,
  VLKKeychainErrorSetData = 8,
  VLKKeychainErrorGetData = 9,
  VLKKeychainErrorRemoveData = 10,
  VLKKeychainErrorBlankKeyTag = 11,
  VLKKeychainErrorKeyPairAllocation = -108,
};

// OVNKeychain (general keychain access).
inline constexpr const char* OVNKeychainErrorDomain = "com.orvane.customkeychain";
enum OVNKeychainErrorCode : std::int64_t {
  OVNKeychainErrorCertificateCreation = 1,
  OVNKeychainErrorCertificateRemove = 2,
  OVNKeychainErrorInvalidArgument = 22,
  OVNKeychainErrorNullKey = -50,
};
