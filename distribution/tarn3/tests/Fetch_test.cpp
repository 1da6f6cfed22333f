// Fetching repository files: the retry rules against the repository server run as a process,
// the byte cap, conditional requests, and the "file:" copy. Waits are recorded, never slept.

#include "distribution/tarn3/Fetch.h"
#include "distribution/tarn3/Deltas.h"
#include "distribution/tarn3/Metadata.h"
#include "distribution/tarn3/MzUtil.h"
#include "distribution/tarn3/Packages.h"
#include "distribution/tarn3/Repo.h"
#include "distribution/tarn3/SignedData.h"
#include "distribution/tarn3/Sync.h"
#include "distribution/tarn3/ZipFormat.h"
#include "foundation/orvlib/Logging.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "network/utilities/testing/NativeClientTestEnvironment.h"
#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/Manifest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

namespace {

namespace fs = std::filesystem;
namespace manifest = standins::repository::manifest;
using namespace std::chrono_literals;

// The test TLS root as the system's only anchor and one session handler for the process.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new utilities::testing::NativeClientEnvironment);

// Reads in binary so that contents compare byte for byte. A file that cannot be opened reads as an
// empty string, not as an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Base of the fixtures here: a generated repository, a session whose waits are recorded, and a
// server process that a test starts when it needs one. Tests call start() themselves, so that they
// can change the repository or choose faults first.
class FetchTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    repo = tempRoot().path("/repo");
    // manifest() is virtual and SetUp() runs after construction, so a derived fixture's override
    // decides what is generated.
    standins::repository::Generate(manifest(), repo, tempRoot().root());
    std::error_code noCoreZip;  // the delta fixture's repository names its packages otherwise
    // With an error code, a missing core.zip does not throw; packageSize is then the largest
    // uintmax_t value, and such fixtures must not use it as a size.
    packageSize = fs::file_size(repo / "package" / "core.zip", noCoreZip);
    session = std::make_unique<tarn3::Session>(repo / "certs");
    session->http.user_agent = "fetch-test/1";
    // Replaces real sleeping: each wait is appended to `waits`, so a test can compare the whole
    // retry schedule and 180 waits of two seconds take no time.
    session->sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }

  // Starts the repository server over `repo` and points the session at it. `faults` is a JSON
  // object from request path to a list of scripted answers; "{}" means plain serving. The
  // session's user agent is read here, so it must be set before the call.
  void start(const std::string& faults = "{}", bool tls = false) {
    fs::create_directories(tempRoot().path("/srv"));
    logFile = tempRoot().path("/srv/requests.jsonl").string();
    // The log is started anew with each server, so logLines() covers only the requests since the
    // last start().
    fs::remove(logFile);
    const auto faultFile = tempRoot().writeFile("/srv/faults.json", faults);
    std::vector<std::string> args{"--root", repo.string(), "--log",
                                  logFile,  "--faults",    faultFile.string()};
    if (tls) {
      const std::string dir = tempRoot().path("/tls").string();
      platform::codesign::testing::TestTLS::shared().writeFiles(dir);
      args.insert(args.end(), {"--cert", dir + "/server.pem", "--key", dir + "/server-key.pem"});
    } else {
      args.push_back("--http");
    }
    // The new process is started before the assignment destroys the old one. Tests that restart
    // the server therefore call program.reset() first, so that the two do not share a log file.
    program =
        std::make_unique<platform::codesign::testing::ChildProcess>(ORV_REPOSITORY_SERVER, args);
    // The server prints two lines in a fixed order, the base URL and then the control address.
    // Reading them also waits until it has got as far as printing both.
    base = program->readLine();
    ASSERT_TRUE(std::regex_match(base, std::regex("https?://127\\.0\\.0\\.1:[0-9]+/repo"))) << base;
    const std::string control = program->readLine();  // http://127.0.0.1:<port>
    // The port is what follows the last colon; the first colon belongs to "http:".
    controlPort = std::stoi(control.substr(control.rfind(':') + 1));
    session->connection = std::make_unique<tarn3::Session::HttpConnection>(
        session->http.user_agent, session->http.proxy, false, base + "/");
  }
  // The repository the fixture generates. Fixtures of their own repository say so here, so that
  // no repository is generated only to be replaced (each takes a second or more when sanitized).
  virtual nlohmann::json manifest() const {
    // The smallest useful repository: one suite "S" naming one package "core" with a 5000-byte
    // file. Its suite file is tarn3.S_1.a.dat.
    return {
        {"lzma-preset", 0},
        {"certificates", "certs"},
        {"packages", {manifest::core(manifest::files({{"a.txt", std::string(5000, 'a')}}))}},
        {"suites", {{{"name", "S"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"core"}}}}}};
  }

  // Replaces the running server's fault scripts of the paths `faults` names (PUT /faults on its
  // control port): cheaper than a new server, whose start is most of a short case's work.
  void putFaults(const std::string& faults) {
    // A plain socket is used instead of the client under test, so that changing the faults neither
    // touches the session's connection nor adds to the recorded waits.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(controlPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Content-Length tells the server where the JSON ends, and "Connection: close" makes it end
    // the connection after its reply, which is what stops the receive loop below.
    const std::string request =
        "PUT /faults HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(faults.size()) + "\r\n\r\n" + faults;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion; without it
    // SIGPIPE would end the test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    // recv() gives 0 once the server has closed the connection and a negative value on an error;
    // both end the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    // 204 is success without a body. Once it is here, the server has answered the change, and the
    // test can send the request that depends on it.
    EXPECT_EQ(reply.rfind("HTTP/1.1 204", 0), 0u) << reply;
  }

  // The server logs one JSON object per line. The file is read from the start on each call, so the
  // result grows as requests are made.
  std::vector<nlohmann::json> logLines() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::string packageUrl() const { return base + "/package/core.zip"; }
  // No "~...tmp" file and no target in the folder.
  bool folderEmpty(const fs::path& folder) const {
    // A folder that was never created counts as empty: a failed fetch may stop before or after
    // creating it.
    return !fs::exists(folder) || fs::is_empty(folder);
  }

  fs::path repo;
  // Size of core.zip as generated, used both as the byte limit and as the expected return value of
  // sync_url().
  std::uintmax_t packageSize = 0;
  std::string logFile, base;
  int controlPort = 0;
  std::unique_ptr<platform::codesign::testing::ChildProcess> program;
  // Replaced by fixtures that add a certificate after FetchTest::SetUp(); the new session then
  // needs its user agent and sleep function set again.
  std::unique_ptr<tarn3::Session> session;
  std::vector<std::chrono::milliseconds> waits;
};

