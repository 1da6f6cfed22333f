/*
 * Gives a benchmark driver a scratch directory that lasts only as long as its WorkDir object, a
 * timing loop, and numeric settings read from the environment.
 */
#pragma once
// Small helpers shared by the benchmark drivers.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace bench {

// A private working folder, removed at the end.
class WorkDir {
 public:
  WorkDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orv-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the path is stored only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~WorkDir() {
    // Passing ec makes a failed removal silent instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Best (shortest) of `rounds` runs, in seconds.
inline double BestOf(int rounds, const std::function<void()>& run) {
  // Remains the result when rounds is zero or less.
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

// Unset or empty gives the fallback; text without a leading number gives 0.
inline long EnvLong(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

}  // namespace bench
