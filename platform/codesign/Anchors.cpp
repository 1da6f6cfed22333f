/*
 * Collects trusted roots from a folder of certificate files and tests membership in such a list.
 * Loading lists the matching files, sorts them, then tries each as PEM and falls back to DER. An
 * unreadable folder or file adds nothing and raises no error, so an empty result is possible.
 */
#include "platform/codesign/Anchors.h"

#include "platform/sys/Paths.h"

#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace platform::codesign {

std::string vendorAnchorsDirectory() { return platform::sys::path(kVendorAnchorsFolder); }

std::vector<Certificate> loadVendorAnchors() { return loadAnchorsFrom(vendorAnchorsDirectory()); }

std::vector<Certificate> loadAnchorsFrom(const std::string& directory) {
  std::vector<Certificate> anchors;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension().string();
    if ((ext == ".pem" || ext == ".crt" || ext == ".cer" || ext == ".der") &&
        it->is_regular_file(ec)) {
      files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the order of the anchors repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    BIOPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
      continue;
    }
    bool any = false;
    // A PEM file may hold several certificates, so reading goes on until it fails.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      anchors.push_back(shareCertificate(cert));
      any = true;
    }
    if (!any) {
      // Opened afresh because the PEM attempt has already consumed the first stream.
      BIOPtr der(BIO_new_file(file.c_str(), "r"));
      if (X509* cert = der ? d2i_X509_bio(der.get(), nullptr) : nullptr) {
        anchors.push_back(shareCertificate(cert));
      }
    }
    openSSLError();
  }
  return anchors;
}

// X509_cmp compares whole certificates, so a reissued root with the same subject does not match.
bool containsCertificate(const std::vector<Certificate>& set, const X509* cert) {
  return std::any_of(set.begin(), set.end(),
                     [&](const Certificate& c) { return X509_cmp(c.get(), cert) == 0; });
}

}  // namespace platform::codesign
