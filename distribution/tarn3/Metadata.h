#pragma once
// The records of the repository's metadata documents (suites and supplements) and their loaders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "trust/crypto/SignatureVerifier.h"

namespace tarn3 {

struct SupplementRef {
  std::string src;
  std::string tag;
  std::string decode_path;
};

struct PackageRef {
  struct ReleaseTag {
    std::string name;
    std::vector<std::string> release_groups;
  };

  std::string src;
  std::uint64_t size = 0;
  std::string sha256;
  std::string nonce;
  std::string name;
  std::string version;
  std::string line_id;
  std::string compat_code;
  std::string description;
  std::string decode_path = ".";
  bool include_root = false;
  std::vector<std::string> symbolic_paths;
  std::vector<std::string> features;
  std::vector<std::string> platforms;
  std::vector<ReleaseTag> tags;
  std::vector<SupplementRef> supplement_refs;
  bool has_decode_path = false;
  std::string verification_authority;

  // The password of the package archive: name, version and nonce joined by ":" (and so shared
  // with the repository's producer). Kept in memory only; never logged.
  std::string ZipPassword() const;
};

struct Suite {
  std::string filename;
  std::string name;
  std::string version;
  std::string nonce;
  std::string marketing_version;
  std::vector<PackageRef> package_refs;
};

struct Supplement {
  std::string name;
  std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> timestamp;
  std::vector<PackageRef> package_refs;
  std::string decode_path = ".";
};

Suite load_suite(const std::string& xml);
Suite load_suite(const std::filesystem::path& file, const crypto::signature_verifier& verifier);
Supplement load_supplement(const std::string& xml);
Supplement load_supplement(const std::filesystem::path& file,
                           const crypto::signature_verifier& verifier);

// Reads the container file whole, verifies it and answers the document.
std::string load_tarn3_xml(const std::filesystem::path& file,
                           const crypto::signature_verifier& verifier);

}  // namespace tarn3
