#include <mutex>
#include <utility>

#include "network/utilities/OVNUpdateCacheCerts.h"

namespace {

// Written by the caller before an update-cache sync and read by the HTTP client's trust handler
// on the broker's queue: the list is swapped and copied under a lock, so a reader never sees a
// list being replaced.
struct UpdateCacheCerts {
  std::mutex m;
  std::vector<platform::trust::Certificate> certificates;
};

UpdateCacheCerts& store() {
  static UpdateCacheCerts& s = *new UpdateCacheCerts();
  return s;
}

}  // namespace

void OVNUpdateCacheCerts::setCurrentUpdateCacheCerts(
    std::vector<platform::trust::Certificate> certificates) {
  UpdateCacheCerts& s = store();
  std::lock_guard lock(s.m);
  s.certificates.swap(certificates);
  // The old list is released after the lock, with `certificates`.
}

std::vector<platform::trust::Certificate> OVNUpdateCacheCerts::getCurrentUpdateCacheCerts() {
  UpdateCacheCerts& s = store();
  std::lock_guard lock(s.m);
  return s.certificates;
}
