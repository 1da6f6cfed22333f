#include "distribution/tarn3/Purge.h"

#include <set>
#include <string>

#include "distribution/tarn3/Selection.h"
#include "foundation/orvlib/Logging.h"

namespace tarn3 {

void purge(Session& session, const Repo& repo, const Config& config,
           const std::optional<Config>& previous_config) {
  ORVLIB_LOG(orvlib::logging::LogLevel::Debug) << "purge()";
  std::set<std::string> suites;
  std::set<std::string> supplements;
  std::set<std::string> packages;
  Visitor visitor;
  visitor.on_suite_name = [&](const std::string& name) { suites.insert(name); };
  visitor.on_supplement_name = [&](const std::string& name) { supplements.insert(name); };
  visitor.on_package = [&](PackageRef& ref) { packages.insert(ref.src); };
  // Both walks come first, so a document that cannot be loaded ends the purge before anything
  // is deleted.
  visit(session, repo, config, visitor);
  if (previous_config) {
    visit(session, repo, *previous_config, visitor);
  }
  repo.purge_suites(suites);
  repo.purge_supplements(supplements);
  repo.purge_packages(packages);
  repo.purge_package_deltas({});
}

}  // namespace tarn3
