#pragma once
// Unpacks the packages a configuration selects into one target folder, resolving "@" symbols in
// decoded paths, and prunes every file the extraction did not produce.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "distribution/tarn3/Config.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/Selection.h"
#include "distribution/tarn3/Session.h"

namespace tarn3 {

using SymbolTable = std::map<std::string, SymbolDef>;

void extract_to(Session& session, const Repo& repo, const Config& config,
                const std::filesystem::path& target);
// Throws on a symbol two packages define, and on a definition whose path holds "..".
SymbolTable load_symbols(Session& session, const Repo& repo, const Config& config);
void extract_package_to(const SymbolTable& symbols, const Repo& repo, const PackageRef& ref,
                        const std::filesystem::path& target,
                        std::set<std::filesystem::path>& extracted);
// True to extract the entry at `path` (rewritten when its first element is a defined symbol).
bool resolve_symbols(const SymbolTable& symbols, std::filesystem::path& path);

}  // namespace tarn3
