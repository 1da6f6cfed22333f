#pragma once

#include <cstdint>

// Whether a user belongs to the administrators' group.
class OVNUserInfo {
 public:
  // For the real user id of the calling process.
  static bool isMemberOfAdmin();
  static bool isMemberOfAdminForUid(std::uint32_t uid);
};
