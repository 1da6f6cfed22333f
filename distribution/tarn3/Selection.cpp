/*
 * Finds what a sync configuration selects and hands each document and package to a visitor's
 * callbacks. visit works in three stages: the suites fill two stacks, the supplement stack is
 * emptied while it may still grow, and the package stack comes last. include_package_refs narrows
 * a document's refs before any are stacked. Loaded documents and progress counters live in the
 * Session, so a later walk reuses the documents but starts the counters afresh.
 * find_package_any_version and get_suites are the same walk with visitors of their own.
 */
#include "distribution/tarn3/Selection.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "foundation/orvlib/FileUtils.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/StringUtils.h"

namespace tarn3 {

namespace fs = std::filesystem;
using orvlib::logging::LogLevel;

namespace {

// False when either range is empty, so callers for which an empty list means no restriction must
// test for that first.
template <class Range1, class Range2>
bool any_matching_strings(const Range1& first, const Range2& second) {
  for (const auto& item : first) {
    if (std::find(std::begin(second), std::end(second), item) != std::end(second)) {
      return true;
    }
  }
  return false;
}

void report(Session& session) {
  if (session.progress_callback) {
    session.progress_callback(session.progress);
  }
}

// Work left for one visit call. Both lists are used last in, first out, so packages reach the
// visitor in the reverse of the order they were found.
struct Stacks {
  std::vector<SupplementRef> supplements;
  std::vector<PackageRef> packages;
};

// A suite passes an empty base and no tag; a supplement passes its own decode path and the tag of
// the reference that led to it. Totals grow here as refs are found, so they are not final until
// the supplement stack is empty.
template <class Doc>
void slurp_dependencies(Session& session, const Config& config, const Visitor& visitor,
                        Stacks& stacks, const Doc& doc, const std::string& origin,
                        const std::string& base, const std::optional<std::string>& tag) {
  for (const PackageRef& chosen : include_package_refs(doc.name, doc.package_refs, config, tag)) {
    PackageRef ref = chosen;
    ref.decode_path =
        decode_path(orvlib::string::Utf8ToPath(base), orvlib::string::Utf8ToPath(ref.decode_path));
    ref.verification_authority = origin;
    if (visitor.on_symbol) {
      for (const auto& symbol : ref.symbolic_paths) {
        visitor.on_symbol(symbol, SymbolDef{ref.decode_path, ref.src});
      }
    }
    stacks.packages.push_back(ref);
    session.progress.packages_total += 1;
    session.progress.bytes_total += ref.size;
    ORVLIB_LOG(LogLevel::Debug) << "Including package-ref " << ref.src;
    for (const SupplementRef& supplementRef : ref.supplement_refs) {
      SupplementRef copy = supplementRef;
      // Paths nest: with base "a", package path "b" and supplement path "c" this gives a/b/c, if
      // sanitising changes nothing, and the supplement's own packages go below that.
      copy.decode_path = decode_path(orvlib::string::Utf8ToPath(ref.decode_path),
                                     orvlib::string::Utf8ToPath(copy.decode_path));
      stacks.supplements.push_back(copy);
      session.progress.supplements_total += 1;
      ORVLIB_LOG(LogLevel::Debug) << "Including supplement-ref " << copy.src << " tag " << copy.tag;
    }
  }
}

}  // namespace

// Name callbacks run before the document is loaded, so they can still put its file in place.
// Document callbacks run before refs are chosen, so changes they make to the document count.
void visit(Session& session, const Repo& repo, const Config& config, const Visitor& visitor) {
  session.progress = Session::Progress{};
  session.progress.suites_total = config.suites.size();
  Stacks stacks;
  for (const std::string& name : reordered_suites(config.suites)) {
    ORVLIB_LOG(LogLevel::Debug) << "visit suite " << name;
    if (visitor.on_suite_name) {
      visitor.on_suite_name(name);
    }
    Suite& suite = load_suite_cached(session, repo, name);
    ORVLIB_LOG(LogLevel::Debug) << "visit loaded suite " << name;
    if (visitor.on_suite) {
      visitor.on_suite(suite);
    }
    slurp_dependencies(session, config, visitor, stacks, suite, "suite/" + suite.filename, "",
                       std::nullopt);
    session.progress.suites_done += 1;
    report(session);
  }
  session.progress.stage = 1;
  while (!stacks.supplements.empty()) {
    const SupplementRef ref = stacks.supplements.back();
    stacks.supplements.pop_back();
    const std::string file = supplement_filename(ref.src);
    if (visitor.on_supplement_name) {
      ORVLIB_LOG(LogLevel::Debug) << "visit supplement-ref " << file;
      visitor.on_supplement_name(file);
    }
    Supplement& supplement = load_supplement_cached(session, repo, file);
    // One cached supplement serves several references to the same file, so its path is set again
    // on each visit.
    supplement.decode_path = ref.decode_path;
    if (visitor.on_supplement) {
      ORVLIB_LOG(LogLevel::Debug) << "visit loaded supplement " << file;
      visitor.on_supplement(supplement);
    }
    slurp_dependencies(session, config, visitor, stacks, supplement, "supplement/" + file,
                       supplement.decode_path, ref.tag);
    session.progress.supplements_done += 1;
    report(session);
  }
  session.progress.stage = 2;
  while (!stacks.packages.empty()) {
    PackageRef ref = stacks.packages.back();
    stacks.packages.pop_back();
    // A callback may move bytes_done while it works. Counting from the value saved here makes a
    // package add exactly its declared size: 1000 with a size of 500 ends at 1500.
    const std::uint64_t bytes = session.progress.bytes_done;
    if (visitor.on_package) {
      ORVLIB_LOG(LogLevel::Debug) << "visit package " << ref.src;
      visitor.on_package(ref);
    }
    session.progress.packages_done += 1;
    session.progress.bytes_done = bytes + ref.size;
    report(session);
  }
}

// Moves the first name with the prefix to the front by a swap, so the displaced name takes its old
// place: A, B, skyline becomes skyline, B, A. Otherwise the set's sorted order stays.
std::vector<std::string> reordered_suites(const std::set<std::string>& suites) {
  std::vector<std::string> order(suites.begin(), suites.end());
  const auto skyline = std::find_if(order.begin(), order.end(), [](const std::string& name) {
    return orvlib::string::StartsWith(name, "tarn3.WindowsSkyline_");
  });
  if (skyline != order.end() && skyline != order.begin()) {
    std::iter_swap(order.begin(), skyline);
  }
  return order;
}

// std::map keeps references valid when entries are added, so the returned one survives later
// loads. A cached suite is returned without reading its file again.
Suite& load_suite_cached(Session& session, const Repo& repo, const std::string& name) {
  auto found = session.suites.find(name);
  if (found == session.suites.end()) {
    Suite suite = load_suite(repo.get_suite_file(name), session.verifier);
    suite.filename = name;
    found = session.suites.emplace(name, std::move(suite)).first;
  }
  return found->second;
}

// The load runs before anything is inserted, so when it throws no entry is left and a later call
// tries again.
Supplement& load_supplement_cached(Session& session, const Repo& repo, const std::string& name) {
  auto found = session.supplements.find(name);
  if (found == session.supplements.end()) {
    found = session.supplements
                .emplace(name, load_supplement(repo.get_supplement_file(name), session.verifier))
                .first;
  }
  return found->second;
}

// Keeps one ref per line_id. The result is read out of the map, so it is ordered by line_id and
// not by place in the document.
std::vector<PackageRef> include_package_refs(const std::string& document_name,
                                             const std::vector<PackageRef>& refs,
                                             const Config& config,
                                             const std::optional<std::string>& tag) {
  std::map<std::string, PackageRef> chosen;
  std::set<std::string> duplicated;
  for (const PackageRef& ref : refs) {
    std::string reason;
    if (!include_package(config, ref, tag, reason)) {
      ORVLIB_LOG(LogLevel::Debug) << "Excluding package-ref " << ref.src << " (" << reason << ")";
      continue;
    }
    auto found = chosen.find(ref.line_id);
    if (found == chosen.end()) {
      chosen.emplace(ref.line_id, ref);
      continue;
    }
    // Equal versions leave the earlier ref in place. With 1.9, 1.10 and 1.2 on one line, 1.10
    // replaces 1.9 and 1.2 changes nothing.
    if (semver_cmp(found->second.version, ref.version) == -1) {
      found->second = ref;
    }
    duplicated.insert(ref.line_id);
  }
  for (const std::string& line : duplicated) {
    const PackageRef& ref = chosen.at(line);
    ORVLIB_LOG(LogLevel::Warning) << "While searching for packages in "
                                  << (tag ? "supplement" : "suite") << " " << document_name
                                  << (tag ? " tag='" + *tag + "'" : std::string())
                                  << ": found multiple packages " << ref.name << " (line-id "
                                  << line << ")"
                                  << ": chose highest version " << ref.version;
  }
  if (tag && chosen.empty()) {
    throw std::runtime_error("Sync error: while searching for packages in supplement " +
                             document_name + " for tag " + *tag +
                             ": no matching packages were found");
  }
  std::vector<PackageRef> result;
  for (auto& [line, ref] : chosen) {
    result.push_back(std::move(ref));
  }
  return result;
}

// A ref without platforms, features or tags is not restricted by that test. reason is written only
// when the answer is false and names the first test that failed.
bool include_package(const Config& config, const PackageRef& ref,
                     const std::optional<std::string>& tag, std::string& reason) {
  if (config.platform_filter && !ref.platforms.empty() &&
      std::find(ref.platforms.begin(), ref.platforms.end(), *config.platform_filter) ==
          ref.platforms.end()) {
    reason = "incompatible platform";
    return false;
  }
  if (!config.features.empty() && !ref.features.empty() &&
      !any_matching_strings(ref.features, config.features)) {
    reason = "no matching features";
    return false;
  }
  if (!tag || ref.tags.empty()) {
    return true;
  }
  if (!any_matching_tags(*tag, ref.tags, config.release_groups)) {
    reason = "different tag";
    return false;
  }
  return true;
}

// The first entry with the tag's name decides. Release groups restrict only when both sides list
// some: {x} against {y} fails, {x} against an empty set passes.
bool any_matching_tags(const std::string& tag, const std::vector<PackageRef::ReleaseTag>& tags,
                       const std::set<std::string>& release_groups) {
  const auto found = std::find_if(tags.begin(), tags.end(),
                                  [&](const PackageRef::ReleaseTag& t) { return t.name == tag; });
  if (found == tags.end()) {
    return false;
  }
  return release_groups.empty() || found->release_groups.empty() ||
         any_matching_strings(release_groups, found->release_groups);
}

std::string decode_path(const fs::path& base, const fs::path& relative) {
  return orvlib::string::PathToUtf8(orvlib::file::FileUtils::SanitizePathSegments(base / relative));
}

// Compares parts as integers, so 1.10 is above 1.9. When the shared parts are equal the longer
// version is higher: 1.2 is below 1.2.0. include_package_refs relies on the lower result being
// exactly -1.
int semver_cmp(const std::string& a, const std::string& b) {
  const auto as = orvlib::string::Split(a, orvlib::string::Is{'.'});
  const auto bs = orvlib::string::Split(b, orvlib::string::Is{'.'});
  const std::size_t shared = std::min(as.size(), bs.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const int x = orvlib::string::ToInteger(as[i], 0);
    const int y = orvlib::string::ToInteger(bs[i], 0);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (as.size() == bs.size()) {
    return 0;
  }
  return as.size() < bs.size() ? -1 : 1;
}

// Matches by name only, and the match visited last wins. The walk loads the previous
// configuration's documents, so a failing load throws from here, and it resets the session's
// progress.
std::optional<PackageRef> find_package_any_version(Session& session, const Repo& repo,
                                                   const std::optional<Config>& previous_config,
                                                   const PackageRef& ref) {
  if (!previous_config) {
    return std::nullopt;
  }
  std::optional<PackageRef> result;
  Visitor visitor;
  visitor.on_package = [&](PackageRef& met) {
    if (met.name == ref.name) {
      result = met;
    }
  };
  visit(session, repo, *previous_config, visitor);
  return result;
}

std::vector<Suite> get_suites(Session& session, const Repo& repo, const Config& config,
                              int filter) {
  ORVLIB_LOG(LogLevel::Debug) << "get_suites()";
  std::vector<Suite> result;
  Visitor visitor;
  visitor.on_suite = [&](Suite& suite) {
    // visit still reads the cached suite's refs after this callback returns, so only the copy is
    // emptied.
    Suite copy = suite;
    copy.package_refs.clear();
    result.push_back(std::move(copy));
  };
  visitor.on_package = [&](PackageRef& ref) {
    if (!result.empty() && filter_package(ref, filter)) {
      result.back().package_refs.push_back(ref);
    }
  };
  visit(session, repo, config, visitor);
  return result;
}

// Needs a bit from each pair. A filter of 5 (1 + 4) takes packages with a decode path that came
// from a suite; 1 alone takes nothing, as no origin bit is set.
bool filter_package(const PackageRef& ref, int filter) {
  const bool kind =
      (ref.has_decode_path && (filter & FilterPackagesBy(PackageFilter::WithDecodePath))) ||
      (!ref.has_decode_path && (filter & FilterPackagesBy(PackageFilter::WithoutDecodePath)));
  const bool origin = (orvlib::string::StartsWith(ref.verification_authority, "suite/") &&
                       (filter & FilterPackagesBy(PackageFilter::FromSuite))) ||
                      (orvlib::string::StartsWith(ref.verification_authority, "supplement/") &&
                       (filter & FilterPackagesBy(PackageFilter::FromSupplement)));
  return kind && origin;
}

}  // namespace tarn3
