/*
 * Turns a status number into one fixed English sentence through a single switch that depends on
 * nothing but its argument.
 */
#include "platform/keychain/Status.h"

namespace platform::keychain {

std::string errorMessage(Status status) {
  // The listed constants must keep distinct values, as two equal case labels do not compile. A
  // constant added to Status.h without a case here still gets a text, from the default.
  switch (status) {
    case errSecSuccess:
      return "No error.";
    case errSecUnimplemented:
      return "Function or operation not implemented.";
    case errSecIO:
      return "An input/output error occurred.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    case errSecAllocate:
      return "Failed to allocate memory.";
    case errSecNotAvailable:
      return "No keychain is available.";
    case errSecAuthFailed:
      return "The user name or passphrase you entered is not correct.";
    case errSecNoSuchKeychain:
      return "The specified keychain could not be found.";
    case errSecInvalidKeychain:
      return "The specified keychain is not a valid keychain file.";
    case errSecDuplicateKeychain:
      return "A keychain with the same name already exists.";
    case errSecDuplicateItem:
      return "The specified item already exists in the keychain.";
    case errSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case errSecInteractionNotAllowed:
      return "User interaction is not allowed.";
    case errSecNoTrustSettings:
      return "No trust settings were found.";
    case errSecDecode:
      return "Unable to decode the provided data.";
    case errSecUnsupportedKeySize:
      return "The key size is not supported.";
    // Status is a plain integer, not an enum, so a number outside the list can arrive: 7 gives
    // "Unknown keychain status 7."
    default:
      return "Unknown keychain status " + std::to_string(status) + ".";
  }
}

}  // namespace platform::keychain
