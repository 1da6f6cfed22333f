#pragma once
// The sync configuration (what to sync) and its file "tarn3.previousConfig"; the file-time helpers
// and the transfer limiter of the fetch code.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tarn3 {

struct Config {
  std::optional<std::string> platform_filter;
  std::set<std::string> features;
  std::set<std::string> release_groups;
  std::set<std::string> suites;
  std::map<std::string, std::string> package_thumbprints;

  bool operator==(const Config&) const = default;
};

// Runtime errors "Cannot load config: " + the parser's description, or
// "Malformed config: root element is not <config>".
Config load_config(const std::filesystem::path& file);
// Written through a temporary file (mode 0600) and a rename.
void save_config(const Config& config, const std::filesystem::path& file);

// The file's modification time in whole seconds; empty when its status cannot be read.
std::optional<std::chrono::system_clock::time_point> getFileModTime(
    const std::filesystem::path& file);
// Sets the modification time to the broken-down UTC time and keeps the access time; changes
// nothing and reports nothing when the file cannot be read or changed.
void setFileModTime(const std::filesystem::path& file, std::tm time);

namespace Bandwidth {
// Made for the duration of each transfer. It records the limit and the counter; it throttles
// nothing.
class Limiter {
 public:
  Limiter(unsigned long limit, unsigned long& counter)
      : limit_(limit), start_(counter), counter_(counter) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

 private:
  [[maybe_unused]] unsigned long limit_;
  [[maybe_unused]] unsigned long start_;
  [[maybe_unused]] unsigned long& counter_;
};
}  // namespace Bandwidth

}  // namespace tarn3
