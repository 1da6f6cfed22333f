#pragma once

// Whether the installed anti-virus product is the consumer (Kinfold) edition, from the property
// lists that the product keeps (under the root prefix).

#include <optional>

class OVNProductInfo {
 public:
  static constexpr const char* kProductInfoPath = "/Library/Orvane Anti-Virus/product-info.plist";
  static constexpr const char* kProductKey = "Product";
  static constexpr const char* kKinfoldProductIdentifier = "4F6C1D2E-7A90-4B35-8E21-0C9D7F3A6B58";
  static constexpr const char* kAutoUpdatePath = "/Library/Orvane Anti-Virus/pex.plist";
  static constexpr const char* kGUIDsKey = "GUIDs";
  static constexpr const char* kKinfoldSubscriptionIdentifier =
      "{7D3E9A10-2C6B-4F8D-A517-3E0B6C9D2F41}";

  // The product-information list's "Product" is the consumer identifier (exact text). Read once;
  // the answer is kept for the process until resetIsOrvaneKinfoldTo.
  static bool isOrvaneKinfold();
  // The auto-update list's "GUIDs" holds the consumer subscription identifier; read each time.
  static bool isKinfoldEdition();
  // Replaces the kept answer; nullopt clears it so that the next isOrvaneKinfold reads again.
  static void resetIsOrvaneKinfoldTo(std::optional<bool> value);
};

// The same answer as OVNProductInfo::isOrvaneKinfold.
bool OVNProductInfoIsOrvaneKinfold();
