#pragma once
// Package archives: loading against their reference (size and SHA-256), extraction below a target
// folder that never writes outside it nor through a link, and pruning of files no package wrote.

#include <filesystem>
#include <functional>
#include <set>

#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/ZipReader.h"

namespace tarn3 {

// Entry path, relative target (which the filter may rewrite); true to extract.
using ExtractFilter =
    std::function<bool(const std::filesystem::path& entry, std::filesystem::path& relative)>;

// Throws when the file is missing or has another size or SHA-256 than the reference.
utilities::ZipReader load_package(const PackageRef& ref, const std::filesystem::path& file);

// The SHA-256 of a file's content as lower-case hex (empty content when it cannot be opened).
std::string file_sha256_hex(const std::filesystem::path& file);

void extract_package_filtered(const PackageRef& ref, utilities::ZipReader& reader,
                              const std::filesystem::path& target_dir,
                              std::set<std::filesystem::path>& extracted, ExtractFilter filter);

void prune_unextracted_files(const std::filesystem::path& target_dir,
                             const std::set<std::filesystem::path>& extracted);

}  // namespace tarn3
