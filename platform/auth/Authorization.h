#pragma once

// Authorisation references. There is no agent that could ask an administrator for credentials:
// a right is granted to a process whose effective user is root and refused to any other (the
// installer is run as root). A reference remembers the rights granted through it, so that a
// service it is handed to (the job blessing) can see which it holds.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace platform::auth {

using OSStatus = std::int32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationInvalidPointer = -60004;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInvalidFlags = -60011;

using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1 << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1 << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1 << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1 << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1 << 4;

struct AuthorizationItem {
  const char* name = nullptr;
  std::size_t valueLength = 0;
  void* value = nullptr;
  std::uint32_t flags = 0;
};

struct AuthorizationItemSet {
  std::uint32_t count = 0;
  AuthorizationItem* items = nullptr;
};
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

// What a reference holds (opaque to callers).
struct AuthorizationOpaqueRef {
  pid_t creator = 0;
  std::set<std::string> granted;
};
using AuthorizationRef = AuthorizationOpaqueRef*;

// The right that installing a privileged helper needs.
inline constexpr const char* kSMRightBlessPrivilegedHelper =
    "com.apple.ServiceManagement.blesshelper";

// A new reference in *authorization. With rights, they are asked for at once (as
// AuthorizationCopyRights). errAuthorizationInvalidRef when authorization is null.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);

// Asks for the rights through the reference: granted (and kept in it) when the effective user
// is root, errAuthorizationDenied otherwise (errAuthorizationInteractionNotAllowed when
// interaction was not allowed, as no one could have been asked). A right without a name is an
// invalid set. With kAuthorizationFlagPartialRights the rights granted are kept even when some
// are refused. `authorizedRights`, when given, is set to null: the granted set is not copied out.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights);

// Frees the reference; errAuthorizationInvalidRef for null.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Whether the reference holds the right (false for null).
bool AuthorizationHoldsRight(AuthorizationRef authorization, const std::string& right);

}  // namespace platform::auth
