#include "trust/OVNUserInfo.h"

#include <unistd.h>

#include "platform/sys/Accounts.h"
#include "platform/sys/SystemInfo.h"

bool OVNUserInfo::isMemberOfAdmin() { return isMemberOfAdminForUid(::getuid()); }

bool OVNUserInfo::isMemberOfAdminForUid(std::uint32_t uid) {
  // The administrators' group as the platform layer names it; a system without it has no admins.
  const auto group = platform::sys::groupForGid(platform::sys::adminGroupID());
  if (!group) return false;
  // A uid without an account has no identity to be a member with.
  const auto user = platform::sys::userForUid(uid);
  return user && platform::sys::isMemberOfGroup(*user, *group);
}
