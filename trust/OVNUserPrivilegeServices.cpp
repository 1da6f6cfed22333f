/*
 * Finds where an application really lives when macOS runs it from a translocated path. Two
 * functions of the Security library are loaded at run time through a protected API guard; the
 * first tells whether the path is translocated, the second gives the original. The order matters:
 * the library must exist and load, and both symbols must resolve, before the guarded block calls
 * either. Loading problems are logged and handed to the caller, while the lookup's own error is
 * handed over without a log entry.
 */
#include "trust/OVNUserPrivilegeServices.h"

#include "foundation/OVNProtectedAPI.h"
#include "foundation/OrvaneLogger.h"
#include "platform/sys/Paths.h"

#include <cstdlib>
#include <filesystem>

namespace pf = platform::foundation;

namespace {

using IsTranslocatedFunction = bool (*)(const char*, bool*, char**);
using CreateOriginalPathFunction = char* (*)(const char*, char**);

// Takes ownership of a malloc'd text: copies it, then frees it, so the pointer must not be used
// afterwards. Null gives an empty string, and freeing null does nothing.
std::string takeText(char* text) {
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

}  // namespace

std::string OVNUserPrivilegeServices::securityFrameworkPath() {
  return platform::sys::path(kSecurityFrameworkPath);
}

std::optional<pf::URL> OVNUserPrivilegeServices::originalURLForTranslocatedURL(
    const pf::URL& url, std::optional<pf::Error>* error) {
  // Cleared first, so that the early return below does not leave an old error with the caller.
  if (error) {
    *error = std::nullopt;
  }
  std::string library = securityFrameworkPath();
  // With an error code, exists() reports a failed lookup as false instead of throwing, and the
  // library then counts as absent.
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) {
    return std::nullopt;  // no relocation on this system
  }
  auto guard = OVNProtectedAPI::protectedAPIForId("SECTranslocateAPI");
  pf::Error loadError("", 0);
  auto fail = [&](const pf::Error& e) -> std::optional<pf::URL> {
    if (error) {
      *error = e;
    }
    return std::nullopt;
  };
  if (!guard->loadFramework(library, &loadError)) {
    OrvaneLogger::privilege().error("Could not load the security framework: %{public}@",
                                    loadError.localizedDescription());
    return fail(loadError);
  }
  auto isTranslocated = reinterpret_cast<IsTranslocatedFunction>(
      guard->loadSymbol("SecTranslocateIsTranslocatedURL", &loadError));
  if (!isTranslocated) {
    OrvaneLogger::privilege().error(
        "SecTranslocateIsTranslocatedURL API is not available: %{public}@",
        loadError.localizedDescription());
    return fail(loadError);
  }
  // Resolved before the first function is called, so the block runs with both functions or not at
  // all.
  auto createOriginalPath = reinterpret_cast<CreateOriginalPathFunction>(
      guard->loadSymbol("SecTranslocateCreateOriginalPathForURL", &loadError));
  if (!createOriginalPath) {
    OrvaneLogger::privilege().error(
        "SecTranslocateCreateOriginalPathForURL API is not available: %{public}@",
        loadError.localizedDescription());
    return fail(loadError);
  }
  std::optional<pf::URL> original;
  std::optional<pf::Error> lookupError;
  // Results leave the block through the two captured optionals; if the block does not run, both
  // stay empty.
  guard->protectedExecutionUsingBlock([&] {
    std::string path = url.path();
    // Starts as false, so a call that leaves the flag untouched is read as not translocated.
    bool translocated = false;
    isTranslocated(path.c_str(), &translocated, nullptr);
    if (!translocated) {
      return;
    }
    char* message = nullptr;
    char* originalPath = createOriginalPath(path.c_str(), &message);
    if (originalPath) {
      original = pf::URL::fileURLWithPath(takeText(originalPath));
    }
    // A message is taken even when a path came back, because it has to be freed; the caller then
    // gets both a URL and an error. With neither path nor message, the error carries an empty
    // description.
    if (message || !originalPath) {
      lookupError =
          pf::Error(kTranslocationErrorDomain, 1, {{"NSLocalizedDescription", takeText(message)}});
    }
  });
  if (error) {
    *error = lookupError;
  }
  return original;
}
