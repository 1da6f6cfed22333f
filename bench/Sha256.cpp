// crypto::hash SHA-256 of a large file against `openssl dgst -sha256` on the same file.
// Prints both rates and their ratio.
//
//   ORV_BENCH_HASH_MIB  file size in MiB (default 1024)

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "trust/crypto/Encoding.h"
#include "trust/crypto/Hash.h"

namespace {

constexpr int kRounds = 3;

// Writes the file through one 1 MiB buffer, so memory use does not grow with the file. The
// generator state lives outside the loop and runs on from block to block, so the blocks differ.
void MakeFile(const std::filesystem::path& path, long mebibytes) {
  std::vector<char> block(1 << 20);
  std::uint32_t x = 2463534242u;
  std::ofstream out(path, std::ios::binary);
  for (long m = 0; m < mebibytes; ++m) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // A stream keeps its error state, so this one check after the flush also catches a write that
  // failed earlier in the loop.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Reads the file as a stream instead of loading it whole. The hex text is compared with openssl's
// as a string, so both must use the same letter case.
std::string NativeDigest(const std::filesystem::path& path) {
  crypto::hash h(crypto::hash_algo::sha256);
  std::ifstream in(path, std::ios::binary);
  h.add_stream(in);
  return crypto::hex(h.rawdigest(crypto::hash_algo::sha256));
}

// Starts a shell and openssl for each call, and that start-up is part of the measured time; a
// large file keeps its share small.
std::string OpensslDigest(const std::filesystem::path& path) {
  // The path is our own temporary file name: no shell meta-characters in it.
  std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run openssl");
  // A line longer than the buffer arrives in several pieces, which the loop joins again.
  char buffer[256] = {};
  std::string output;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose waits for the command and gives its status. The -1 of a failed pclose is tested first,
  // as it is not a wait status to be decoded.
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl failed");
  // With -r the line starts with the digest, then a space and the file name, so the text before
  // the first space is the digest.
  return output.substr(0, output.find(' '));
}

}  // namespace

int main() {
  const long mebibytes = bench::EnvLong("ORV_BENCH_HASH_MIB", 1024);
  bench::WorkDir dir;
  const auto file = dir.path() / "data.bin";
  MakeFile(file, mebibytes);

  std::string native, openssl;
  NativeDigest(file);  // warm the page cache
  double nativeSeconds = bench::BestOf(kRounds, [&] { native = NativeDigest(file); });
  double opensslSeconds = bench::BestOf(kRounds, [&] { openssl = OpensslDigest(file); });
  // The rates compare only if both sides hashed the same bytes to the same result.
  if (native != openssl) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", native.c_str(), openssl.c_str());
    return 1;
  }
  const double size = static_cast<double>(mebibytes);
  std::printf("SHA-256 of a %ld MiB file, best of %d\n", mebibytes, kRounds);
  std::printf("%-26s %10.1f MiB/s (%.3f s)\n", "crypto::hash", size / nativeSeconds, nativeSeconds);
  std::printf("%-26s %10.1f MiB/s (%.3f s)\n", "openssl dgst -sha256", size / opensslSeconds,
              opensslSeconds);
  // Openssl's time over ours equals our rate over openssl's: 2.0 s here against 1.8 s there gives
  // 0.90.
  std::printf("ratio crypto::hash / openssl: %.3f (goal: at least 0.90)\n",
              opensslSeconds / nativeSeconds);
  return 0;
}