// Pins down which answers are retried, how often and after what wait. A 503 is tried five times
// with 250 ms between attempts, so four failures still succeed and the fifth is final. A 202 means
// "not ready yet" and is asked again up to 180 times, 2000 ms apart. A 403 or 404 fails at once,
// without a wait.
TEST_F(FetchTest, RetryTable) {
  struct Case {
    std::string name;
    std::string script;
    // The text after the last ": " of the error message, which is the status code where the server
    // answered with a failing status.
    std::optional<std::string> error;  // nothing: success
    std::vector<std::chrono::milliseconds> waits;
  };
  const auto status = [](int s, int times) {
    // Builds one scripted answer: status(503, 4) gives {"kind": "status", "status": 503, "times":
    // 4}. After that many uses, the server goes back to serving the file.
    return R"({"kind": "status", "status": )" + std::to_string(s) + R"(, "times": )" +
           std::to_string(times) + "}";
  };
  const std::vector<Case> cases = {
      {"four failures then 200", status(503, 4), std::nullopt, std::vector(4, 250ms)},
      {"five failures", status(503, 5), "503", std::vector(4, 250ms)},
      {"202 180 times", status(202, 180), std::nullopt, std::vector(180, 2000ms)},
      {"202 181 times", status(202, 181), "202", std::vector(180, 2000ms)},
      {"404", status(404, 1), "404", {}},
      // Bodies larger than the file: the byte cap is for the file, not for these answers.
      {"404 with a page larger than the file",
       R"({"kind": "status", "status": 404, "bytes": 65536})",
       "404",
       {}},
      {"202 with a notice larger than the file, then the file",
       R"({"kind": "status", "status": 202, "bytes": 65536, "times": 3})", std::nullopt,
       std::vector(3, 2000ms)},
      {"403", status(403, 1), "403", {}},
      {"304 without cached copy", R"({"kind": "not-modified", "times": 5})", "304",
       std::vector(4, 250ms)},
      // The client tries a failed transfer on its second route too, so one attempt takes two
      // faults of a body.
      {"truncated body",
       R"({"kind": "truncated", "bytes": 10, "times": 2})",
       std::nullopt,
       {250ms}},
      {"slow body", R"({"kind": "slow", "bytes": 1000, "delay-ms": 1})", std::nullopt, {}},
      {"oversized body", R"({"kind": "oversized", "bytes": 100000, "times": 10})", "0",
       std::vector(4, 250ms)},
  };
  // One server for the table: each case replaces the package's script.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is shared by the whole table, so the waits of the case before must go first.
    waits.clear();
    // An ASSERT inside putFaults() only leaves putFaults(). This wrapper ends the test too, since
    // the case would otherwise run against the script of the one before.
    ASSERT_NO_FATAL_FAILURE(putFaults(R"({"/repo/package/core.zip": [)" + c.script + "]}"));
    // At most the package's size: an oversized body is stopped by the byte cap alone.
    const fs::path target = tempRoot().path("/out/" + std::to_string(&c - cases.data()) + "/p.zip");
    // The target's folder is numbered by the case's position in the table, so a file left by one
    // case cannot satisfy or spoil the check of another.
    if (c.error) {
      try {
        tarn3::sync_url(*session, packageUrl(), packageSize, tarn3::MaxSizeCheck::AtMost, target);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error syncing " + packageUrl() + ": " + *c.error);
      }
      // Neither the target nor a temporary file may be left after the last failed attempt.
      EXPECT_TRUE(folderEmpty(target.parent_path()));
    } else {
      // The result is the number of bytes fetched for the file itself; failed attempts and the
      // bodies of 202 answers are not counted in it.
      EXPECT_EQ(
          tarn3::sync_url(*session, packageUrl(), packageSize, tarn3::MaxSizeCheck::AtMost, target),
          packageSize);
      EXPECT_EQ(readFile(target), readFile(repo / "package" / "core.zip"));
    }
    // Compares the number of waits and their lengths, so one attempt too many or a wrong delay
    // fails the case.
    EXPECT_EQ(waits, c.waits);
  }
}

