/*
 * Loads root certificates from folders, then checks signed content against them. Verification
 * filters the records by algorithm, orders them, and takes them one at a time: first the
 * certificate chain, then the signature with the key from that certificate. The first record to
 * pass both ends the search. A record that fails either check is logged at debug level and the
 * next one is tried; running out of records throws.
 */
#include "trust/crypto/SignatureVerifier.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/Logging.h"
#include "trust/crypto/CryptoUtils.h"

namespace crypto {
namespace {

namespace fs = std::filesystem;
using orvlib::logging::LogLevel;

void LogDebug(const std::string& text) {
  orvlib::logging::LogInserter(orvlib::logging::ThreadLogger().get(), LogLevel::Debug) << text;
}

bool IsMissingOrNotAFolder(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // A missing path, or one that runs through a regular file, comes back as an error code. Other
  // errors, such as denied access, must not pass for an absent folder.
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return true;
    }
    throw fs::filesystem_error("Cannot examine certificate folder", path, ec);
  }
  return !fs::is_directory(status);
}

}  // namespace

signature_verifier::signature_verifier(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (IsMissingOrNotAFolder(folder)) {
      continue;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // The comparison is case-sensitive, so "root.CRT" is not read.
      if (entry.path().extension() == ".crt") {
        roots_.push_back(root_cert{orvlib::file::FileUtils::ReadFileText(entry.path())});
      }
    }
  }
}

signature_verifier::signature_verifier(const fs::path& folder)
    : signature_verifier(std::vector<fs::path>{folder}) {}

void signature_verifier::verify(const signed_blob& blob, int accepted) const {
  std::vector<const signed_blob::signature*> records;
  for (const auto& record : blob.signatures) {
    if ((record.algorithm & accepted) != 0) {
      records.push_back(&record);
    }
  }
  if (records.empty()) {
    throw std::runtime_error("Could not find any signatures: refusing to load unverified content");
  }
  // Highest value first; equal values keep their container order. The value filters and sorts but
  // is not handed to the checks below.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto* a, const auto* b) { return a->algorithm > b->algorithm; });

  for (const signed_blob::signature* record : records) {
    try {
      // The chain comes first: a key counts for nothing until its certificate leads to a root.
      crypto_utils::verify_certificate_chain_lists(record->certificate, record->intermediates,
                                                   roots_);
    } catch (const std::exception& e) {
      std::ostringstream message;
      message << "Could not verify the certificate chain: trying next set of certs: " << e.what();
      LogDebug(message.str());
      continue;
    }
    crypto_utils::X509Ptr certificate(crypto_utils::X509_decode(record->certificate));
    // An undecodable certificate gives a null key, which verify_signature refuses by throwing.
    crypto_utils::EvpPkey key(certificate.IsValid() ? X509_get_pubkey(certificate.Get()) : nullptr);
    try {
      crypto_utils::verify_signature(blob.data, record->signature, key.Get());
      return;
    } catch (const std::runtime_error& e) {
      std::ostringstream message;
      message << "Could not verify the signature trying next signature: " << e.what() << "\n";
      LogDebug(message.str());
    }
  }
  throw std::runtime_error("Could not verify any signatures: refusing to load unverified content");
}

}  // namespace crypto
