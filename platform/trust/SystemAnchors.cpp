/*
 * Keeps one process-wide copy of the anchor bundle and hands it out as a certificate list or as an
 * OpenSSL store. Both calls take the state's lock, refresh the copy if the path, size or time of
 * the file differs, and answer from it. The store is built on the first request after a reading,
 * and callers share ownership of it, so a later refresh does not free it under them.
 */
#include "platform/trust/SystemAnchors.h"

#include <openssl/err.h>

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
  std::shared_ptr<X509_STORE> store;
};

// Allocated once and not deleted, so code that still runs during static destruction can lock it.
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

namespace {

// Reads the bundle again when it changed; the state's lock is held.
void RefreshLocked(State& state) {
  const std::filesystem::path path = PathLocked(state);
  std::error_code sizeError, timeError;
  const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  const auto time = std::filesystem::last_write_time(path, timeError);
  // Clearing the cached path as well means a file that comes back is read afresh, even with its
  // old size and time.
  if (sizeError || timeError) {
    state.anchors.clear();
    state.store.reset();
    state.readPath.clear();
    return;
  }
  if (path == state.readPath && size == state.readSize && time == state.readTime) return;
  state.anchors = readCertificateBundle(path);
  // Only dropped here: systemAnchorStore builds the next one from the new list.
  state.store.reset();
  state.readPath = path;
  state.readSize = size;
  state.readTime = time;
}

}  // namespace

std::vector<Certificate> systemAnchorCertificates() {
  State& state = Kept();
  std::lock_guard<std::mutex> guard(state.lock);
  RefreshLocked(state);
  return state.anchors;
}

std::shared_ptr<X509_STORE> systemAnchorStore() {
  State& state = Kept();
  std::lock_guard<std::mutex> guard(state.lock);
  RefreshLocked(state);
  if (!state.store) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    for (const auto& anchor : state.anchors) X509_STORE_add_cert(store, anchor.get());
    ERR_clear_error();  // a certificate listed twice is no failure
    state.store.reset(store, X509_STORE_free);
  }
  return state.store;
}

}  // namespace platform::trust