// Covers both ends of a 304: one that matches the cached copy, which is then linked to the target,
// and one whose date does not, which must not be believed.
TEST_F(FetchTest, ConditionalRequestLinksATrustedCachedCopy) {
  start();
  const fs::path cached = tempRoot().path("/cache/core.zip");
  fs::create_directories(cached.parent_path());
  fs::copy_file(repo / "package" / "core.zip", cached);
  // copy_file() does not carry the modification time over. Without this line the cached copy would
  // be dated now instead of having the time of the served file.
  fs::last_write_time(cached, fs::last_write_time(repo / "package" / "core.zip"));
  const fs::path target = tempRoot().path("/out/core.zip");
  // The result is 0 because no file bytes were transferred, although the target exists afterwards.
  EXPECT_EQ(tarn3::sync_url(*session, packageUrl(), packageSize, tarn3::MaxSizeCheck::AtMost,
                            target, cached),
            0u);
  // True only if both names lead to the same file, so a copy with equal content would fail here.
  EXPECT_TRUE(fs::equivalent(target, cached));
  EXPECT_TRUE(waits.empty());
  // A cached copy whose time is far from the server's: the attempt fails, the next one is sent
  // without If-Modified-Since.
  fs::last_write_time(cached, fs::file_time_type::clock::now() - 100h);
  // Stopping the old server first lets start() begin a new log, so the two lines counted below
  // belong to the second fetch alone.
  program.reset();
  start(R"({"/repo/package/core.zip": [{"kind": "not-modified",
        "last-modified": "Mon, 01 Jan 2024 00:00:00 GMT"}]})");
  const fs::path second = tempRoot().path("/out2/core.zip");
  // The first attempt gets the scripted 304 and is refused; the second gets the whole file, hence
  // packageSize and a single 250 ms wait.
  EXPECT_EQ(tarn3::sync_url(*session, packageUrl(), packageSize, tarn3::MaxSizeCheck::AtMost,
                            second, cached),
            packageSize);
  EXPECT_EQ(waits, std::vector{250ms});
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].contains("If-Modified-Since") && !lines[0]["If-Modified-Since"].is_null());
  // A header that was not sent may be logged as a missing key, as null or as an empty string; all
  // three count as absent.
  EXPECT_TRUE(!lines[1].contains("If-Modified-Since") || lines[1]["If-Modified-Since"].is_null() ||
              lines[1]["If-Modified-Since"] == "");
}

// Requests that must not reach the server. A URL of an unsupported scheme is a caller's error and
// is not retried, while refusals inside the client use up the normal five attempts.
TEST_F(FetchTest, RefusedUrlsAndSessions) {
  start();
  const fs::path target = tempRoot().path("/out/x");
  // The inner catch checks the message and throws again, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          tarn3::sync_url(*session, "ftp://h/x", 10, tarn3::MaxSizeCheck::AtMost, target);
        } catch (const std::logic_error& e) {
          EXPECT_EQ(std::string(e.what()), "Invalid sync url (neither file nor https): ftp://h/x");
          throw;
        }
      },
      std::logic_error);
  EXPECT_TRUE(waits.empty());
  // Outside the base URL: five failed attempts, then the fetch gives up.
  EXPECT_THROW(tarn3::sync_url(*session, "http://127.0.0.1:1/other/x", 10,
                               tarn3::MaxSizeCheck::AtMost, target),
               std::runtime_error);
  EXPECT_EQ(waits, std::vector(4, 250ms));
  // An empty user agent fails every attempt in the client.
  waits.clear();
  // The user agent is fixed when the connection is made, so changing session->http.user_agent
  // would not be enough; the connection is replaced.
  session->connection =
      std::make_unique<tarn3::Session::HttpConnection>("", session->http.proxy, false, base + "/");
  EXPECT_THROW(
      tarn3::sync_url(*session, packageUrl(), packageSize, tarn3::MaxSizeCheck::Exact, target),
      std::runtime_error);
  EXPECT_EQ(waits, std::vector(4, 250ms));
  // The waits show that attempts were made; the empty log shows that none of them got to the
  // server.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(FetchTest, FileUrlsAreCopiedWithinTheLimit) {
  const fs::path source = repo / "package" / "core.zip";
  const fs::path target = tempRoot().path("/out/core.zip");
  // A "file:" URL needs no server: start() is not called in this test.
  EXPECT_EQ(tarn3::sync_url(*session, "file:" + source.string(), packageSize,
                            tarn3::MaxSizeCheck::Exact, target),
            packageSize);
  EXPECT_EQ(readFile(target), readFile(source));
  const fs::path small = tempRoot().path("/out2/core.zip");
  try {
    // A limit one byte below the real size: "at most" accepts packageSize but not packageSize + 1,
    // which is the same as refusing this file at packageSize - 1.
    tarn3::sync_url(*session, "file:" + source.string(), packageSize - 1,
                    tarn3::MaxSizeCheck::AtMost, small);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot sync file:" + source.string() + ": too big");
  }
  EXPECT_TRUE(folderEmpty(small.parent_path()));
  try {
    // std::system_error is caught here, not just its base std::runtime_error, so the test also
    // checks that the failure to open carries a system error code.
    tarn3::sync_url(*session, "file:/nonexistent/x", 10, tarn3::MaxSizeCheck::AtMost, small);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot sync file:/nonexistent/x: open failed"),
              std::string::npos);
  }
}

