#pragma once

// Loads a library and resolves symbols from it at run time, and runs a caller's block under a
// marker file: while the block runs, "com.orvane.foundation.protectedAPI.<id>.<pid>.txt" exists in
// the temporary folder, and a guarded run that finds the file already there is skipped. Meant
// for one thread at a time; guards with the same identifier in one process share the marker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"

inline constexpr const char* kOVNProtectedAPIErrorDomain = "com.orvane.endpoint.foundation";
inline constexpr std::int64_t kOVNProtectedAPIFrameworkNotLoaded = 10000;
inline constexpr std::int64_t kOVNProtectedAPISymbolNotFound = 10001;

class OVNProtectedAPI {
 public:
  static std::shared_ptr<OVNProtectedAPI> protectedAPIForId(const std::string& identifier);
  explicit OVNProtectedAPI(const std::string& identifier);
  ~OVNProtectedAPI();
  OVNProtectedAPI(const OVNProtectedAPI&) = delete;
  OVNProtectedAPI& operator=(const OVNProtectedAPI&) = delete;

  // The temporary folder: "/tmp" under the root prefix.
  static std::string temporaryDirectory();

  const std::string& apiProtectionMarkerPath() const { return markerPath_; }
  void setApiProtectionMarkerPath(std::string path) { markerPath_ = std::move(path); }
  void* handle() const { return handle_; }

  // Opens the library at path (as the loader takes it) once; true when a handle is held. A
  // failure stores error 10000 with the loader's message.
  bool loadFramework(const std::string& path, platform::foundation::Error* error = nullptr);
  // The symbol's address, or null with error 10001 (not found) or 10000 (nothing loaded).
  void* loadSymbol(const std::string& name, platform::foundation::Error* error = nullptr);

  // Runs block on the calling thread under the marker file; false, without running it, when the
  // marker exists already. A marker that cannot be made is logged and the block runs anyway.
  bool protectedExecutionUsingBlock(const std::function<void()>& block);

  // Thin loader wrappers.
  static void* dlopen(const std::string& path);  // lazy binding
  static void* dlsym(const std::string& name, void* handle);
  static std::string dlerror();
  static int dlclose(void* handle);

 private:
  std::string markerPath_;
  void* handle_ = nullptr;
};
