/*
 * Wraps the dynamic loader and a run guard based on a marker file. An object holds at most one
 * library: it is loaded first, then symbols are looked up through its handle, and the destructor
 * closes it. The guard is independent of the library; it checks for the marker, creates it, runs
 * the block and removes the marker on the way out.
 */
#include "foundation/OVNProtectedAPI.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/OrvaneLogger.h"
#include "platform/foundation/Files.h"
#include "platform/sys/Paths.h"

using platform::foundation::Error;
using platform::foundation::Value;

namespace {

Error loaderError(std::int64_t code, const std::string& message) {
  return Error(kOVNProtectedAPIErrorDomain, code,
               {{platform::foundation::NSLocalizedDescriptionKey, message}});
}

}  // namespace

std::shared_ptr<OVNProtectedAPI> OVNProtectedAPI::protectedAPIForId(const std::string& identifier) {
  return std::make_shared<OVNProtectedAPI>(identifier);
}

OVNProtectedAPI::OVNProtectedAPI(const std::string& identifier)
    : markerPath_(temporaryDirectory() + "/com.orvane.foundation.protectedAPI." + identifier + "." +
                  std::to_string(::getpid()) + ".txt") {}

OVNProtectedAPI::~OVNProtectedAPI() {
  // Addresses obtained from loadSymbol must not be used once this object is gone, since closing
  // may unload the library.
  if (handle_) dlclose(handle_);
}

std::string OVNProtectedAPI::temporaryDirectory() { return platform::sys::path("/tmp"); }

bool OVNProtectedAPI::loadFramework(const std::string& path, Error* error) {
  // Once a handle is held the path is not looked at: a call with a different path returns true and
  // keeps the first library.
  if (handle_) return true;
  handle_ = dlopen(path);
  if (!handle_) {
    platform::foundation::setError(error,
                                   loaderError(kOVNProtectedAPIFrameworkNotLoaded, dlerror()));
  }
  return handle_ != nullptr;
}

void* OVNProtectedAPI::loadSymbol(const std::string& name, Error* error) {
  if (!handle_) {
    platform::foundation::setError(
        error, loaderError(kOVNProtectedAPIFrameworkNotLoaded,
                           "Symbol loading failed due to Framework not being loaded."));
    return nullptr;
  }
  ::dlerror();  // a null address is an error only when the loader says so
  void* symbol = dlsym(name, handle_);
  if (!symbol) {
    // A symbol may exist with a null address. The loader then has no message, and the caller gets
    // null with its error left untouched.
    const std::string message = dlerror();
    if (!message.empty()) {
      platform::foundation::setError(error, loaderError(kOVNProtectedAPISymbolNotFound, message));
    }
  }
  return symbol;
}

bool OVNProtectedAPI::protectedExecutionUsingBlock(const std::function<void()>& block) {
  namespace files = platform::foundation::files;
  struct stat info {};
  if (files::followedStatus(markerPath_, &info)) return false;

  // The temporary folder is shared: never follow or reuse what someone else put at the path.
  const bool created =
      files::openFile(markerPath_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600).valid();
  // O_EXCL makes creation fail if anything, even a link, already sits at the path. The flag then
  // stays false and the cleanup leaves that item alone.
  if (!created) {
    OrvaneLogger::install().error("Unable to create the file: %{public}@", markerPath_);
  }

  // Only the marker this run made is removed (also when the block throws); anything else at the
  // path is not ours.
  struct RemoveMarker {
    // Refers to the object's own path, so the block must not change the marker path while it runs.
    const std::string& path;
    bool created;
    ~RemoveMarker() {
      if (!created || platform::foundation::files::removeItem(path)) return;
      // errno is read before logging, because the log call could overwrite it.
      const Error removal = Error::posix(errno);
      OrvaneLogger::install().error(
          "Failed to remove the file: %{public}@ internal issue: %{public}@", path,
          removal.description());
    }
  } removeMarker{markerPath_, created};

  block();
  return true;
}

void* OVNProtectedAPI::dlopen(const std::string& path) { return ::dlopen(path.c_str(), RTLD_LAZY); }

void* OVNProtectedAPI::dlsym(const std::string& name, void* handle) {
  return ::dlsym(handle, name.c_str());
}

std::string OVNProtectedAPI::dlerror() {
  // Reading the loader's message also clears it, so it has to be fetched once and kept. A null
  // result becomes an empty string, because building a string from null is undefined.
  const char* message = ::dlerror();
  return message ? message : "";
}

int OVNProtectedAPI::dlclose(void* handle) { return ::dlclose(handle); }
