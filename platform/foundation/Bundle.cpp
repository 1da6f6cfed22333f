/*
 * Opens an existing folder as a bundle and finds resource files inside it. The path is put into
 * one standard form when the bundle is made, and the lookups build on it: a resource search first
 * asks for the resources folder, then tests one candidate file there. Nothing is cached, so a
 * folder that disappears later makes the lookups return nullopt.
 */
#include "platform/foundation/Bundle.h"

#include <filesystem>
#include <system_error>

namespace platform::foundation {
namespace fs = std::filesystem;

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  fs::path standard = fs::absolute(path, error).lexically_normal();
  if (error) return std::nullopt;
  // Normalising "/a/b/" keeps its last slash, so the loop below strips it; the size test leaves
  // the root "/" whole.
  std::string text = standard.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return Bundle(std::move(text));
}

std::optional<std::string> Bundle::resourcePath() const {
  fs::path resources = fs::path(path_) / "Contents" / "Resources";
  std::error_code error;
  // A framework folder ("<name>.framework") keeps its resources at the top: <framework>/Resources.
  if (!fs::is_directory(resources, error) && fs::path(path_).extension() == ".framework")
    resources = fs::path(path_) / "Resources";
  if (!fs::is_directory(resources, error)) return std::nullopt;
  return resources.string();
}

std::optional<std::string> Bundle::pathForResource(std::string_view name,
                                                   std::string_view type) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      type.find('/') != std::string_view::npos)
    return std::nullopt;
  auto resources = resourcePath();
  if (!resources) return std::nullopt;
  std::string file(name);
  if (!type.empty()) file.append(".").append(type);
  fs::path candidate = fs::path(*resources) / file;
  std::error_code error;
  if (!fs::is_regular_file(candidate, error)) return std::nullopt;
  return candidate.string();
}

}  // namespace platform::foundation
