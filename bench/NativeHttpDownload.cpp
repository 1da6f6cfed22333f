// A large file over plain HTTP and over HTTPS on loopback from nginx, fetched in alternating
// rounds by the native HTTP client (Send to a file) and by curl -o (with the same CA); prints the
// rates of both and the ratio (native / curl) for each protocol.
// Size: ORV_BENCH_HTTP_MIB (default 1024); rounds: ORV_BENCH_HTTP_ROUNDS (default 3).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "network/utilities/MacHttpClient.h"
#include "platform/codesign/testing/TestPKI.h"

// POSIX leaves this declaration to the program; spawn passes it on so that children inherit the
// environment.
extern char** environ;

namespace {

// Binds with sin_port left at zero, which makes the kernel choose an unused loopback port, then
// reads the choice back with getsockname.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Probes for a listener by connecting and hanging up at once; no request is sent.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Starts a program found through PATH and returns without waiting, so the caller has to reap the
// pid. The list must hold at least the program name.
pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // These pointers borrow the strings in arguments, which outlive the posix_spawnp call.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + arguments[0]);
  }
  return pid;
}

// Waits for the program and gives its exit code, or -1 if a signal ended it.
int run(const std::vector<std::string>& arguments) {
  int status = 0;
  ::waitpid(spawn(arguments), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  using namespace utilities::MacHttpClient;
  const long mib = bench::EnvLong("ORV_BENCH_HTTP_MIB", 1024);
  const int rounds = static_cast<int>(bench::EnvLong("ORV_BENCH_HTTP_ROUNDS", 3));
  bench::WorkDir work;
  const auto dir = work.path();
  const auto& tls = platform::codesign::testing::TestTLS::shared();
  // nginx reads server.pem and server-key.pem from this directory and curl reads ca.pem, so this
  // comes before either starts.
  tls.writeFiles(dir.string());
  tls.installSystemAnchors(dir.string());

  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "logs");
  {
    // The enclosing block closes the stream, so the whole file is written out before nginx can
    // serve it.
    std::ofstream file(dir / "www/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'q');
    for (long i = 0; i < mib; ++i)
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const int port = freePort();
  const int plainPort = freePort();
  // With daemon and master process off, the spawned pid is the server itself, which the later kill
  // and waitpid rely on. The temporary stream closes at the end of the statement, so the
  // configuration is complete before nginx reads it. The temp paths keep nginx's scratch
  // directories inside the work folder.
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid "
      << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "logs/error.log").string()
      << ";\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << dir.string() << "/t1; proxy_temp_path " << dir.string()
      << "/t2; fastcgi_temp_path " << dir.string() << "/t3; uwsgi_temp_path " << dir.string()
      << "/t4; scgi_temp_path " << dir.string() << "/t5;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << (dir / "server.pem").string() << ";\n"
      << "    ssl_certificate_key " << (dir / "server-key.pem").string() << ";\n"
      << "    root " << (dir / "www").string() << ";\n  }\n"
      << "  server {\n    listen 127.0.0.1:" << plainPort << ";\n"
      << "    root " << (dir / "www").string() << ";\n  }\n}\n";
  const pid_t nginx = spawn({"nginx", "-p", dir.string(), "-e", (dir / "logs/error.log").string(),
                             "-c", (dir / "nginx.conf").string()});
  // Waits until both ports answer, sleeping at most 200 times 25 ms, about 5 seconds in all.
  for (int i = 0; i < 200 && !(accepts(port) && accepts(plainPort)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!accepts(port) || !accepts(plainPort)) {
    std::fprintf(stderr, "nginx did not start (see its error log)\n");
    ::kill(nginx, SIGTERM);
    return 1;
  }

  OVNURLSessionHandler::Options options;
  options.creationWait = 0;
  options.followConfigurationDaemon = false;
  options.followSystemProxySettings = false;
  setSessionHandlerForProcess(OVNURLSessionHandler::create(options));

  const auto target = dir / "out.bin";
  // Shared by both clients and both protocols. A failed transfer is counted rather than thrown, so
  // the remaining rounds still run and the exit status becomes 1.
  int failures = 0;
  struct Figures {
    double ours = 1e300, theirs = 1e300;
  };
  // One protocol: native and curl in alternating rounds, the best of each.
  auto measure = [&](bool tls, int serverPort) {
    const std::string base = "127.0.0.1:" + std::to_string(serverPort);
    Session session("bench", {}, tls);
    Connection connection(session, base);
    Figures f;
    for (int i = 0; i < rounds; ++i) {
      // Done outside the timed part, so that neither client is charged for deleting the previous
      // output or has an old file to overwrite.
      std::filesystem::remove(target);
      // BestOf with one round is just a stopwatch here; the surrounding min keeps the best across
      // rounds. Times of 2.0, 1.8 and 1.9 s leave 1.8.
      f.ours = std::min(f.ours, bench::BestOf(1, [&] {
                          Request request(connection, "GET", "big.bin");
                          request.SetRequestFilepath(target.string());
                          // Status 200 is not enough: the length must match the generated file
                          // too, 1024 << 20 = 1073741824 bytes at the default size.
                          if (request.Send() != 200 ||
                              request.GetContentLength() != static_cast<std::size_t>(mib) << 20) {
                            ++failures;
                          }
                        }));
      std::filesystem::remove(target);
      f.theirs = std::min(f.theirs, bench::BestOf(1, [&] {
                            std::vector<std::string> words{"curl", "-s", "-o", target.string()};
                            if (tls) {
                              // Makes curl verify the server against this CA instead of its
                              // default bundle; plain HTTP needs none.
                              words.insert(words.end(), {"--cacert", (dir / "ca.pem").string()});
                            }
                            words.push_back((tls ? "https://" : "http://") + base + "/big.bin");
                            if (run(words) != 0) ++failures;
                          }));
    }
    return f;
  };
  const Figures plain = measure(false, plainPort);
  const Figures secure = measure(true, port);
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  const double size = static_cast<double>(mib);
  // The ratio divides times the other way round to equal native rate over curl rate. For 1024 MiB
  // in 0.5 s against 0.6 s, the rates are 2048.0 and 1706.7 MiB/s and the ratio is 1.200, so above
  // 1 the native client is faster.
  for (const auto& [name, f] :
       {std::pair<const char*, Figures>{"http ", plain}, {"https", secure}}) {
    std::printf("%s native client: %.1f MiB/s  curl: %.1f MiB/s  ratio: %.3f\n", name,
                size / f.ours, size / f.theirs, f.theirs / f.ours);
  }
  if (failures != 0) std::printf("failed transfers: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
