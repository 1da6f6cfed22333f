// The repository server stand-in as a real process, over HTTP and over TLS with the test CA.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "standins/RepositoryGenerator/Manifest.h"
#include "standins/RepositoryGenerator/RepositoryGenerator.h"
#include "standins/RepositoryServer/RepositoryServer.h"

namespace {

namespace fs = std::filesystem;
using platform::codesign::testing::TestTLS;

// Fixture that generates a small repository in a temporary root for each test and runs the server
// program on it as a child process. A test calls start() itself, since the command line options
// differ from test to test, and then talks to the process through the two ports start() has read
// back.
class RepositoryServerTest : public platform::testing::TempRootTest {
 protected:
  // The base SetUp runs first because the repository is generated under the temporary root.
  void SetUp() override {
    TempRootTest::SetUp();
    repo = tempRoot().path("/repo");
    // One package, core, is listed by both the suite and the supplement. The document names in the
    // authority test follow from these values: name S, version 1 and nonce a give
    // suite/tarn3.S_1.a.dat, and src other gives supplement/tarn3.other.dat.
    const nlohmann::json manifest = {
        {"lzma-preset", 0},
        {"certificates", "certs"},
        {"packages",
         {standins::repository::manifest::core(
             standins::repository::manifest::files({{"a.txt", std::string(5000, 'a')}}))}},
        {"suites", {{{"name", "S"}, {"version", "1"}, {"nonce", "a"}, {"packages", {"core"}}}}},
        {"supplements", {{{"src", "other"}, {"name", "O"}, {"packages", {"core"}}}}}};
    standins::repository::Generate(manifest, repo, tempRoot().root());
    packageSize = fs::file_size(repo / "package" / "core.zip");
  }

