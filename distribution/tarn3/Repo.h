#pragma once
// The local package repository: one folder per kind of file ("suite", "supplement", "package",
// "delta"), an optional mirror laid out the same way, and the purge of files no longer kept.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/Session.h"

namespace tarn3 {

class Repo {
 public:
  explicit Repo(std::filesystem::path root) : root(std::move(root)) {}
  Repo(std::filesystem::path root, std::filesystem::path mirror)
      : root(std::move(root)), mirror(std::move(mirror)) {}

  // root / kind / name. Each name must be a single file name: empty, "." , ".." and names holding
  // a "/" are refused with a runtime error before any path is formed.
  std::filesystem::path get_suite_file(const std::string& name) const;
  std::filesystem::path get_supplement_file(const std::string& name) const;
  std::filesystem::path get_package_file(const std::string& name) const;
  std::filesystem::path get_package_delta_file(const std::string& name) const;

  // Each deletes, below its kind folder, every regular file whose name is not kept, then the
  // sub-folders left empty. A missing kind folder is nothing to purge (a Warning).
  // Fetches the suite file `name` from the mirror or from base_url + "/suite/" + name, verifies
  // it with the session's root certificates, checks that its content names the same file, and
  // only then moves it into place and records it in the session. Throws on any failure, and
  // nothing is written to the suite file then.
  void sync_suite(Session& session, const std::string& name, const std::string& base_url) const;

  // A package fetched from the mirror or the source with exactly its declared size, checked
  // (size, digest, archive) before it replaces the repository's file.
  void sync_package(Session& session, const PackageRef& ref, const std::string& base_url) const;
  // A delta file (at most 100 MiB), checked only when it is applied.
  void sync_package_delta(Session& session, const std::string& delta_name,
                          const std::string& base_url) const;
  // Fetches the supplement into temp_file, conditionally when a valid copy is cached; true when
  // temp_file holds the supplement to keep, false when the cached one stays (the fetched one is
  // invalid or older). Either way the kept supplement is recorded in the session.
  bool refresh_supplement(Session& session, const std::string& supplement_name,
                          const std::string& base_url,
                          const std::filesystem::path& temp_file) const;

  void purge_suites(const std::set<std::string>& keep) const;
  void purge_supplements(const std::set<std::string>& keep) const;
  void purge_packages(const std::set<std::string>& keep) const;
  void purge_package_deltas(const std::set<std::string>& keep) const;
  // Removes the temporary files that an interrupted sync left in the four folders (named
  // "~<name>~<thread>~<counter>.tmp" by the committers that write there); nothing else. Run by
  // sync before it fetches anything: one sync at a time works on a repository.
  void remove_stale_temporaries() const;

  std::filesystem::path root;
  std::optional<std::filesystem::path> mirror;
};

// Throws std::runtime_error unless `name` is one plain file name.
void check_single_name(const std::string& name);

// "tarn3." + name + "_" + version + "." + nonce + ".dat"; a logic error when one is empty.
std::string suite_filename(const Suite& suite);
// "tarn3." + src + ".dat".
std::string supplement_filename(const std::string& src);

std::optional<std::filesystem::path> get_mirror_file(
    const std::optional<std::filesystem::path>& mirror, const std::string& folder,
    const std::string& name);
// Runs fetch("file:" + mirror file) when the mirror file is a regular file; a failure is logged
// as a Warning and answers false.
bool try_copy_from_mirror(const std::optional<std::filesystem::path>& mirror_file,
                          const std::function<void(const std::string&)>& fetch);
// Copies a newly fetched file into the mirror; failures are only logged.
void try_copy_to_mirror(const std::filesystem::path& file,
                        const std::optional<std::filesystem::path>& mirror_file);

}  // namespace tarn3
