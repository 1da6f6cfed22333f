#pragma once

// Where the user actually keeps an application that the platform runs from a randomised
// read-only location. Built on two lookups of the platform's security library, loaded at run
// time under the protected API guard. Linux has no such relocation: where the library is absent
// (every Linux system), every URL is answered as not relocated.
//
// The library's C interface, by file path:
//   bool  SecTranslocateIsTranslocatedURL(const char *path, bool *isTranslocated, char **error);
//   char *SecTranslocateCreateOriginalPathForURL(const char *path, char **error);
// Returned texts are malloc'd and freed by the caller.

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

#include <optional>
#include <string>

class OVNUserPrivilegeServices {
 public:
  static constexpr const char* kSecurityFrameworkPath =
      "/System/Library/Frameworks/Security.framework/Security";
  // Domain of the errors the library reports for the original-path lookup.
  static constexpr const char* kTranslocationErrorDomain = "com.orvane.translocation";

  // nullopt without error: not relocated (or the guarded call was skipped); nullopt with error:
  // a load step or the lookup failed; a URL: the original location. *error is always set (to
  // nullopt when there is none).
  static std::optional<platform::foundation::URL> originalURLForTranslocatedURL(
      const platform::foundation::URL& url,
      std::optional<platform::foundation::Error>* error = nullptr);

  // The library's path; resolved under the root prefix, so tests put a stub library there.
  static std::string securityFrameworkPath();
};
