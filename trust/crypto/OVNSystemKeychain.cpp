#include "trust/crypto/OVNSystemKeychain.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/crypto/OpenSSL.h"

namespace {

// Stands in for the serial queue "com.orvane.systemkeychain.taskqueue".
std::mutex& TaskQueue() {
  static std::mutex queue;
  return queue;
}

struct State {
  std::shared_ptr<const OVNSystemKeychain::CertificateList> rootCAs;
  std::optional<std::filesystem::path> path;
};

State& Kept() {
  static State& state = *new State();
  return state;
}

std::filesystem::path DefaultPath() {
  const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return fromEnvironment;
  }
  return X509_get_default_cert_file();
}

// Null when the bundle cannot be read or holds no certificate.
std::shared_ptr<const OVNSystemKeychain::CertificateList> CopyAnchorCertificates(
    const std::filesystem::path& path) {
  platform::crypto::BIOPtr file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    ERR_clear_error();
    return nullptr;
  }
  auto list = std::make_shared<OVNSystemKeychain::CertificateList>();
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    list->emplace_back(certificate, X509_free);
  }
  ERR_clear_error();
  if (list->empty()) {
    return nullptr;
  }
  return list;
}

std::filesystem::path PathLocked() { return Kept().path ? *Kept().path : DefaultPath(); }

}  // namespace

std::shared_ptr<const OVNSystemKeychain::CertificateList> OVNSystemKeychain::rootCAs() {
  std::lock_guard<std::mutex> lock(TaskQueue());
  if (!Kept().rootCAs) {
    Kept().rootCAs = CopyAnchorCertificates(PathLocked());
  }
  return Kept().rootCAs;
}

void OVNSystemKeychain::refreshRootCAs() {
  std::lock_guard<std::mutex> lock(TaskQueue());
  Kept().rootCAs = CopyAnchorCertificates(PathLocked());
}

std::filesystem::path OVNSystemKeychain::anchorCertificatesPath() {
  std::lock_guard<std::mutex> lock(TaskQueue());
  return PathLocked();
}

void OVNSystemKeychain::setAnchorCertificatesPath(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(TaskQueue());
  Kept().path = path;
}