TEST(FetchFormat, ShortDurations) {
  // Up to and including 1000 the value is printed in milliseconds. Above that it is whole seconds,
  // rounded down: 1001 gives "1s" and 2500 gives "2s".
  for (const auto& [ms, text] : std::vector<std::pair<int, std::string>>{
           {999, "999ms"}, {1000, "1000ms"}, {1001, "1s"}, {2500, "2s"}, {250, "250ms"}}) {
    EXPECT_EQ(tarn3::format_short_duration(std::chrono::milliseconds(ms)), text);
  }
}

}  // namespace

namespace {

// Syncs single suites through Repo::sync_suite(), without the packages and supplements that a full
// sync brings.
class SuiteSyncTest : public FetchTest {
 protected:
  // Returns the first file of the suite folder. Directory order is unspecified, so this must be
  // called while the folder still holds only the generated suite. An empty folder gives an empty
  // name.
  std::string suiteName() const {
    for (const auto& entry : fs::directory_iterator(repo / "suite")) {
      return entry.path().filename().string();
    }
    return {};
  }
};

TEST_F(SuiteSyncTest, FetchesVerifiesAndRecordsASuite) {
  const std::string name = suiteName();
  ASSERT_FALSE(name.empty());
  // A suite under a name other than its own is valid but unexpected: nothing is written.
  fs::copy_file(repo / "suite" / name, repo / "suite" / "tarn3.Other_1.x.dat");
  // The copy above is validly signed, but the suite inside still carries its own name, so only the
  // comparison with the requested name can refuse it.
  start();
  const tarn3::Repo local(tempRoot().path("/local"));
  local.sync_suite(*session, name, base);
  EXPECT_EQ(readFile(local.get_suite_file(name)), readFile(repo / "suite" / name));
  // The verified suite is also kept in the session, under its file name, with counters for the
  // number and bytes of suites synced.
  ASSERT_EQ(session->suites.count(name), 1u);
  EXPECT_EQ(session->suites.at(name).filename, name);
  EXPECT_EQ(session->suites_synced, 1u);
  EXPECT_EQ(session->suite_bytes, fs::file_size(repo / "suite" / name));
  try {
    local.sync_suite(*session, "tarn3.Other_1.x.dat", base);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error syncing suite tarn3.Other_1.x.dat: found valid but "
              "unexpected suite " +
                  name);
  }
  // The braces stand for the end iterator, so the vector lists the whole folder. It must hold the
  // one good suite, with neither the refused file nor a temporary one beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(local.root / "suite"), {}),
            std::vector<fs::path>{local.get_suite_file(name)});
  // A name from the metadata never leaves the suite folder.
  EXPECT_THROW(local.sync_suite(*session, "../x", base), std::runtime_error);
  // One request for the suite and one for the misnamed copy; "../x" was refused before a request
  // was sent.
  EXPECT_EQ(logLines().size(), 2u);
}

// A Repo can be given a mirror folder as a second argument. A valid suite there saves the
// download; a damaged one is fetched again and the mirror's copy is repaired.
TEST_F(SuiteSyncTest, AValidMirrorCopyMeansNoRequestAndADamagedOneIsRewritten) {
  const std::string name = suiteName();
  start();
  const fs::path mirror = tempRoot().path("/mirror");
  fs::create_directories(mirror / "suite");
  fs::copy_file(repo / "suite" / name, mirror / "suite" / name);
  const tarn3::Repo fromMirror(tempRoot().path("/local"), mirror);
  fromMirror.sync_suite(*session, name, base);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(readFile(fromMirror.get_suite_file(name)), readFile(repo / "suite" / name));

  tempRoot().writeFile("/mirror/suite/" + name, "damaged");
  // A new local folder, because the first one already holds a valid suite that could hide what
  // happens with the mirror.
  const tarn3::Repo second(tempRoot().path("/local2"), mirror);
  second.sync_suite(*session, name, base);
  EXPECT_EQ(logLines().size(), 1u);
  // The download went to the mirror as well as to the local repository, so the next repository
  // using this mirror finds a valid file.
  EXPECT_EQ(readFile(mirror / "suite" / name), readFile(repo / "suite" / name));
}

}  // namespace

namespace {

// Every file below `folder`, relative, with its content.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // Iterating a folder that does not exist would throw. An empty map lets tests check that nothing
  // was written even if the folder was never made.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only files are listed, so empty folders do not affect a comparison of two trees.
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    }
  }
  return files;
}

