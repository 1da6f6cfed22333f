#pragma once

// A folder opened as a bundle: its path, its resources folder "Contents/Resources" and a
// resource found by name and type. Paths are host paths, taken as given.

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

class Bundle {
 public:
  // A bundle for an existing folder (links followed); nullopt for anything else.
  static std::optional<Bundle> bundleWithPath(const std::string& path);

  // The folder, standardised (absolute, "." and ".." resolved lexically, no trailing slash).
  const std::string& bundlePath() const { return path_; }
  // <bundle>/Contents/Resources when that folder exists; for a folder named "*.framework"
  // without it, <bundle>/Resources.
  std::optional<std::string> resourcePath() const;
  // <resources>/<name>.<type> (just <name> for an empty type) when that file exists. A name or
  // type holding "/" or a name of "." or ".." finds nothing, so no resource lies outside.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

 private:
  explicit Bundle(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace platform::foundation
