/*
 * Declares plain records with public fields and no locking, each able to write itself to an
 * archive and to be rebuilt from one. Each class passes itself to the Coded base as the template
 * argument. Writing is a virtual call on an existing record, while reading is a static function
 * because no object exists yet; it returns a shared pointer, null when the archive does not
 * decode.
 */
#pragma once

// A connection seen by the network extension, and web-threat verdicts for a URL or an IP
// address: records that travel in keyed archives with secure coding.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"

class OVNNetworkExtensionEvent final
    : public platform::foundation::Coded<OVNNetworkExtensionEvent> {
 public:
  static constexpr const char* kClassName = "OVNNetworkExtensionEvent";

  bool isProxyConnection = false;
  bool isBrowser = false;
  bool isDelayed = false;
  bool isURLValid = false;
  // The optional texts of these records tell "not given" from "empty": nullopt is not archived at
  // all.
  std::optional<std::string> destIP;
  std::int64_t destPort = 0;
  std::optional<std::string> sourceIP;
  std::int64_t sourcePort = 0;
  std::int64_t ipVersion = 0;
  std::optional<std::string> protocol;
  std::optional<std::string> URL;
  // Unsigned here but archived as a signed 64-bit integer; the casts are in the two coding
  // methods.
  std::uint64_t pid = 0;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNNetworkExtensionEvent> initWithCoder(
      platform::foundation::Decoder& decoder);
};

class ThreatInfoForURL final : public platform::foundation::Coded<ThreatInfoForURL> {
 public:
  static constexpr const char* kClassName = "ThreatInfoForURL";

  std::optional<std::string> url;
  std::optional<std::string> threatName;
  std::uint64_t labsUriID = 0;
  std::optional<std::string> riskLevel;
  std::optional<std::string> universalCategory;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<ThreatInfoForURL> initWithCoder(platform::foundation::Decoder& decoder);
};

class ThreatInfoForIP final : public platform::foundation::Coded<ThreatInfoForIP> {
 public:
  static constexpr const char* kClassName = "ThreatInfoForIP";

  std::optional<std::string> ip;
  std::optional<std::string> threatName;
  // Texts only: an archive whose list holds anything else does not decode.
  std::optional<std::vector<std::string>> threatCategory;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<ThreatInfoForIP> initWithCoder(platform::foundation::Decoder& decoder);
};
