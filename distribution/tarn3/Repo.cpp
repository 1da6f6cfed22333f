/*
 * Maps names to files under one root with a folder for each kind (suite, supplement, package,
 * delta), fills those folders from a mirror or a base URL, and deletes what is no longer wanted. A
 * suite, package or delta is downloaded to a committer's temporary file and committed onto its
 * target only when the checks made here have passed; one that came from the base URL is then
 * copied to the mirror. A supplement goes to the caller's temporary file instead and uses no
 * mirror. The Session passed in gathers counters, loaded suites and supplements, and the reasons
 * for refused refreshes.
 */
#include "distribution/tarn3/Repo.h"

#include <regex>
#include <stdexcept>
#include <system_error>

#include "distribution/tarn3/Fetch.h"
#include "distribution/tarn3/Packages.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/SafeFile.h"
#include "foundation/orvlib/StringUtils.h"
#include "foundation/orvlib/TreeVisitor.h"
#include "network/utilities/HttpStringUtils.h"

namespace tarn3 {

namespace fs = std::filesystem;
using orvlib::logging::LogLevel;
using orvlib::string::PathToUtf8;

// Runs before a name is joined to a folder, so that the result is a direct child of that folder:
// "a/b" and ".." fail, "a..b" passes.
void check_single_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::runtime_error("Invalid repository file name: '" + name + "'");
  }
}

namespace {

fs::path kind_file(const fs::path& root, const char* kind, const std::string& name) {
  check_single_name(name);
  return root / kind / orvlib::string::Utf8ToPath(name);
}

// One walk does both jobs: going down it deletes regular files whose name is not in `keep`, in the
// other direction it deletes folders found empty. A file or folder that cannot be removed is
// logged and the walk goes on.
void purge_internal(const fs::path& root, const char* kind, const std::set<std::string>& keep) {
  const fs::path folder = root / kind;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    // Nothing was ever fetched of this kind: nothing to purge.
    ORVLIB_LOG(LogLevel::Warning) << "No " << kind << " present in " << PathToUtf8(root)
                                  << " to purge";
    return;
  }
  orvlib::file::TreeVisitor::Visit(folder, [&](const fs::directory_entry& entry,
                                               orvlib::file::TreeVisitor::Direction direction) {
    const fs::path& path = entry.path();
    if (direction == orvlib::file::TreeVisitor::Direction::Down) {
      // symlink_status looks at the link itself, so a link is left alone, and a folder that still
      // holds one is not empty and stays.
      if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) {
        return;
      }
      // Only the last path element is compared: with "a.dat" in `keep`, a file "sub/a.dat" stays
      // too.
      if (keep.count(PathToUtf8(path.filename())) != 0) {
        return;
      }
      ORVLIB_LOG(LogLevel::Info) << "Purging " << PathToUtf8(path);
      fs::remove(path, error);
      if (error) {
        ORVLIB_LOG(LogLevel::Warning) << orvlib::string::FormatSystemErrorMessage(
            error.value(), "Failed to remove " + PathToUtf8(path));
      }
      return;
    }
    // The folder of the kind itself stays, even when nothing is left in it.
    if (path == folder) {
      return;
    }
    const bool empty = fs::is_empty(path, error);
    if (error || !empty) {
      return;
    }
    ORVLIB_LOG(LogLevel::Info) << "Purging dir " << PathToUtf8(path) << "\\";
    fs::remove(path, error);
    if (error) {
      ORVLIB_LOG(LogLevel::Warning) << orvlib::string::FormatSystemErrorMessage(
          error.value(), "Failed to remove dir " + PathToUtf8(path));
    }
  });
}

}  // namespace

// The kind strings here must match those in the purge methods and in remove_stale_temporaries, or
// files would be stored where no cleaning looks for them.
fs::path Repo::get_suite_file(const std::string& name) const {
  return kind_file(root, "suite", name);
}
fs::path Repo::get_supplement_file(const std::string& name) const {
  return kind_file(root, "supplement", name);
}
fs::path Repo::get_package_file(const std::string& name) const {
  return kind_file(root, "package", name);
}
fs::path Repo::get_package_delta_file(const std::string& name) const {
  return kind_file(root, "delta", name);
}

