/*
 * Decides rights by the effective user id: root is granted whatever well-formed rights it names,
 * other users none. AuthorizationCreate makes a reference and hands its rights to
 * AuthorizationCopyRights, which records them in the reference. AuthorizationHoldsRight looks them
 * up there until AuthorizationFree deletes the reference.
 */
#include "platform/auth/Authorization.h"

#include <unistd.h>

#include <memory>

#include "platform/log/Log.h"

namespace platform::auth {

namespace {

const platform::log::Log& authLog() {
  static const platform::log::Log& log = platform::log::Log::create("com.orvane.platform", "auth");
  return log;
}

constexpr AuthorizationFlags kKnownFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization) {
  if (!authorization) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
  // Owned here until release(), so a refused right frees the reference and the caller keeps the
  // null set above.
  auto reference = std::make_unique<AuthorizationOpaqueRef>();
  reference->creator = ::getpid();
  if (rights && rights->count > 0) {
    OSStatus status = AuthorizationCopyRights(reference.get(), rights, environment, flags, nullptr);
    if (status != errAuthorizationSuccess) return status;
  }
  *authorization = reference.release();
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* /*environment*/,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights) {
  if (authorizedRights) *authorizedRights = nullptr;
  if (!authorization) return errAuthorizationInvalidRef;
  if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
  // An empty set may come without items; a count above 0 may not.
  if (!rights || (rights->count > 0 && !rights->items)) return errAuthorizationInvalidSet;
  // All names are checked before anything changes, so a bad last name leaves the granted rights as
  // they were.
  for (std::uint32_t i = 0; i < rights->count; ++i) {
    if (!rights->items[i].name || !*rights->items[i].name) return errAuthorizationInvalidSet;
  }
  // No agent can ask for an administrator's credentials here: root holds every right, anyone
  // else none.
  const bool root = ::geteuid() == 0;
  if (!root) {
    for (std::uint32_t i = 0; i < rights->count; ++i)
      authLog().error("Authorization: right '%{public}@' refused to uid %d (not root).",
                      std::string(rights->items[i].name), static_cast<int>(::geteuid()));
    // The flag changes only the error code: without it the caller learns that interaction was not
    // allowed, with it that the rights were denied. An empty set succeeds either way.
    if (!(flags & kAuthorizationFlagInteractionAllowed))
      return rights->count > 0 ? errAuthorizationInteractionNotAllowed : errAuthorizationSuccess;
    return rights->count > 0 ? errAuthorizationDenied : errAuthorizationSuccess;
  }
  // With this flag the named rights are withdrawn instead of granted.
  if (flags & kAuthorizationFlagDestroyRights) {
    for (std::uint32_t i = 0; i < rights->count; ++i)
      authorization->granted.erase(rights->items[i].name);
    return errAuthorizationSuccess;
  }
  for (std::uint32_t i = 0; i < rights->count; ++i)
    authorization->granted.insert(rights->items[i].name);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags /*flags*/) {
  if (!authorization) return errAuthorizationInvalidRef;
  // The granted rights go with the reference, and the caller's pointer must not be used
  // afterwards.
  delete authorization;
  return errAuthorizationSuccess;
}

// A null reference holds no right.
bool AuthorizationHoldsRight(AuthorizationRef authorization, const std::string& right) {
  return authorization && authorization->granted.count(right) > 0;
}

}  // namespace platform::auth
