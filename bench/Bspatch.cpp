// Our in-memory patch application against Debian's bspatch program on one pair of large files.
// Each side runs in its own child process, so that its peak memory (ru_maxrss) is its own; the
// time is the best of a few rounds, measured from the parent, file reading and writing included
// on both sides. Prints both figures and the ratios (goal: time ratio >= 1, our memory at most
// old + new sizes).
//
// The patch is made here, not by bsdiff: on 100 MiB bsdiff needs minutes and about 17 times the
// file size in memory. It is a real BSDIFF40 patch of the usual shape: long runs of differences
// against the old data (mostly zero bytes, some changed), short inserted runs from the extra
// block, and backward and forward jumps in the old data.
//
//   ORV_BENCH_PATCH_MIB  size of the old and new files in MiB (default 100)

#include <bzlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "distribution/tarn3/bspatch.h"

namespace {

constexpr int kRounds = 3;

std::string Offt(std::int64_t value) {
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>(magnitude >> (8 * i));
  if (value < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

std::string Bzip(const std::string& in) {
  std::vector<char> out(in.size() + in.size() / 100 + 700);
  unsigned size = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()),
                               static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 failed");
  }
  return std::string(out.data(), size);
}

// The whole file, for comparing the outputs.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The same without filling the buffer with zeros first, as Debian's bspatch reads its inputs
// (malloc and read): the buffer is written by the read alone.
std::unique_ptr<char[]> Load(const std::filesystem::path& path, std::size_t& size) {
  size = std::filesystem::file_size(path);
  std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.get(), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(in.gcount()) != size) {
    throw std::runtime_error("short read");
  }
  return bytes;
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Old data, and a patch whose new data is the same size.
void MakePair(const std::filesystem::path& dir, std::size_t size) {
  std::string old(size, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    old[i] = static_cast<char>((x >> 24) % 32);  // compressible, like program files
  }
  std::string control, diff, extra;
  const std::int64_t run = 1 << 20;
  std::int64_t newPos = 0;
  std::int64_t oldPos = 0;
  std::uint32_t r = 12345;
  while (newPos < static_cast<std::int64_t>(size)) {
    std::int64_t x_ = std::min<std::int64_t>(run, static_cast<std::int64_t>(size) - newPos);
    x_ = std::min<std::int64_t>(x_, static_cast<std::int64_t>(size) - oldPos);
    std::string d(static_cast<std::size_t>(x_), '\0');
    for (int k = 0; k < 64; ++k) d[(r = r * 1103515245 + 12345) % d.size()] = 3;
    diff += d;
    newPos += x_;
    oldPos += x_;
    std::int64_t y = std::min<std::int64_t>(4096, static_cast<std::int64_t>(size) - newPos);
    extra += std::string(static_cast<std::size_t>(y), 'E');
    newPos += y;
    const std::int64_t z = (newPos / run) % 2 ? -8192 : 4096;  // back and forth
    const std::int64_t jump = oldPos + z < 0 ? 0 : z;
    control += Offt(x_) + Offt(y) + Offt(jump);
    oldPos += jump;
    if (oldPos >= static_cast<std::int64_t>(size)) {
      control.resize(control.size() - 8);
      control += Offt(-oldPos);
      oldPos = 0;
    }
  }
  const std::string c = Bzip(control);
  const std::string d = Bzip(diff);
  WriteAll(dir / "old", old);
  WriteAll(dir / "patch", "BSDIFF40" + Offt(static_cast<std::int64_t>(c.size())) +
                              Offt(static_cast<std::int64_t>(d.size())) +
                              Offt(static_cast<std::int64_t>(size)) + c + d + Bzip(extra));
}

struct Figures {
  double seconds = 1e300;
  long maxrssKiB = 0;
};

// Runs `child` in a child process `kRounds` times.
template <class Child>
Figures Measure(Child child) {
  Figures figures;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(child());
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("child failed");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    figures.seconds = std::min(figures.seconds, elapsed.count());
    figures.maxrssKiB = std::max(figures.maxrssKiB, usage.ru_maxrss);
  }
  return figures;
}

}  // namespace

int main() {
  const long mebibytes = bench::EnvLong("ORV_BENCH_PATCH_MIB", 100);
  const std::size_t size = static_cast<std::size_t>(mebibytes) << 20;
  bench::WorkDir work;
  const auto dir = work.path();
  MakePair(dir, size);

  const Figures ours = Measure([&] {
    std::size_t oldSize = 0;
    std::size_t patchSize = 0;
    const auto old = Load(dir / "old", oldSize);
    const auto patch = Load(dir / "patch", patchSize);
    if (bspatch_verify(patch.get(), patchSize) != 0) return 2;
    std::size_t newSize = 0;
    bspatch_postlen(patch.get(), patchSize, &newSize);
    std::unique_ptr<char[]> out(new char[newSize]);  // not zeroed: every byte is written
    if (bspatch(old.get(), oldSize, patch.get(), patchSize, out.get(), newSize) != 0) return 3;
    std::ofstream file(dir / "ours", std::ios::binary | std::ios::trunc);
    file.write(out.get(), static_cast<std::streamsize>(newSize));
    return 0;
  });
  const Figures theirs = Measure([&] {
    const std::string o = (dir / "old").native(), n = (dir / "theirs").native(),
                      p = (dir / "patch").native();
    ::execlp("bspatch", "bspatch", o.c_str(), n.c_str(), p.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  if (ReadAll(dir / "ours") != ReadAll(dir / "theirs")) {
    std::fprintf(stderr, "outputs differ\n");
    return 1;
  }
  const double sizeMiB = static_cast<double>(mebibytes);
  std::printf("patch of %ld MiB onto %ld MiB (best of %d, child processes)\n", mebibytes, mebibytes,
              kRounds);
  std::printf("  ours            %8.3f s  peak %8.1f MiB\n", ours.seconds, ours.maxrssKiB / 1024.0);
  std::printf("  Debian bspatch  %8.3f s  peak %8.1f MiB\n", theirs.seconds,
              theirs.maxrssKiB / 1024.0);
  std::printf("  time ratio (bspatch / ours): %.2f (goal >= 1.00)\n",
              theirs.seconds / ours.seconds);
  std::printf("  our peak / (old + new): %.2f (goal <= 1.00 plus the patch)\n",
              ours.maxrssKiB / 1024.0 / (2 * sizeMiB));
  std::printf("  our peak / bspatch peak: %.2f\n",
              static_cast<double>(ours.maxrssKiB) / static_cast<double>(theirs.maxrssKiB));
  return 0;
}