// Runs whole syncs of a suite, its packages and the supplement it leads to, and compares the
// resulting tree with the one on the server.
class SyncTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // Set after the base has made the session and before a test calls start(), which copies it
    // into the connection.
    session->http.user_agent = "sync-test/1";
    config.suites = {"tarn3.S_1.a.dat"};
  }
  // A repository with a supplement.
  nlohmann::json manifest() const override {
    // "core" refers to the supplement "extras", and that supplement names "ext". The suite lists
    // only "core", so "ext" reaches the device only if the supplement is followed.
    return {{"lzma-preset", 0},
            {"certificates", "certs"},
            {"packages",
             {manifest::core(manifest::files({{"a.txt", std::string(5000, 'a')}}),
                             {{"supplement-refs", {{{"src", "extras"}, {"tag", "stable"}}}}}),
              manifest::ext()}},
            {"suites", {{{"name", "S"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"core"}}}}},
            {"supplements", {{{"src", "extras"}, {"name", "Extras"}, {"packages", {"ext"}}}}}};
  }
  // What a complete sync should produce: the repository without its certificates, which the
  // session reads from disk and a sync does not copy.
  std::map<std::string, std::string> served() const {
    auto files = tree(repo);
    for (auto it = files.begin(); it != files.end();) {
      // erase() returns the iterator after the removed entry, so the loop must not advance a
      // second time.
      it = it->first.rfind("certs", 0) == 0 ? files.erase(it) : std::next(it);
    }
    return files;
  }

  tarn3::Config config;
};

TEST_F(SyncTest, HttpSyncIntoAnEmptyRepositoryAndASecondConditionalSync) {
  start();
  session->http.send_verification_authority = true;
  const tarn3::Repo local(tempRoot().path("/local"));
  // The last argument is the configuration of the previous sync; std::nullopt says there was none.
  tarn3::sync(*session, local, base, config, std::nullopt);
  EXPECT_EQ(tree(local.root), served());
  // "core" from the suite and "ext" from the supplement.
  EXPECT_EQ(session->packages_synced, 2u);
  EXPECT_EQ(session->supplements_synced, 1u);
  EXPECT_TRUE(waits.empty());
  for (const auto& line : logLines()) {
    const std::string path = line["path"];
    const bool isPackage = path.find("/package/") != std::string::npos;
    // The header must be sent with package requests and with no others, so its presence is
    // compared with the kind of path instead of being checked for packages alone.
    EXPECT_EQ(line.contains("X-Verification-Authority") &&
                  !line["X-Verification-Authority"].is_null() &&
                  line["X-Verification-Authority"] != "",
              isPackage)
        << path;
  }
  // A second sync: the suite and packages are up to date, the supplement is asked for with
  // If-Modified-Since, and the 304 leaves no temporary name behind.
  fs::remove(logFile);
  tarn3::sync(*session, local, base, config, config);
  EXPECT_EQ(tree(local.root), served());
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/repo/supplement/tarn3.extras.dat");
  EXPECT_EQ(lines[0]["status"], 304);
}

// A sync killed after a download and before its commit leaves the temporary file; the next sync
// removes those of the committers' naming, and nothing else.
TEST_F(SyncTest, TheNextSyncRemovesTheTemporaryFilesOfAKilledOne) {
  start();
  const tarn3::Repo local(tempRoot().path("/local"));
  tarn3::sync(*session, local, base, config, std::nullopt);
  const std::string package = readFile(local.root / "package" / "core.zip");
  // Temporary names have the form ~name~number~number.tmp. One is placed in each of three folders,
  // and the first holds a complete package, so content is no reason to keep one.
  const std::map<std::string, std::string> left = {
      {"package/~core.zip~139872~3.tmp", package},
      {"delta/~core_0.m_1.n.dat~1~12.tmp", "half a delta"},
      {"supplement/~tarn3.extras.dat~99~1.tmp", "half a supplement"},
  };
  // Each name misses one part of that form: the numbers and ending, the leading tilde, or a
  // numeric last field. All three must survive.
  const std::map<std::string, std::string> foreign = {
      {"package/~core.zip", "not a temporary name"},
      {"package/core.zip~1~2.tmp", "no leading tilde"},
      {"suite/~x~1~two.tmp", "not a counter"},
  };
  for (const auto* files : {&left, &foreign}) {
    for (const auto& [name, content] : *files) {
      fs::create_directories((local.root / name).parent_path());
      std::ofstream(local.root / name, std::ios::binary) << content;
    }
  }
  tarn3::sync(*session, local, base, config, config);
  auto expected = served();
  // The good tree plus the foreign files; a leftover from `left`, or a missing foreign file, makes
  // the comparison fail.
  expected.insert(foreign.begin(), foreign.end());
  EXPECT_EQ(tree(local.root), expected);
}

