// RepositoryGenerator <manifest.json> <output folder>: writes the repository the manifest
// describes (docs/standins.md).

#include <cstdio>
#include <exception>
#include <fstream>

#include "standins/RepositoryGenerator/RepositoryGenerator.h"

// Reads the manifest and has Generate write the repository; wrong usage exits with 2, an
// unreadable file or any std::exception with 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <manifest.json> <output folder>\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    const nlohmann::json manifest = nlohmann::json::parse(in);
    // Made absolute first, because the parent of a bare "m.json" would be an empty path.
    const std::filesystem::path manifestPath = std::filesystem::absolute(argv[1]);
    standins::repository::Generate(manifest, argv[2], manifestPath.parent_path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
