/*
 * Brings a local repository up to date by walking one configuration and fetching what is absent or
 * does not load. sync() resets the session's supplement state, clears stale temporaries, prepares
 * a second session for the previous selection and lets visit() drive the callbacks. Packages go
 * through three stages: the file already present, a delta against an older version, the full
 * download. New supplements wait as uncommitted files until the walk has returned.
 */
#include "distribution/tarn3/Sync.h"

#include <vector>

#include "distribution/tarn3/Deltas.h"
#include "distribution/tarn3/Fetch.h"
#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/Selection.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/SafeFile.h"
#include "network/utilities/HttpStringUtils.h"

namespace tarn3 {

namespace fs = std::filesystem;
using orvlib::logging::LogLevel;

namespace {

// Compared with line_id in adjust_platform_filter: the package of this line decides whether the
// platform filter is kept.
constexpr const char* kBasePackageLine = "7B3D52A0-6C1E-4A97-9F04-3E8B1D6C5A27";

// Loads the previous selection into a session of its own, which find_package_any_version later
// searches for delta bases. A failure is swallowed because it costs no more than the delta: the
// package can still be fetched whole.
std::unique_ptr<Session> create_session_pre_sync(const Session& session, const Repo& repo,
                                                 const std::optional<Config>& previous_config) {
  auto pre = std::make_unique<Session>(session.verifier);
  pre->suites = session.suites;
  if (previous_config) {
    try {
      (void)get_suites(*pre, repo, *previous_config,
                       FilterPackagesBy(PackageFilter::WithDecodePath, PackageFilter::FromSuite));
    } catch (const std::exception&) {
      // Only warms the caches with the previous selection's documents.
    }
  }
  return pre;
}

void sync_one_package(Session& session, Session& pre, const Repo& repo,
                      const std::string& source_url, const std::optional<Config>& previous_config,
                      const PackageRef& ref) {
  const fs::path file = repo.get_package_file(ref.src);
  std::error_code error;
  // Existence is not enough to keep a file: load_package must also accept it against `ref`,
  // otherwise control falls through to the download.
  if (fs::is_regular_file(file, error)) {
    try {
      (void)load_package(ref, file);
      return;
    } catch (const std::exception&) {
      // Damaged or outdated: fetched again below.
    }
  }
  // Below the threshold no delta is looked for and the package is fetched whole.
  if (ref.size >= session.delta_threshold) {
    const std::optional<PackageRef> old = find_package_any_version(pre, repo, previous_config, ref);
    if (old && fs::is_regular_file(repo.get_package_file(old->src), error)) {
      // Starts as the package name so that the warning below has something to print when
      // package_delta_filename itself throws.
      std::string deltaName = ref.name;
      try {
        deltaName = package_delta_filename(*old, ref);
        repo.sync_package_delta(session, deltaName, source_url);
        const fs::path deltaFile = repo.get_package_delta_file(deltaName);
        apply_package_delta(*old, repo.get_package_file(old->src), ref, file, deltaFile,
                            session.verifier);
        const std::uint64_t deltaSize = fs::file_size(deltaFile);
        // The comparison keeps the unsigned subtraction from wrapping: a package of 1000 bytes and
        // a delta of 300 add 700, a delta of 1200 adds 0.
        session.delta_bytes_saved += deltaSize < ref.size ? ref.size - deltaSize : 0;
        return;
      } catch (const std::exception& e) {
        ORVLIB_LOG(LogLevel::Warning) << "Delta " << deltaName << " failed: " << e.what();
        ORVLIB_LOG(LogLevel::Warning) << "Syncing full package instead";
      }
    }
  }
  repo.sync_package(session, ref, source_url);
}

}  // namespace

void setup_http_session(Session& session, const std::string& url) {
  // A reused connection keeps the proxy, timeouts and certificate setting it was made with; later
  // changes in session.http take effect when a new base URL forces a new connection.
  if (session.connection && session.connection->connection.baseURL() == url) return;
  session.connection =
      std::make_unique<Session::HttpConnection>(session.http.user_agent, session.http.proxy,
                                                utilities::HttpStringUtils::is_https_url(url), url);
  const auto& t = session.http.timeouts;
  session.connection->session.SetTimeouts(static_cast<int>(t[0]), static_cast<int>(t[1]),
                                          static_cast<int>(t[2]), static_cast<int>(t[3]));
  if (session.http.use_update_cache_certificates) {
    session.connection->session.SetUseOrvaneCertificateStore(true);
  }
}

bool is_supplement_loaded(Session& session, const std::string& name) {
  return session.supplements.count(name) != 0;
}

void adjust_platform_filter(const Suite& suite, std::string& platform_filter) {
  // rfind with position 0 is a prefix test; other filters are left alone.
  if (platform_filter.rfind("WIN_11_", 0) != 0) return;
  for (const auto& ref : suite.package_refs) {
    if (ref.line_id != kBasePackageLine) continue;
    for (const auto& platform : ref.platforms) {
      if (platform == platform_filter) {
        ORVLIB_LOG(LogLevel::Info) << "Platform filter kept as " << platform_filter;
        return;
      }
    }
    // The prefix "WIN_11_" has seven characters, so "WIN_11_X64" becomes "WIN_10_X64".
    const std::string adjusted = "WIN_10_" + platform_filter.substr(7);
    ORVLIB_LOG(LogLevel::Info) << "Adjusted platform filter from " << platform_filter << " to "
                               << adjusted;
    platform_filter = adjusted;
    // The first package of the base line settles the matter. A suite without one leaves the filter
    // unchanged.
    return;
  }
}

void sync(Session& session, const Repo& repo, const std::string& source_url, Config& config,
          const std::optional<Config>& previous_config) {
  ORVLIB_LOG(LogLevel::Debug) << "sync()";
  // Without this, names left from an earlier sync would make on_supplement_name return early and
  // skip their refresh.
  session.supplements.clear();
  session.supplements_not_refreshed.clear();
  // What a killed sync left half-written (a full package, perhaps) goes before anything else.
  repo.remove_stale_temporaries();
  auto pre = create_session_pre_sync(session, repo, previous_config);
  if (utilities::HttpStringUtils::is_http_or_https_url(source_url)) {
    setup_http_session(session, source_url);
  }
  // Must outlive the walk: if visit() throws, these committers are destroyed without Commit and
  // the old supplements stay in place.
  std::vector<orvlib::file::SafeFileCommitter> pending;
  Visitor visitor;
  visitor.on_suite_name = [&](const std::string& name) {
    std::error_code error;
    if (fs::is_regular_file(repo.get_suite_file(name), error)) {
      try {
        (void)load_suite_cached(session, repo, name);
        return;
      } catch (const std::exception&) {
        // Fetched again below.
      }
    }
    repo.sync_suite(session, name, source_url);
  };
  // Writes into the caller's config in the middle of the walk, so the changed filter is still
  // there after sync() returns.
  visitor.on_suite = [&](Suite& suite) {
    if (config.platform_filter) adjust_platform_filter(suite, *config.platform_filter);
  };
  visitor.on_supplement_name = [&](const std::string& name) {
    if (is_supplement_loaded(session, name)) return;
    orvlib::file::SafeFileCommitter committer(repo.get_supplement_file(name));
    // A false result leaves the committer to be destroyed uncommitted at the end of this callback,
    // which keeps the present file.
    if (repo.refresh_supplement(session, name, source_url, committer.GetTempFile())) {
      pending.push_back(std::move(committer));
    }
  };
  visitor.on_package = [&](PackageRef& ref) {
    sync_one_package(session, *pre, repo, source_url, previous_config, ref);
  };
  visit(session, repo, config, visitor);
  for (auto& committer : pending) committer.Commit();
}

}  // namespace tarn3
