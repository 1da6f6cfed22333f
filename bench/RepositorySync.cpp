// A whole repository sync against the usual tools on the same files: about 100 packages (about
// 1 GiB in all) served by the repository server on loopback, synced by tarn3::sync into an
// empty folder (signature of the suite, size and SHA-256 of every package checked) against
// one curl run fetching the same files plus sha256sum over them. Prints both times and the
// ratio (goal: the sync takes at most 1.2 times as long).
//
//   ORV_BENCH_SYNC_MIB       total size in MiB (default 1024)
//   ORV_BENCH_SYNC_PACKAGES  number of packages (default 100)
//   ORV_BENCH_SYNC_ROUNDS    rounds, the best of each side counts (default 2)

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/MzUtil.h"
#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/SignedData.h"
#include "distribution/tarn3/Sync.h"
#include "distribution/tarn3/ZipFormat.h"
#include "distribution/tarn3/ZipWriter.h"
#include "network/utilities/MacHttpClient.h"
#include "platform/codesign/testing/ChildProcess.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;

// Fills a string from a xorshift generator, so the same seed gives the same bytes on each run. The
// top byte of the state is used whole and takes all 256 values, which leaves a compressor nothing
// to gain.
std::string Content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Zero is a fixed point of xorshift: the output would be all zero bytes. Setting the lowest bit
  // rules that out, at the price that seeds 16 and 17 give the same stream.
  std::uint32_t x = seed | 1u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Answers the command's exit code, or -1 when the shell could not be started or was ended by a