TEST_F(SyncTest, ARefreshedSupplementThatIsDamagedOlderOrForeignKeepsTheCachedOne) {
  // A second signer the verifier trusts, and one it does not.
  const auto trusted = standins::repository::Pki::Generate("Trusted");
  const auto foreign = standins::repository::Pki::Generate("Foreign");
  // Written before the sessions below are made, so their verifiers accept both the generated root
  // and this one. The foreign root is not written.
  std::ofstream(repo / "certs" / "trusted.crt") << trusted.RootPem();
  // Hides the member function served() within this test; here it is the path of the supplement on
  // the server.
  const fs::path served = repo / "supplement" / "tarn3.extras.dat";
  const std::string original = readFile(served);
  const tarn3::Supplement current =
      tarn3::load_supplement(served, tarn3::Session(repo / "certs").verifier);
  // Makes a correctly packed supplement with the current name and packages, its timestamp moved by
  // `shift`, signed with `pki`. Only signer and age differ, so a refusal can come from nothing
  // else.
  const auto resigned = [&](const standins::repository::Pki& pki, std::chrono::seconds shift) {
    const auto when = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(current.timestamp) +
        shift);
    return standins::repository::SignContainer(
        pki,
        tarn3::mzutil::pack_compressed_encrypted(
            standins::repository::SupplementXml(current.name, when, current.package_refs),
            tarn3::s_aes_256_symmetric_obfuscation_key, utilities::zip::kMethodLzma, 9,
            std::string()),
        1);
  };
  struct Case {
    // `faults` alters the answer on its way, `replacement` the file on the server; an empty
    // `replacement` leaves the file alone. `reason` is the start of the expected explanation.
    std::string name, faults, replacement, reason;
  };
  const std::vector<Case> cases = {
      {"one changed byte",
       R"({"/repo/supplement/tarn3.extras.dat": [{"kind": "changed-byte", "offset": 40}]})", "",
       "the synced one is invalid: "},
      {"older, by a trusted signer", "{}", resigned(trusted, -std::chrono::hours(24)),
       "the synced one is older than the cached one"},
      {"newer, by a foreign signer", "{}", resigned(foreign, std::chrono::hours(24)),
       "the synced one is invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the replacement of the case before, so the first sync caches the original each time.
    std::ofstream(served, std::ios::binary) << original;
    // A new session for each case keeps the counters and loaded supplements of one case out of the
    // next. start() gives its connection to `session`, not to this one.
    tarn3::Session fresh(repo / "certs");
    fresh.http.user_agent = "sync-test/1";
    fresh.sleep = [](std::chrono::milliseconds) {};
    const tarn3::Repo local(tempRoot().path("/local-" + std::to_string(&c - cases.data())));
    program.reset();
    start();
    // Puts the good supplement in place; the second sync is the one that meets the bad one.
    tarn3::sync(fresh, local, base, config, std::nullopt);
    if (!c.replacement.empty()) {
      // Published later than the copy the device holds, so the server sends it whole.
      const auto published = fs::last_write_time(served);
      std::ofstream(served, std::ios::binary) << c.replacement;
      // The content alone would not do: with an unchanged or earlier time the server could answer
      // 304 and the replacement would never be examined.
      fs::last_write_time(served, published + std::chrono::hours(1));
    }
    program.reset();
    start(c.faults);
    // Must not throw: a supplement that cannot be refreshed is not fatal while a cached one
    // exists.
    tarn3::sync(fresh, local, base, config, config);
    EXPECT_EQ(fresh.supplements_rejected, 1u);
    // The refusal is kept with its reason for the caller (the facade reports it).
    ASSERT_EQ(fresh.supplements_not_refreshed.size(), 1u);
    EXPECT_EQ(fresh.supplements_not_refreshed.begin()->first, "tarn3.extras.dat");
    EXPECT_EQ(fresh.supplements_not_refreshed.begin()->second.rfind(c.reason, 0), 0u)
        << fresh.supplements_not_refreshed.begin()->second;
    // The cached supplement is still loaded for use, and its file is byte for byte the original.
    EXPECT_EQ(fresh.supplements.count("tarn3.extras.dat"), 1u);
    EXPECT_EQ(readFile(local.root / "supplement" / "tarn3.extras.dat"), original);
  }
}

TEST_F(SyncTest, ASecondSourceGetsItsOwnConnection) {
  start();
  const std::string firstLog = logFile;
  // Keeps the first server running, so that a request wrongly sent to it would be answered and
  // logged, not just fail.
  auto first = std::move(program);
  const std::string firstBase = base;
  // The second server logs into another file.
  fs::create_directories(tempRoot().path("/srv2"));
  const std::string secondLog = tempRoot().path("/srv2/requests.jsonl").string();
  platform::codesign::testing::ChildProcess second(
      ORV_REPOSITORY_SERVER, {"--root", repo.string(), "--log", secondLog, "--http"});
  const std::string secondBase = second.readLine();
  // The control address is read and dropped, as no faults are set on this server.
  second.readLine();
  tarn3::sync(*session, tarn3::Repo(tempRoot().path("/one")), firstBase, config, std::nullopt);
  const auto firstCount = logLines().size();
  // The session still has the connection made by start() for the first base URL. The sync has to
  // notice the other base and use a new connection.
  tarn3::sync(*session, tarn3::Repo(tempRoot().path("/two")), secondBase, config, std::nullopt);
  EXPECT_EQ(logLines().size(), firstCount);  // nothing more went to the first server
  // logLines() reads whatever logFile names, so switching the name makes it count the second
  // server's requests.
  logFile = secondLog;
  EXPECT_EQ(logLines().size(), firstCount);  // the same files from the second
  EXPECT_EQ(tree(tempRoot().path("/two")), served());
  logFile = firstLog;
}

