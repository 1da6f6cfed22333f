#include "platform/trust/SystemAnchors.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace platform::trust {

namespace {

struct State {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
  // The bundle last read: path, size and modification time tell when to read it again.
  std::filesystem::path readPath;
  std::uintmax_t readSize = 0;
  std::filesystem::file_time_type readTime;
  std::vector<Certificate> anchors;
};

State& Kept() {
  static State& state = *new State();
  return state;
}

std::filesystem::path PathLocked(const State& state) {
  if (state.path) return *state.path;
  const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return X509_get_default_cert_file();
}

}  // namespace

std::filesystem::path systemAnchorsPath() {
  State& state = Kept();
  std::lock_guard<std::mutex> guard(state.lock);
  return PathLocked(state);
}

void setSystemAnchorsPath(std::optional<std::filesystem::path> path) {
  State& state = Kept();
  std::lock_guard<std::mutex> guard(state.lock);
  state.path = std::move(path);
}

std::vector<Certificate> systemAnchorCertificates() {
  State& state = Kept();
  std::lock_guard<std::mutex> guard(state.lock);
  const std::filesystem::path path = PathLocked(state);
  std::error_code sizeError, timeError;
  const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  const auto time = std::filesystem::last_write_time(path, timeError);
  if (sizeError || timeError) {
    state.anchors.clear();
    state.readPath.clear();
    return {};
  }
  if (path != state.readPath || size != state.readSize || time != state.readTime) {
    state.anchors = readCertificateBundle(path);
    state.readPath = path;
    state.readSize = size;
    state.readTime = time;
  }
  return state.anchors;
}

}  // namespace platform::trust