  // Starts the program with the common arguments followed by the extra ones. The ASSERT macros
  // need a function returning void, so the results come back through the fields port, controlPort,
  // logFile and ca.
  void start(std::vector<std::string> extra, bool tls = false) {
    logFile = tempRoot().path("/srv/requests.jsonl").string();
    // An existing folder is accepted here, which the fault script test needs: it has written its
    // script into /srv before calling start().
    fs::create_directories(tempRoot().path("/srv"));
    std::vector<std::string> args{"--root", repo.string(), "--log", logFile};
    if (tls) {
      const std::string dir = tempRoot().path("/tls").string();
      TestTLS::shared().writeFiles(dir);
      // Kept for the client, which verifies the server's certificate against this CA.
      ca = dir + "/ca.pem";
      args.insert(args.end(), {"--cert", dir + "/server.pem", "--key", dir + "/server-key.pem"});
    } else {
      args.push_back("--http");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    program =
        std::make_unique<platform::codesign::testing::ChildProcess>(ORV_REPOSITORY_SERVER, args);
    std::smatch m;
    // The program prints its two lines after its servers have started, so this blocking read also
    // serves as the wait for readiness. The order is fixed: the repository URL first, the control
    // URL second.
    const std::string base = program->readLine();
    ASSERT_TRUE(std::regex_match(base, m, std::regex("https?://127\\.0\\.0\\.1:([0-9]+)/repo")))
        << base;
    port = std::stoi(m[1]);
    const std::string control = program->readLine();
    ASSERT_TRUE(std::regex_match(control, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)")));
    controlPort = std::stoi(m[1]);
  }
  // Plain HTTP, so for servers started without tls. Each call makes a new client and connection,
  // so a connection cut by a truncated answer cannot disturb the next request. The result is false
  // when no complete answer arrived.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port);
    return client.Get(path, headers);
  }
  // Reads the whole log anew on each call. A line that is not valid JSON makes parse throw, which
  // fails the test.
  std::vector<nlohmann::json> logLines() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  fs::path repo;
  std::uintmax_t packageSize = 0;
  std::string ca, logFile;
  int port = 0, controlPort = 0;
  std::unique_ptr<platform::codesign::testing::ChildProcess> program;
};

TEST_F(RepositoryServerTest, ServesFilesWithLastModifiedOverTLSAndAnswers304) {
  start({}, true);
  struct stat st {};
  ASSERT_EQ(::stat((repo / "package" / "core.zip").c_str(), &st), 0);
  // HTTP dates have whole seconds, so the nanoseconds of the file time are left out of the
  // expected value.
  const std::string lastModified = standins::repository::httpDate(st.st_mtim.tv_sec);
  httplib::SSLClient client("127.0.0.1", port);
  // With verification on and the test CA as the root, a certificate that does not fit makes the
  // request fail, and ok would be false.
  client.set_ca_cert_path(ca.c_str());
  client.enable_server_certificate_verification(true);
  auto ok = client.Get("/repo/package/core.zip", {{"User-Agent", "agent/1"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), packageSize);
  EXPECT_EQ(ok->get_header_value("Content-Length"), std::to_string(packageSize));
  EXPECT_EQ(ok->get_header_value("Last-Modified"), lastModified);
  // The client sends back exactly the date it was given, the equality that yields 304.
  auto same = client.Get("/repo/package/core.zip", {{"If-Modified-Since", lastModified}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->get_header_value("Last-Modified"), lastModified);
  // 1000 seconds is 00:16:40 on 1 January 1970, which differs from the time of the file just
  // generated, so the body is sent again.
  auto older = client.Get("/repo/package/core.zip",
                          {{"If-Modified-Since", standins::repository::httpDate(1000)}});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->status, 200);
  // In order: a missing file, an unknown folder, a path without the base path, and one with a
  // parent step.
  for (const char* path :
       {"/repo/package/none.zip", "/repo/other/x", "/package/core.zip", "/repo/package/../suite"}) {
    auto missing = client.Get(path);
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
  }
  const auto lines = logLines();
  // Guards the indexing below, as operator[] on the vector does not check its range.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["path"], "/repo/package/core.zip");
  EXPECT_EQ(lines[0]["User-Agent"], "agent/1");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["If-Modified-Since"], lastModified);
  EXPECT_EQ(lines[1]["status"], 304);
}

TEST_F(RepositoryServerTest, PlaysFaultScriptsFromAFileAndFromTheControlPort) {
  // The script covers nine requests: two for the first entry and one for each of the seven others.
  // The requests below must keep this order and number, since each one uses up a step; the tenth
  // is served normally.
  const auto faults = tempRoot().writeFile(
      "/srv/faults.json",
      R"({"/repo/package/core.zip": [{"kind": "status", "status": 202, "times": 2},
                                     {"kind": "status", "status": 503},
                                     {"kind": "not-modified", "last-modified": "Mon, 01 Jan 2024 00:00:00 GMT"},
                                     {"kind": "not-modified"},
                                     {"kind": "oversized", "bytes": 100},
                                     {"kind": "changed-byte", "offset": 3},
                                     {"kind": "slow", "bytes": 1000, "delay-ms": 1},
                                     {"kind": "truncated", "bytes": 10}]})");
  start({"--faults", faults.string()});
  const std::string path = "/repo/package/core.zip";
  // The temporary ifstream lives until the end of the full expression, long enough for the
  // iterators to read its buffer into the string.
  const std::string original =
      std::string(std::istreambuf_iterator<char>(
                      std::ifstream(repo / "package" / "core.zip", std::ios::binary).rdbuf()),
                  {});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(get(path)->status);
  EXPECT_EQ(statuses, (std::vector<int>{202, 202, 503}));
  // The date comes from the script and not from the file, and the request carries no
  // If-Modified-Since: the 304 is forced.
  auto withDate = get(path);
  EXPECT_EQ(withDate->status, 304);
  EXPECT_EQ(withDate->get_header_value("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
  auto without = get(path);
  EXPECT_EQ(without->status, 304);
  EXPECT_FALSE(without->has_header("Last-Modified"));
  EXPECT_EQ(get(path)->body.size(), original.size() + 100);
  auto changed = get(path);
  ASSERT_EQ(changed->body.size(), original.size());
  EXPECT_NE(changed->body, original);
  // The flipped bit is the lowest one, so a byte 0x04 would arrive as 0x05, while the length stays
  // the same.
  EXPECT_EQ(changed->body[3], static_cast<char>(original[3] ^ 0x01));
  EXPECT_EQ(get(path)->body, original);  // slow, but whole
  EXPECT_FALSE(get(path));               // truncated: the connection closes early
  EXPECT_EQ(get(path)->body, original);  // then normal serving

  httplib::Client control("127.0.0.1", controlPort);
  // The script from the file is used up by now, so the 404 that follows can come only from the one
  // put here.
  auto put =
      control.Put("/faults", R"({"/repo/package/core.zip": [{"kind": "status", "status": 404}]})",
                  "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(get(path)->status, 404);
  EXPECT_EQ(control.Put("/faults", R"({"/x": [{"kind": "nonsense"}]})", "application/json")->status,
            400);
}

TEST_F(RepositoryServerTest, RequiresAVerificationAuthorityThatListsThePackage) {
  start({"--require-verification-authority"});
  const std::string path = "/repo/package/core.zip";
  struct Case {
    std::optional<std::string> authority;
    int status;
  };
  // The refused values are a missing header, a document that does not exist, a path that starts
  // with suite/ but climbs out to a certificate, and a package named as its own authority.
  const Case cases[] = {
      {std::nullopt, 400},
      {"suite/tarn3.S_1.a.dat", 200},
      {"supplement/tarn3.other.dat", 200},
      {"suite/tarn3.None.dat", 400},
      {"suite/../certs/root.crt", 400},
      {"package/core.zip", 400},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // The header is left out altogether for nullopt, which differs from sending it empty.
    if (c.authority) headers.emplace("X-Verification-Authority", *c.authority);
    EXPECT_EQ(get(path, headers)->status, c.status) << c.authority.value_or("(none)");
  }
  // Documents themselves need no authority.
  EXPECT_EQ(get("/repo/suite/tarn3.S_1.a.dat")->status, 200);
  // The log follows the order of the cases: the first request had no header and is logged as null,
  // the second named the suite.
  const auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0]["X-Verification-Authority"].is_null());
  EXPECT_EQ(lines[1]["X-Verification-Authority"], "suite/tarn3.S_1.a.dat");
}

}  // namespace