TEST_F(SyncTest, HttpsSync) {
  // The same sync over TLS. The server's certificate is accepted because the global environment at
  // the top installs the test root as an anchor.
  start("{}", true);
  ASSERT_EQ(base.rfind("https://", 0), 0u) << base;
  const tarn3::Repo local(tempRoot().path("/local"));
  tarn3::sync(*session, local, base, config, std::nullopt);
  EXPECT_EQ(tree(local.root), served());
}

TEST_F(SyncTest, FileSourceAndAFailingLastPackage) {
  const tarn3::Repo fromFile(tempRoot().path("/fromfile"));
  // A source given as "file:" needs no server and must yield the same tree as one fetched over
  // HTTP.
  tarn3::sync(*session, fromFile, "file:" + repo.string(), config, std::nullopt);
  EXPECT_EQ(tree(fromFile.root), served());

  // The last package (the suite's own, after those its supplement brings) fails for good: the
  // suite and the earlier package stay, no supplement is written.
  start(R"({"/repo/package/core.zip": [{"kind": "status", "status": 404}]})");
  const tarn3::Repo local(tempRoot().path("/local"));
  EXPECT_THROW(tarn3::sync(*session, local, base, config, std::nullopt), std::runtime_error);
  auto expected = served();
  // "ext" stays in the expected tree: it was committed before "core" failed, and finished packages
  // are not rolled back. The supplement is left out because it is written only after its packages
  // have succeeded.
  expected.erase("package/core.zip");
  expected.erase("supplement/tarn3.extras.dat");
  EXPECT_EQ(tree(local.root), expected);
}

// An ARM64 filter for Windows 11 is turned into the Windows 10 one when the suite has this line id
// for WIN_11_X64 only. Other filters stay as they are, and so does the ARM64 filter when the suite
// has no packages.
TEST(SyncPlatformFilter, Win11Rule) {
  tarn3::Suite suite;
  tarn3::PackageRef base;
  base.line_id = "7B3D52A0-6C1E-4A97-9F04-3E8B1D6C5A27";
  base.platforms = {"WIN_11_X64"};
  suite.package_refs = {base};
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"WIN_11_X64", "WIN_11_X64"}, {"WIN_11_ARM64", "WIN_10_ARM64"}, {"MAC", "MAC"}}) {
    // The function changes its argument, so it works on a copy of the table's entry.
    std::string filter = before;
    tarn3::adjust_platform_filter(suite, filter);
    EXPECT_EQ(filter, after);
  }
  std::string filter = "WIN_11_ARM64";
  tarn3::adjust_platform_filter(tarn3::Suite{}, filter);
  EXPECT_EQ(filter, "WIN_11_ARM64");
}

}  // namespace

namespace {

// A device that holds version 1 of a package syncs version 2: the delta is fetched and applied
// instead of the package, and a delta that cannot be had falls back to the whole package.
class DeltaSyncTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();

    // Version 1 as the device has it: its package, and the previous selection's suite naming it
    // (signed by a second signer whose root the verifier also trusts).
    const standins::repository::Pki pki = standins::repository::Pki::Generate("Earlier");
    // Must come before the new session below, as the one from FetchTest::SetUp() was made without
    // this root.
    std::ofstream(repo / "certs" / "earlier.crt") << pki.RootPem();
    session = std::make_unique<tarn3::Session>(repo / "certs");
    session->http.user_agent = "delta-test/1";
    session->sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    session->delta_threshold = 0;

    current =
        tarn3::load_suite(repo / "suite" / "tarn3.S_2.b.dat", session->verifier).package_refs.at(0);
    // Starts as a copy of the current reference so that everything not set below, such as the line
    // id, agrees between the versions. Size and hash are taken from the real old package.
    tarn3::PackageRef old = current;
    old.version = "1";
    old.nonce = "a";
    old.src = "core_1.a.zip";
    old.size = fs::file_size(repo / "package" / old.src);
    old.sha256 = tarn3::file_sha256_hex(repo / "package" / old.src);
    tarn3::Suite earlier;
    earlier.name = "S";
    earlier.version = "1";
    earlier.nonce = "a";
    earlier.package_refs = {old};
    local = tempRoot().path("/local");
    fs::create_directories(local / "suite");
    fs::create_directories(local / "package");
    // Packed and signed like a published suite, because the sync loads and verifies the previous
    // selection's suite to learn which package version the device holds.
    std::ofstream(local / "suite" / "tarn3.S_1.a.dat", std::ios::binary)
        << standins::repository::SignContainer(pki,
                                               tarn3::mzutil::pack_compressed_encrypted(
                                                   standins::repository::SuiteXml(earlier),
                                                   tarn3::s_aes_256_symmetric_obfuscation_key,
                                                   utilities::zip::kMethodLzma, 0, std::string()),
                                               1);
    fs::copy_file(repo / "package" / old.src, local / "package" / old.src);
    previous.suites = {"tarn3.S_1.a.dat"};
    config.suites = {"tarn3.S_2.b.dat"};
    // The name is derived from both package references, so it can be computed only after `old` is
    // complete.
    deltaPath = "/repo/delta/" + tarn3::package_delta_filename(old, current);
  }

  // A package whose version 2 comes as a delta from version 1.
  nlohmann::json manifest() const override {
    // A fixed seed gives the same text on each run. The letters run from a to w in no pattern, so
    // the file compresses poorly and a delta is much smaller than the package. Version 2 differs
    // in eight bytes at offset 1000 and adds a small file.
    std::mt19937 random(7);
    std::string v1(120000, 'x');
    for (char& c : v1) c = static_cast<char>('a' + random() % 23);
    std::string v2 = v1;
    v2.replace(1000, 8, "VERSION2");
    return {
        {"lzma-preset", 0},
        {"certificates", "certs"},
        {"packages",
         {{{"id", "core"},
           {"name", "core"},
           {"version", "2"},
           {"nonce", "b"},
           {"line-id", "core"},
           {"files", {{{"name", "big.bin"}, {"text", v2}}, {{"name", "new.txt"}, {"text", "n"}}}},
           {"earlier",
            {{{"version", "1"},
              {"nonce", "a"},
              {"files", {{{"name", "big.bin"}, {"text", v1}}}}}}}}}},
        {"suites", {{{"name", "S"}, {"version", "2"}, {"nonce", "b"}, {"packages", {"core"}}}}}};
  }

  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    for (const auto& line : logLines()) paths.push_back(line["path"]);
    return paths;
  }

  fs::path local;
  tarn3::PackageRef current;
  tarn3::Config config, previous;
  std::string deltaPath;
};