void Repo::purge_suites(const std::set<std::string>& keep) const {
  purge_internal(root, "suite", keep);
}
void Repo::purge_supplements(const std::set<std::string>& keep) const {
  purge_internal(root, "supplement", keep);
}
void Repo::purge_packages(const std::set<std::string>& keep) const {
  purge_internal(root, "package", keep);
}
// An empty `keep` deletes every regular file of the kind, which is how purge() clears the deltas.
void Repo::purge_package_deltas(const std::set<std::string>& keep) const {
  purge_internal(root, "delta", keep);
}

namespace {

// "~<name>~<digits>~<digits>.tmp": the name a SafeFileCommitter gives the temporary file.
bool IsCommitterTemporary(const std::string& name) {
  // Built once, on the first call. regex_match needs the whole name to fit: "~a.dat~12~34.tmp"
  // does, "a.dat" and "~a.dat~12.tmp" do not.
  static const std::regex pattern(R"(~.+~[0-9]+~[0-9]+\.tmp)");
  return std::regex_match(name, pattern);
}

}  // namespace

// Judges a file by its name and type alone, not by its age, so it must not run while a committer
// is still writing in these folders. Subfolders are not searched.
void Repo::remove_stale_temporaries() const {
  for (const char* kind : {"suite", "supplement", "package", "delta"}) {
    std::error_code error;
    // A kind whose folder is missing sets `error`, which skips this loop; the next kind starts
    // with a fresh code.
    for (fs::directory_iterator it(root / kind, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = PathToUtf8(it->path().filename());
      std::error_code statusError;
      if (!IsCommitterTemporary(name) || !fs::is_regular_file(it->symlink_status(statusError)) ||
          statusError) {
        continue;
      }
      ORVLIB_LOG(LogLevel::Info) << "Removing stale temporary file " << PathToUtf8(it->path());
      std::error_code removeError;
      fs::remove(it->path(), removeError);
      if (removeError) {
        ORVLIB_LOG(LogLevel::Warning) << orvlib::string::FormatSystemErrorMessage(
            removeError.value(), "Failed to remove " + PathToUtf8(it->path()));
      }
    }
  }
}

std::string suite_filename(const Suite& suite) {
  // Each part goes into the name, so none may be blank. Name "a", version "1.2" and nonce "x" give
  // "tarn3.a_1.2.x.dat".
  if (suite.name.empty() || suite.version.empty() || suite.nonce.empty()) {
    throw std::logic_error("Cannot calculate suite_filename: missing name/version/nonce");
  }
  return "tarn3." + suite.name + "_" + suite.version + "." + suite.nonce + ".dat";
}

std::string supplement_filename(const std::string& src) { return "tarn3." + src + ".dat"; }

// The mirror has the same layout as the repository root, one folder for each kind. Without a
// mirror the result is empty and the name is not checked.
std::optional<fs::path> get_mirror_file(const std::optional<fs::path>& mirror,
                                        const std::string& folder, const std::string& name) {
  if (!mirror) {
    return std::nullopt;
  }
  check_single_name(name);
  return *mirror / folder / orvlib::string::Utf8ToPath(name);
}

// True only when `fetch` completed. A missing mirror copy and one that `fetch` refuses both give
// false, which tells the caller to go to the source.
bool try_copy_from_mirror(const std::optional<fs::path>& mirror_file,
                          const std::function<void(const std::string&)>& fetch) {
  std::error_code error;
  if (!mirror_file || !fs::is_regular_file(*mirror_file, error)) {
    return false;
  }
  try {
    // Going through `fetch` with a file URL puts the mirror's copy through the same checks as a
    // download.
    fetch("file:" + PathToUtf8(*mirror_file));
    return true;
  } catch (const std::exception& e) {
    ORVLIB_LOG(LogLevel::Warning) << "Error syncing from mirror: " << e.what();
    return false;
  }
}

void try_copy_to_mirror(const fs::path& file, const std::optional<fs::path>& mirror_file) {
  if (!mirror_file) {
    return;
  }
  // The file is already in the repository at this point, so a mirror that cannot be written costs
  // a warning and does not fail the sync.
  try {
    ORVLIB_LOG(LogLevel::Info) << "Copying newly-synced file to secondary location: "
                               << PathToUtf8(*mirror_file);
    fs::create_directories(mirror_file->parent_path());
    // Overwriting matters when the mirror held a copy that was refused: the newly fetched file
    // takes its place.
    fs::copy_file(file, *mirror_file, fs::copy_options::overwrite_existing);
  } catch (const std::exception& e) {
    ORVLIB_LOG(LogLevel::Warning) << "Failed to copy newly synced file to secondary location: "
                                  << e.what();
  }
}

// Leaves the suite both in the repository and in session.suites under `name`, or throws when the
// source fails too.
void Repo::sync_suite(Session& session, const std::string& name,
                      const std::string& base_url) const {
  const fs::path target = get_suite_file(name);
  const auto mirrorFile = get_mirror_file(mirror, "suite", name);
  const auto fetch = [&](const std::string& url) {
    orvlib::file::SafeFileCommitter committer(target);
    ORVLIB_LOG(orvlib::logging::LogLevel::Info) << "Syncing suite " << name;
    const std::uint64_t bytes =
        sync_url(session, url, 262144, MaxSizeCheck::AtMost, committer.GetTempFile());
    // Counted as soon as the transfer is done, so a file that is refused below is counted as well.
    session.suite_bytes += bytes;
    session.suites_synced += 1;
    Suite suite = load_suite(committer.GetTempFile(), session.verifier);
    // A suite can load correctly and still be another one than was asked for; its computed name
    // shows that. suite_filename throws without a nonce, so such a suite is kept under the
    // requested name.
    if (!suite.nonce.empty()) {
      const std::string computed = suite_filename(suite);
      if (computed != name) {
        throw std::runtime_error("Error syncing suite " + name +
                                 ": found valid but unexpected suite " + computed);
      }
    }
    // The commit comes before the session entry, so session.suites never names a suite whose file
    // did not reach its place.
    committer.Commit();
    suite.filename = name;
    session.suites[name] = std::move(suite);
  };
  if (!try_copy_from_mirror(mirrorFile, fetch)) {
    fetch(utilities::HttpStringUtils::join(utilities::HttpStringUtils::join(base_url, "suite"),
                                           name));
    try_copy_to_mirror(target, mirrorFile);
  }
}

namespace {

using utilities::HttpStringUtils::join;

// The frame shared by packages and deltas: the mirror copy first, else the source, and a newly
// fetched file copied into the mirror.
void fetchThroughMirror(const std::optional<fs::path>& mirror_file, const fs::path& target,
                        const std::string& url,
                        const std::function<void(const std::string&)>& fetch) {
  if (try_copy_from_mirror(mirror_file, fetch)) return;
  // An exception from here goes to the caller, and the mirror is then left untouched.
  fetch(url);
  try_copy_to_mirror(target, mirror_file);
}

}  // namespace

void Repo::sync_package(Session& session, const PackageRef& ref,
                        const std::string& base_url) const {
  const fs::path target = get_package_file(ref.src);
  const auto fetch = [&](const std::string& url) {
    orvlib::file::SafeFileCommitter committer(target);
    ORVLIB_LOG(orvlib::logging::LogLevel::Info)
        << "Syncing package " << ref.src << " (" << ref.size << " bytes)";
    // The reference states the size, so it must match exactly, unlike the upper limits used for
    // the other kinds.
    const std::uint64_t bytes =
        sync_url(session, url, ref.size, MaxSizeCheck::Exact, committer.GetTempFile(), std::nullopt,
                 ref.verification_authority);
    session.package_bytes += bytes;
    session.packages_synced += 1;
    // Called for its exceptions: it compares size and SHA-256 with the reference. The reader it
    // returns is dropped at once, before the commit moves the file.
    load_package(ref, committer.GetTempFile());
    committer.Commit();
  };
  fetchThroughMirror(get_mirror_file(mirror, "package", ref.src), target,
                     join(join(base_url, "package"), ref.src), fetch);
}

void Repo::sync_package_delta(Session& session, const std::string& delta_name,
                              const std::string& base_url) const {
  const fs::path target = get_package_delta_file(delta_name);
  const auto fetch = [&](const std::string& url) {
    orvlib::file::SafeFileCommitter committer(target);
    ORVLIB_LOG(orvlib::logging::LogLevel::Info) << "Syncing package delta " << delta_name;
    // Only the delta's name is known here, not its size, so the limit is an upper bound: 104857600
    // bytes, or 100 MiB.
    const std::uint64_t bytes =
        sync_url(session, url, 104857600, MaxSizeCheck::AtMost, committer.GetTempFile());
    session.delta_bytes += bytes;
    session.deltas_synced += 1;
    committer.Commit();
  };
  fetchThroughMirror(get_mirror_file(mirror, "delta", delta_name), target,
                     join(join(base_url, "delta"), delta_name), fetch);
}

// True means the synced supplement was accepted: it is in session.supplements and its file is
// still `temp_file`, since the repository's own file is not written here. False means the cached
// one stays in use. Throws when the transfer fails, or when the synced one is invalid and there is
// no cached one.
bool Repo::refresh_supplement(Session& session, const std::string& supplement_name,
                              const std::string& base_url, const fs::path& temp_file) const {
  const fs::path file = get_supplement_file(supplement_name);
  const std::string url = join(join(base_url, "supplement"), supplement_name);
  std::optional<Supplement> cached;
  std::optional<fs::path> cachedFile;
  std::error_code error;
  if (fs::is_regular_file(file, error)) {
    ORVLIB_LOG(orvlib::logging::LogLevel::Info) << "Refreshing supplement " << supplement_name;
    try {
      cached = load_supplement(file, session.verifier);
      // Set only after the load succeeded, so sync_url is not given a cached file that cannot be
      // used.
      cachedFile = file;
    } catch (const std::exception&) {
      // A cached supplement that does not load is treated as absent, so there is nothing to fall
      // back on later.
      cached.reset();
    }
  } else {
    ORVLIB_LOG(orvlib::logging::LogLevel::Info) << "Syncing supplement " << supplement_name;
  }
  const std::uint64_t bytes = sync_url(session, url, 262144, MaxSizeCheck::AtMost, temp_file,
                                       cachedFile, std::nullopt, ResumePolicy::Resume);
  // A result of 0 is not counted as a sync, yet `temp_file` is loaded below in either case.
  if (bytes != 0) {
    session.supplement_bytes += bytes;
    session.supplements_synced += 1;
  }
  // A refused refresh keeps the cached supplement, and is an error the caller gets to see: the
  // packages of the sync may need the newer one.
  const auto refuse = [&](const std::string& reason) {
    ORVLIB_LOG(orvlib::logging::LogLevel::Error)
        << "Supplement " << supplement_name << " not refreshed, the cached one is kept: " << reason;
    session.supplements_rejected += 1;
    session.supplements_not_refreshed[supplement_name] = reason;
    // Needs a cached supplement and empties it, so both callers make sure there is one and return
    // straight after.
    session.supplements[supplement_name] = std::move(*cached);
    return false;
  };
  Supplement fresh;
  try {
    fresh = load_supplement(temp_file, session.verifier);
  } catch (const std::exception& e) {
    if (!cached) throw;
    ORVLIB_LOG(orvlib::logging::LogLevel::Warning)
        << "Synced invalid supplement: falling back to cached supplement: " << e.what();
    return refuse(std::string("the synced one is invalid: ") + e.what());
  }
  // Keeps an older supplement from replacing a newer one. With the cached one at 200, a synced one
  // at 100 is refused; one at 200 is accepted, as equal timestamps pass.
  if (cached && cached->timestamp > fresh.timestamp) {
    ORVLIB_LOG(orvlib::logging::LogLevel::Warning)
        << "Already-synced supplement is newer than refreshed supplement: refusing the refresh";
    return refuse("the synced one is older than the cached one");
  }
  session.supplements[supplement_name] = std::move(fresh);
  return true;
}

}  // namespace tarn3
