/*
 * Unpacks the selected packages in two walks over the configuration: the first gathers the symbol
 * definitions, the second unpacks each package and resolves its paths against them. One set of
 * extracted paths is passed along for all packages, and the target is pruned against it last. A
 * refused symbol therefore stops the run before anything is unpacked, and an exception during
 * unpacking leaves the pruning undone.
 */
#include "distribution/tarn3/Extract.h"

#include <functional>
#include <stdexcept>

#include "distribution/tarn3/Packages.h"
#include "foundation/orvlib/Logging.h"
#include "foundation/orvlib/StringUtils.h"
#include "foundation/orvlib/TempValue.h"

namespace tarn3 {

namespace fs = std::filesystem;
using orvlib::logging::LogLevel;
using orvlib::string::PathToUtf8;

void extract_to(Session& session, const Repo& repo, const Config& config, const fs::path& target) {
  ORVLIB_LOG(LogLevel::Debug) << "extract_to(" << PathToUtf8(target) << ")";
  const SymbolTable symbols = load_symbols(session, repo, config);
  std::set<fs::path> extracted;
  Visitor visitor;
  visitor.on_package = [&](PackageRef& ref) {
    extract_package_to(symbols, repo, ref, target, extracted);
  };
  visit(session, repo, config, visitor);
  // Must follow the full visit: run earlier, it would treat files of packages still to come as
  // leftovers.
  prune_unextracted_files(target, extracted);
}

SymbolTable load_symbols(Session& session, const Repo& repo, const Config& config) {
  const utilities::TempValue<std::function<void(const Session::Progress&)>> quiet(
      session.progress_callback, {});
  SymbolTable symbols;
  Visitor visitor;
  visitor.on_symbol = [&](const std::string& symbol, const SymbolDef& def) {
    // Compares whole path elements, so "a/../b" is refused while "a..b" passes.
    for (const fs::path& element : orvlib::string::Utf8ToPath(def.path)) {
      if (element == "..") {
        // A symbol is a place inside the target; one that climbs out of its folder is refused
        // before anything is written.
        throw std::runtime_error("Sync error: symbol " + symbol + " defined in package " +
                                 def.package + " has a path with '..': " + def.path);
      }
    }
    const auto found = symbols.find(symbol);
    if (found == symbols.end()) {
      symbols.emplace(symbol, def);
      ORVLIB_LOG(LogLevel::Debug) << "SYMBOL DEFINED: " << symbol << " ==> " << def.path << " by "
                                  << def.package;
      return;
    }
    // A repeat from the same package is accepted, and the first definition stays in the table.
    if (found->second.package != def.package) {
      throw std::runtime_error("Sync error: duplicate symbol " + symbol + ": defined in package " +
                               def.package + ", but already defined by " + found->second.package);
    }
  };
  visit(session, repo, config, visitor);
  return symbols;
}

void extract_package_to(const SymbolTable& symbols, const Repo& repo, const PackageRef& ref,
                        const fs::path& target, std::set<fs::path>& extracted) {
  utilities::ZipReader reader = load_package(ref, repo.get_package_file(ref.src));
  extract_package_filtered(
      ref, reader, target, extracted,
      [&](const fs::path&, fs::path& relative) { return resolve_symbols(symbols, relative); });
}

bool resolve_symbols(const SymbolTable& symbols, fs::path& path) {
  if (path.empty()) {
    return true;
  }
  auto element = path.begin();
  const std::string first = PathToUtf8(*element);
  if (first.empty() || first[0] != '@') {
    return true;
  }
  // The lookup key keeps its "@", so definitions must be stored under names such as "@lib". With
  // "@lib" defined as "usr/lib", "@lib/x/y.txt" becomes "usr/lib/x/y.txt"; an "@" in a later
  // element is left as it is.
  const auto found = symbols.find(first);
  if (found == symbols.end()) {
    ORVLIB_LOG(LogLevel::Warning) << "Unresolved @symbol " << PathToUtf8(path) << ": skipping";
    return false;
  }
  fs::path resolved = orvlib::string::Utf8ToPath(found->second.path);
  for (++element; element != path.end(); ++element) {
    resolved /= *element;
  }
  ORVLIB_LOG(LogLevel::Debug) << "SYMBOL RESOLVED: " << PathToUtf8(path) << " ==> "
                              << PathToUtf8(resolved);
  // Assigned only after the loop, because `element` iterates over `path` itself.
  path = resolved;
  return true;
}

}  // namespace tarn3