// First the delta is available and the package is never requested; then the delta answers 404 and
// the package is fetched whole. The warnings tell the two apart for whoever reads the log.
TEST_F(DeltaSyncTest, TheDeltaRebuildsThePackageAndAFailingOneFallsBackToThePackage) {
  std::vector<std::string> warnings;
  orvlib::logging::GlobalLogger().SetupCallback(
      [&](const orvlib::logging::LogMetadata& m, const std::string& text) {
        if (m.level == orvlib::logging::LogLevel::Warning) warnings.push_back(text);
      },
      orvlib::logging::LogLevel::Warning);

  start();
  tarn3::sync(*session, tarn3::Repo(local), base, config, previous);
  EXPECT_EQ(readFile(local / "package" / current.src), readFile(repo / "package" / current.src));
  // Only packages downloaded whole are counted, so a package rebuilt from a delta leaves this at
  // 0.
  EXPECT_EQ(session->packages_synced, 0u);
  EXPECT_GT(session->delta_bytes_saved, 0u);
  const auto paths = requestedPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), deltaPath), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/repo/package/" + current.src), paths.end());
  EXPECT_TRUE(warnings.empty());

  // The same again, the delta being gone from the server: two warnings, then the package.
  fs::remove(local / "package" / current.src);
  // Without this the delta kept from the first sync could be applied again and the server's 404
  // would never be seen.
  fs::remove_all(local / "delta");
  program.reset();
  start(R"({")" + deltaPath + R"(": [{"kind": "status", "status": 404}]})");
  tarn3::sync(*session, tarn3::Repo(local), base, config, previous);
  EXPECT_EQ(readFile(local / "package" / current.src), readFile(repo / "package" / current.src));
  EXPECT_EQ(session->packages_synced, 1u);
  // "/repo/delta/" has 12 characters, so substr(12) is the bare file name. `base` already ends in
  // "/repo", so substr(5) drops those five characters before the two are joined.
  const std::vector<std::string> expected = {"Delta " + deltaPath.substr(12) +
                                                 " failed: Error syncing " + base +
                                                 deltaPath.substr(5) + ": 404",
                                             "Syncing full package instead"};
  EXPECT_EQ(warnings, expected);
  // The callback refers to the local `warnings`, so the logger is shut down before that goes out
  // of scope.
  orvlib::logging::GlobalLogger().Shutdown();
}

TEST_F(SyncTest, ARepositorySignedUnderAnotherRootCommitsNothing) {
  start();
  const standins::repository::Pki foreign = standins::repository::Pki::Generate("Foreign");
  // The folder holds only the foreign root, so the signatures of the served repository cannot be
  // verified by this session.
  const fs::path certs = tempRoot().path("/foreign-certs");
  fs::create_directories(certs);
  std::ofstream(certs / "root.crt") << foreign.RootPem();
  tarn3::Session other(certs);
  other.http.user_agent = "sync-test/1";
  other.sleep = [](std::chrono::milliseconds) {};
  const tarn3::Repo local(tempRoot().path("/local"));
  EXPECT_THROW(tarn3::sync(other, local, base, config, std::nullopt), std::exception);
  // The check is on files: folders may have been created, but no suite, package or temporary file
  // may remain.
  EXPECT_TRUE(tree(local.root).empty());
}

TEST_F(FetchTest, AnExactSizeOtherThanTheServedOneIsAFailedAttempt) {
  start();
  const fs::path target = tempRoot().path("/out/core.zip");
  // With Exact a body shorter than the given size is an error as well; AtMost would accept the
  // same body under this limit. It is retried like a failed transfer, giving five attempts and
  // four waits.
  EXPECT_THROW(
      tarn3::sync_url(*session, packageUrl(), packageSize + 1, tarn3::MaxSizeCheck::Exact, target),
      std::runtime_error);
  EXPECT_EQ(waits, std::vector(4, 250ms));
  EXPECT_TRUE(folderEmpty(target.parent_path()));
}

}  // namespace
