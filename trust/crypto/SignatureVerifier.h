#pragma once
// Accepts signed content only when one of its SHA-384 signatures was made by a certificate that
// chains, through the intermediates travelling with it, to a root certificate given as a ".crt"
// file. A verifier is read-only after construction, so threads may share it.

#include <filesystem>
#include <string>
#include <vector>

namespace crypto {

struct root_cert {
  std::string pem;  // the whole text of one ".crt" file
};

struct signed_blob {
  struct signature {
    int algorithm = 0;                       // a hash_algo value
    std::string signature;                   // Base64 of the raw signature bytes
    std::string certificate;                 // signing certificate, PEM
    std::vector<std::string> intermediates;  // PEM, in container order
  };
  std::string data;  // the exact bytes the signatures cover
  std::vector<signature> signatures;
};

class signature_verifier {
 public:
  // Reads every "*.crt" directly inside each folder; a missing path or one that is not a folder
  // is skipped, a folder that cannot be listed or a file that cannot be read throws.
  explicit signature_verifier(const std::vector<std::filesystem::path>& folders);
  explicit signature_verifier(const std::filesystem::path& folder);

  // Returns when the blob is accepted; throws std::runtime_error otherwise. `accepted` is a mask
  // of hash_algo values.
  void verify(const signed_blob& blob, int accepted) const;

  const std::vector<root_cert>& roots() const { return roots_; }

 private:
  std::vector<root_cert> roots_;
};

}  // namespace crypto
