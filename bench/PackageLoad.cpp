// Package loading and extraction against the usual tools on the same files:
// - tarn3::load_package (size and SHA-256 check, then the archive opened) of a large package
//   against `sha256sum` of the same file (rate ratio, goal >= 0.95);
// - extraction of a generated package (LZMA level 9, WinZip AES, as the repository publishes
//   them) with tarn3::extract_package_filtered against `7z x` of the same archive (time ratio,
//   goal >= 1.0 for a package of many files, which extraction decodes on several threads; the
//   same content as one file is shown beside it: one decoder against that of `7z`).
//
//   ORV_BENCH_PACKAGE_MIB  size of the package to load in MiB (default 500; stored entries)
//   ORV_BENCH_EXTRACT_MIB  content of the package to extract in MiB (default 32)

#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/ZipWriter.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

constexpr int kRounds = 3;

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + (x >> 24) % 20);
  }
  return out;
}

}  // namespace

int main() {
  const long loadMiB = bench::EnvLong("ORV_BENCH_PACKAGE_MIB", 500);
  const long extractMiB = bench::EnvLong("ORV_BENCH_EXTRACT_MIB", 32);
  bench::WorkDir work;
  const auto dir = work.path();

  // A large package of stored, encrypted entries (64 MiB each).
  tarn3::PackageRef big;
  big.name = "big";
  big.version = "1";
  big.nonce = "n";
  {
    std::vector<standins::repository::PackageFile> files;
    const std::string block = Content(64u << 20, 7);
    for (long done = 0, i = 0; done < loadMiB; done += 64, ++i) {
      files.push_back(
          {"part" + std::to_string(i), block.substr(0, std::min<long>(64, loadMiB - done) << 20)});
    }
    utilities::ZipWriter writer(dir / "big.zip");
    for (auto& f : files) {
      auto info = utilities::ZipWriter::FileInfo::make_default(0);
      info.method = 0;
      info.password = big.ZipPassword();
      auto adder = writer.NewEntry(f.name, info);
      adder.Write(f.content);
    }
    writer.Close();
    big.size = std::filesystem::file_size(dir / "big.zip");
    big.sha256 = tarn3::file_sha256_hex(dir / "big.zip");
  }
  const double ours = bench::BestOf(kRounds, [&] { tarn3::load_package(big, dir / "big.zip"); });
  const double theirs = bench::BestOf(kRounds, [&] {
    if (Shell("sha256sum " + (dir / "big.zip").native()) != 0)
      throw std::runtime_error("sha256sum");
  });
  const double mib = static_cast<double>(big.size) / (1 << 20);
  std::printf(
      "load_package of %.0f MiB: ours %.1f MiB/s, sha256sum %.1f MiB/s, ratio %.2f (goal >= "
      "0.95)\n",
      mib, mib / ours, mib / theirs, theirs / ours);

  // A package as the repository publishes them: many files (decoded side by side), and the same
  // content as one file (one decoder: the speed of the decoding itself).
  std::vector<standins::repository::PackageFile> files;
  for (long i = 0; i < extractMiB; ++i) {
    files.push_back(
        {"dir" + std::to_string(i % 4) + "/file" + std::to_string(i), Content(1u << 20, 11 + i)});
  }
  std::vector<standins::repository::PackageFile> single{{"one", {}}};
  for (const auto& f : files) {
    single[0].content += f.content;
  }
  struct Case {
    const char* what;
    std::vector<standins::repository::PackageFile>* files;
    const char* goal;
  } cases[] = {{"files of 1 MiB", &files, " (goal >= 1.00)"}, {"one file", &single, ""}};
  for (const Case& c : cases) {
    tarn3::PackageRef ref;
    ref.name = "core";
    ref.version = "2";
    ref.nonce = "b";
    standins::repository::WritePackage(ref, *c.files, dir / "core.zip");
    const double extract = bench::BestOf(kRounds, [&] {
      std::filesystem::remove_all(dir / "ours");
      std::filesystem::create_directories(dir / "ours");
      auto reader = tarn3::load_package(ref, dir / "core.zip");
      std::set<std::filesystem::path> extracted;
      tarn3::extract_package_filtered(
          ref, reader, dir / "ours", extracted,
          [](const std::filesystem::path&, std::filesystem::path&) { return true; });
    });
    const double sevenZip = bench::BestOf(kRounds, [&] {
      std::filesystem::remove_all(dir / "7z");
      if (Shell("7z x -y -p'" + ref.ZipPassword() + "' -o" + (dir / "7z").native() + " " +
                (dir / "core.zip").native()) != 0) {
        throw std::runtime_error("7z x failed");
      }
    });
    std::printf(
        "extraction of %ld MiB as %s (LZMA 9, AES): ours %.3f s, 7z x %.3f s, ratio %.2f%s\n",
        extractMiB, c.what, extract, sevenZip, sevenZip / extract, c.goal);
  }
  return 0;
}
