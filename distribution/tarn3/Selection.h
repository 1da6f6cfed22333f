#pragma once
// The one selection walk over suites, supplements and packages of a sync configuration, and the
// rules it applies: platform, features, release tags, one package per line (highest version).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distribution/tarn3/Config.h"
#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/Session.h"

namespace tarn3 {

struct SymbolDef {
  std::string path;     // decoded path of the defining package
  std::string package;  // its src
};

struct Visitor {
  std::function<void(const std::string&)> on_suite_name;
  std::function<void(Suite&)> on_suite;
  std::function<void(const std::string&)> on_supplement_name;
  std::function<void(Supplement&)> on_supplement;
  std::function<void(PackageRef&)> on_package;
  std::function<void(const std::string&, const SymbolDef&)> on_symbol;
};

enum class PackageFilter : int {
  WithDecodePath = 1,
  WithoutDecodePath = 2,
  FromSuite = 4,
  FromSupplement = 8,
};

// Exceptions of loading, of choosing and of the callbacks leave the walk. Callbacks may change
// `config` through the caller's own reference; later decisions see the change.
void visit(Session& session, const Repo& repo, const Config& config, const Visitor& visitor);

std::vector<std::string> reordered_suites(const std::set<std::string>& suites);
Suite& load_suite_cached(Session& session, const Repo& repo, const std::string& suite_file_name);
Supplement& load_supplement_cached(Session& session, const Repo& repo,
                                   const std::string& supplement_file_name);

std::vector<PackageRef> include_package_refs(const std::string& document_name,
                                             const std::vector<PackageRef>& refs,
                                             const Config& config,
                                             const std::optional<std::string>& tag);
bool include_package(const Config& config, const PackageRef& ref,
                     const std::optional<std::string>& tag, std::string& reason);
bool any_matching_tags(const std::string& tag, const std::vector<PackageRef::ReleaseTag>& tags,
                       const std::set<std::string>& release_groups);
std::string decode_path(const std::filesystem::path& base, const std::filesystem::path& relative);
int semver_cmp(const std::string& a, const std::string& b);

std::optional<PackageRef> find_package_any_version(Session& session, const Repo& repo,
                                                   const std::optional<Config>& previous_config,
                                                   const PackageRef& ref);
std::vector<Suite> get_suites(Session& session, const Repo& repo, const Config& config, int filter);
bool filter_package(const PackageRef& ref, int filter);

constexpr int FilterPackagesBy(PackageFilter f) { return static_cast<int>(f); }
template <class... More>
constexpr int FilterPackagesBy(PackageFilter f, More... more) {
  return static_cast<int>(f) | FilterPackagesBy(more...);
}

}  // namespace tarn3
