#pragma once
// Package deltas: a signed container whose payload is a zip archive with "delta.xml" (copy-file,
// patch-file, create-file instructions) and the patches and new files it names. The archive is
// read from the verified payload in memory, and the new package is written beside `to_file` and
// renamed onto it only once its size and SHA-256 match the new reference.

#include <filesystem>
#include <string>

#include "distribution/tarn3/Metadata.h"
#include "trust/crypto/SignatureVerifier.h"

namespace tarn3 {

// name + "_" + old version + "." + old nonce + "_" + new version + "." + new nonce + ".dat".
std::string package_delta_filename(const PackageRef& from, const PackageRef& to);

void apply_package_delta(const PackageRef& from, const std::filesystem::path& from_file,
                         const PackageRef& to, const std::filesystem::path& to_file,
                         const std::filesystem::path& delta_file,
                         const crypto::signature_verifier& verifier);

// The same without the signature check (the container is still parsed and its payload used).
void apply_verified_package_delta(const PackageRef& from, const std::filesystem::path& from_file,
                                  const PackageRef& to, const std::filesystem::path& to_file,
                                  const std::filesystem::path& delta_file);

}  // namespace tarn3
