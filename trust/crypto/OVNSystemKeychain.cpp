/*
 * Keeps one process-wide list of root certificates behind a mutex. The list is read while the lock
 * is held, so callers racing for the first read wait and then share one list. Changing the path
 * leaves the kept list alone until refreshRootCAs runs.
 */
#include "trust/crypto/OVNSystemKeychain.h"

#include <mutex>

#include "platform/trust/SystemAnchors.h"

namespace {

// Stands in for the serial queue "com.orvane.systemkeychain.taskqueue".
std::mutex& TaskQueue() {
  static std::mutex queue;
  return queue;
}

struct State {
  std::shared_ptr<const OVNSystemKeychain::CertificateList> rootCAs;
};

State& Kept() {
  // Never deleted, so threads still running during static destruction can use it.
  static State& state = *new State();
  return state;
}

// Null when the bundle cannot be read or holds no certificate.
std::shared_ptr<const OVNSystemKeychain::CertificateList> CopyAnchorCertificates() {
  auto list = std::make_shared<OVNSystemKeychain::CertificateList>(
      platform::trust::readCertificateBundle(platform::trust::systemAnchorsPath()));
  if (list->empty()) return nullptr;
  return list;
}

}  // namespace

std::shared_ptr<const OVNSystemKeychain::CertificateList> OVNSystemKeychain::rootCAs() {
  std::lock_guard<std::mutex> lock(TaskQueue());
  // Null is not a kept result: a failed read is tried again here.
  if (!Kept().rootCAs) {
    Kept().rootCAs = CopyAnchorCertificates();
  }
  return Kept().rootCAs;
}

void OVNSystemKeychain::refreshRootCAs() {
  std::lock_guard<std::mutex> lock(TaskQueue());
  // A failed read replaces the old list with null too.
  Kept().rootCAs = CopyAnchorCertificates();
}

std::filesystem::path OVNSystemKeychain::anchorCertificatesPath() {
  return platform::trust::systemAnchorsPath();
}

void OVNSystemKeychain::setAnchorCertificatesPath(const std::filesystem::path& path) {
  platform::trust::setSystemAnchorsPath(path);
}
