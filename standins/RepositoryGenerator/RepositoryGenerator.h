#pragma once
// The repository's producer, as a stand-in: from a JSON manifest it writes a real package
// repository (signed suites and supplements, encrypted packages with hash records, deltas made
// with Debian's bsdiff program, the root certificate), so that tests and the end-to-end run work
// on the same files a device would download. Manifest: docs/standins.md.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "distribution/tarn3/Metadata.h"

namespace standins::repository {

// Root, intermediate and signer; the signer signs containers with SHA-384.
class Pki {
 public:
  static Pki Generate(const std::string& label);
  // PEM files: three certificates and the signer's private key.
  static Pki Load(const std::filesystem::path& root, const std::filesystem::path& intermediate,
                  const std::filesystem::path& signer, const std::filesystem::path& signerKey);

  std::string RootPem() const;
  std::string IntermediateDer() const;
  std::string SignerDer() const;
  // Raw signature of the bytes with the signer's key over SHA-384.
  std::string Sign(const std::string& bytes) const;

  struct Item;  // a key and its certificate

 private:
  std::shared_ptr<Item> root_, intermediate_, signer_;
};

// A TRN3 container of the payload with one record per algorithm code (each a SHA-384
// signature by the signer, with the intermediate).
std::string SignContainer(const Pki& pki, const std::string& payload, std::uint32_t encoding,
                          const std::vector<std::uint16_t>& algorithms = {8});

struct PackageFile {
  std::string name;
  std::string content;
  std::time_t mtime = 0;
  std::time_t atime = 0;
  std::time_t ctime = 0;
  std::string salt;  // 16 bytes; chosen when empty and recorded here
};

// The publisher's LZMA preset, and the one the client rebuilds a package from its delta with.
constexpr int kPublisherLzmaPreset = 9;

// Writes the package archive (method 14, LZMA preset `preset`, WinZip AES with the reference's
// password and each file's salt, SHA-256 hash records) and sets `ref.size` and `ref.sha256`.
void WritePackage(tarn3::PackageRef& ref, std::vector<PackageFile>& files,
                  const std::filesystem::path& path, int preset = kPublisherLzmaPreset);

// The delta from one package version to the next, as an encoding-0 container: copy-file for
// unchanged entries, patch-file (Debian's bsdiff program) for changed ones, create-file for new
// ones, its entries compressed with `preset`. `work` is a scratch folder.
std::string MakeDelta(const Pki& pki, const tarn3::PackageRef& from,
                      const std::vector<PackageFile>& fromFiles, const tarn3::PackageRef& to,
                      const std::vector<PackageFile>& toFiles, const std::filesystem::path& work,
                      int preset = kPublisherLzmaPreset);

std::string SuiteXml(const tarn3::Suite& suite);
std::string SupplementXml(const std::string& name, std::time_t timestamp,
                          const std::vector<tarn3::PackageRef>& refs);
std::string FormatTimestamp(std::time_t t);

// Writes the whole repository described by the manifest below `output`; relative file paths
// in the manifest are taken from `base`. Throws std::runtime_error on a bad manifest.
void Generate(const nlohmann::json& manifest, const std::filesystem::path& output,
              const std::filesystem::path& base);

}  // namespace standins::repository