// signal. Output is not redirected here, so error messages of the tools stay visible.
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the file can
// be read as soon as this returns.
void WriteBinary(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main() {
  const long totalMiB = bench::EnvLong("ORV_BENCH_SYNC_MIB", 1024);
  // At least 1, because the package size below is divided by it; the rounds have the same floor so
  // that each side is timed at least once.
  const long count = std::max(1L, bench::EnvLong("ORV_BENCH_SYNC_PACKAGES", 100));
  const int rounds = static_cast<int>(std::max(1L, bench::EnvLong("ORV_BENCH_SYNC_ROUNDS", 2)));
  bench::WorkDir work;
  const fs::path dir = work.path();
  const fs::path repo = dir / "repo";

  // The repository: stored, encrypted packages of incompressible content, one signed suite.
  const auto pki = standins::repository::Pki::Generate("Bench");
  WriteBinary(repo / "certs" / "root.crt", pki.RootPem());
  // Multiplied before dividing, so that only bytes are lost to rounding: 1024 MiB over 100
  // packages gives 10737418 bytes each, where whole MiB would give 10.
  const std::size_t packageBytes = static_cast<std::size_t>(totalMiB) * (1u << 20) / count;
  // One block serves all packages, each a window into it. The 4096 spare bytes leave room for the
  // shifted starts: package 99 starts at 99 * 37 = 3663 and still gets its full length.
  const std::string block = Content(packageBytes + 4096, 17);
  tarn3::Suite suite;
  suite.name = "Bench";
  suite.version = "1";
  suite.nonce = "n";
  std::vector<std::string> files;
  fs::create_directories(repo / "package");
  for (long i = 0; i < count; ++i) {
    tarn3::PackageRef ref;
    ref.name = "p" + std::to_string(i);
    ref.version = "1";
    ref.nonce = "n";
    ref.line_id = ref.name;
    ref.src = ref.name + ".zip";
    {
      utilities::ZipWriter writer(repo / "package" / ref.src);
      auto info = utilities::ZipWriter::FileInfo::make_default(0);
      // Method 0 stores the bytes uncompressed, so the archive stays about as large as its content
      // and the total matches the size asked for.
      info.method = 0;
      info.password = ref.ZipPassword();
      // Each package differs from the others by where its content starts.
      writer.NewEntry("payload.bin", info)
          .Write(block.substr(static_cast<std::size_t>(i) * 37, packageBytes));
      // The archive has to be complete on disk before its size and digest are taken below; the
      // sync compares the downloaded file with both.
      writer.Close();
    }
    ref.size = fs::file_size(repo / "package" / ref.src);
    ref.sha256 = tarn3::file_sha256_hex(repo / "package" / ref.src);
    suite.package_refs.push_back(ref);
    // Paths relative to the server's root. The curl run fetches exactly this list, so whatever the
    // sync downloads belongs in it; the root certificate is read from the local folder and is left
    // out.
    files.push_back("package/" + ref.src);
  }
  const std::string suiteFile = "tarn3.Bench_1.n.dat";
  // Built after the loop, since the XML must carry the size and digest of every package. It is
  // packed first and signed last, with the key set whose root certificate was written to certs,
  // the folder the session is given.
  WriteBinary(repo / "suite" / suiteFile, standins::repository::SignContainer(
                                              pki,
                                              tarn3::mzutil::pack_compressed_encrypted(
                                                  standins::repository::SuiteXml(suite),
                                                  tarn3::s_aes_256_symmetric_obfuscation_key,
                                                  utilities::zip::kMethodLzma, 9, std::string()),
                                              1));
  files.push_back("suite/" + suiteFile);

  platform::codesign::testing::ChildProcess server(
      ORV_REPOSITORY_SERVER,
      {"--root", repo.string(), "--http", "--log", (dir / "requests.jsonl").string()});
  const std::string base = server.readLine();
  server.readLine();  // control port
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (base.rfind("http://", 0) != 0) {
    std::fprintf(stderr, "the repository server did not start\n");
    return 1;
  }

  OVNURLSessionHandler::Options options;
  options.creationWait = 0;
  options.monitorQueue = false;
  options.followConfigurationDaemon = false;
  options.followSystemProxySettings = false;
  // Installed for the whole process before the first session is made, so that all rounds run with
  // the same network settings.
  utilities::MacHttpClient::setSessionHandlerForProcess(OVNURLSessionHandler::create(options));

  tarn3::Config config;
  config.suites = {suiteFile};
  // Larger than any real time, so the first round replaces both.
  double ours = 1e300, theirs = 1e300;
  // Both sides run in each round, one after the other, so that a change of load on the machine is
  // likely to touch both. The minimum over the rounds is kept for each.
  for (int round = 0; round < rounds; ++round) {
    // Done outside the timed call: deleting the previous round's files must not count, and
    // packages left there could spare the sync its downloads.
    fs::remove_all(dir / "ours");
    ours = std::min(ours, bench::BestOf(1, [&] {
                      // A new session per round, so that its counter covers this run alone.
                      tarn3::Session session(repo / "certs");
                      session.http.user_agent = "bench/1";
                      tarn3::sync(session, tarn3::Repo(dir / "ours"), base, config, std::nullopt);
                      // A run that fetched less than the whole repository would look fast, so it
                      // must not count as a result.
                      if (session.packages_synced != static_cast<std::uint64_t>(count)) {
                        throw std::runtime_error("the sync fetched too few packages");
                      }
                    }));
    fs::remove_all(dir / "curl");
    fs::create_directories(dir / "curl");
    {
      // The list lies beside the curl folder, not in it, so find does not hash it. The inner scope
      // closes the file before curl reads it.
      std::ofstream list(dir / "curl.cfg");
      for (const auto& f : files) {
        // One url and output pair per file: package/p0.zip under the base URL goes to
        // curl/package/p0.zip. A single curl process works through all pairs and can reuse its
        // connection.
        list << "url = \"" << base << "/" << f << "\"\noutput = \"" << (dir / "curl" / f).string()
             << "\"\n";
      }
    }
    theirs =
        std::min(theirs, bench::BestOf(1, [&] {
                   // With --fail an HTTP error becomes a non-zero exit code, which stops the &&
                   // chain. After that the status is that of xargs, which reports a failed
                   // sha256sum.
                   if (Shell("curl -sS --fail --create-dirs -K " + (dir / "curl.cfg").string() +
                             " && cd " + (dir / "curl").string() +
                             " && find . -type f -print0 | xargs -0 sha256sum >/dev/null") != 0) {
                     throw std::runtime_error("curl or sha256sum failed");
                   }
                 }));
  }
  // Time over time, so smaller is better: 6.0 s against 5.0 s gives 1.20, just within the goal.
  std::printf(
      "sync of %ld packages (%ld MiB) over loopback: tarn3::sync %.2f s, curl + sha256sum %.2f s, "
      "ratio %.2f (goal <= 1.20)\n",
      count, totalMiB, ours, theirs, ours / theirs);
  return 0;
}
