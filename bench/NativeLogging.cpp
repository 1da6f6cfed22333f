// The native logger with a single-file sink against spdlog's synchronous file sink, on the same
// messages, from one and from four threads. Prints messages per second and their ratio.
//
//   ORV_BENCH_LOG_MESSAGES  messages per run (default 1000000)

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/orvlib/Logging.h"

namespace {

using orvlib::logging::LogLevel;

constexpr int kRounds = 3;

void RunThreads(int threads, long messages, const std::function<void(long from, long to)>& body) {
  std::vector<std::thread> workers;
  const long share = messages / threads;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(body, t * share, (t + 1) * share);
  }
  for (auto& w : workers) w.join();
}

double Native(const std::filesystem::path& file, int threads, long messages) {
  return bench::BestOf(kRounds, [&] {
    orvlib::logging::Logger logger;
    logger.SetupSingleFile(file, LogLevel::Info, orvlib::logging::OpenMode::Truncate);
    RunThreads(threads, messages, [&](long from, long to) {
      orvlib::logging::ThreadLogger() = logger;
      for (long i = from; i < to; ++i) {
        ORVLIB_LOG(LogLevel::Info) << "message number " << i << " from the benchmark";
      }
    });
  });
}

// One run of `lines` on a thread of its own: the wall time and the writing thread's CPU time
// (user and kernel). The CPU time leaves out what the thread spent waiting for a processor, so
// on a machine loaded by others it keeps the cost of the work itself.
struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

Timing TimeOnThread(const std::function<void()>& lines) {
  Timing t;
  std::thread worker([&] {
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto w0 = std::chrono::steady_clock::now();
    lines();
    const auto w1 = std::chrono::steady_clock::now();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    t.wall = std::chrono::duration<double>(w1 - w0).count();
    t.cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) +
            1e-9 * static_cast<double>(c1.tv_nsec - c0.tv_nsec);
  });
  worker.join();
  return t;
}

Timing NativeOnce(const std::filesystem::path& file, long messages) {
  orvlib::logging::Logger logger;
  logger.SetupSingleFile(file, LogLevel::Info, orvlib::logging::OpenMode::Truncate);
  return TimeOnThread([&] {
    orvlib::logging::ThreadLogger() = logger;
    for (long i = 0; i < messages; ++i) {
      ORVLIB_LOG(LogLevel::Info) << "message number " << i << " from the benchmark";
    }
  });
}

// The ceiling of any logger that hands each line to the kernel on its own: bare write() calls of
// a line of the same length, nothing formatted. On a thread of their own, as the logger's lines
// are written: in a process with one thread the kernel takes a cheaper way to the file (no
// reference to the file and no lock of its offset per write), which made the ceiling about 3%
// higher than a logger running beside the thread that waits for it could reach.
Timing BareOnce(const std::filesystem::path& file, long messages) {
  const std::string line =
      "2026-12-17T06:00:00.000Z [12345:  140] I message number 123456 from the benchmark\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  Timing t = TimeOnThread([&] {
    for (long i = 0; i < messages; ++i) (void)::write(fd, line.data(), line.size());
  });
  ::close(fd);
  return t;
}

double Spdlog(const std::filesystem::path& file, int threads, long messages, bool flushEachLine) {
  return bench::BestOf(kRounds, [&] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    spdlog::logger logger("bench", sink);
    // The same line as the native file sink writes.
    logger.set_pattern("%Y-%m-%dT%H:%M:%S.%eZ [%5P:%5t] %L %v", spdlog::pattern_time_type::utc);
    logger.set_level(spdlog::level::info);
    if (flushEachLine) logger.flush_on(spdlog::level::trace);
    RunThreads(threads, messages, [&](long from, long to) {
      for (long i = from; i < to; ++i) {
        logger.info("message number {} from the benchmark", i);
      }
    });
    logger.flush();
  });
}

}  // namespace

int main() {
  const long messages = bench::EnvLong("ORV_BENCH_LOG_MESSAGES", 1000000);
  bench::WorkDir dir;
  std::printf("native logger vs spdlog, single file, %ld messages per run, best of %d\n", messages,
              kRounds);
  std::printf("%-8s %16s %16s %8s %22s %8s\n", "threads", "native msg/s", "spdlog msg/s", "ratio",
              "spdlog flushed msg/s", "ratio");
  for (int threads : {1, 4}) {
    double native =
        static_cast<double>(messages) / Native(dir.path() / "native.log", threads, messages);
    double spdlog =
        static_cast<double>(messages) / Spdlog(dir.path() / "spdlog.log", threads, messages, false);
    double flushed = static_cast<double>(messages) /
                     Spdlog(dir.path() / "spdlog-flushed.log", threads, messages, true);
    std::printf("%-8d %16.0f %16.0f %8.2f %22.0f %8.2f\n", threads, native, spdlog, native / spdlog,
                flushed, native / flushed);
  }
  // Bare writes and the native logger by turns, best of each: on a loaded machine the two then
  // meet the same load.
  Timing bare, native;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const Timing b = BareOnce(dir.path() / "bare.log", messages);
    const Timing n = NativeOnce(dir.path() / "native.log", messages);
    bare.wall = std::min(bare.wall, b.wall);
    bare.cpu = std::min(bare.cpu, b.cpu);
    native.wall = std::min(native.wall, n.wall);
    native.cpu = std::min(native.cpu, n.cpu);
  }
  const double ceiling = static_cast<double>(messages) / bare.wall;
  std::printf(
      "bare write() of one line each, 1 thread: %.0f msg/s (native reaches %.0f%% of it; in the "
      "writing thread's CPU time %.0f%%)\n",
      ceiling, 100.0 * bare.wall / native.wall, 100.0 * bare.cpu / native.cpu);
  std::printf(
      "ratio = native / spdlog (goal: at least 1). The native sink hands every line to the\n"
      "kernel with one write(); \"spdlog flushed\" does the same, plain spdlog buffers lines in "
      "stdio.\n"
      "No logger that writes each line on its own can pass the bare write() rate.\n");
  return 0;
}
