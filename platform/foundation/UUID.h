#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// A 128-bit UUID, as NSUUID.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A new random (version 4) UUID from the kernel's random source (throws std::runtime_error
  // only if that source fails).
  UUID();
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in either case; nullopt for anything else.
  static std::optional<UUID> fromString(std::string_view text);

  // Upper-case, 8-4-4-4-12.
  std::string UUIDString() const;
  const Bytes& bytes() const { return bytes_; }

  auto operator<=>(const UUID&) const = default;
  bool operator==(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform::foundation
