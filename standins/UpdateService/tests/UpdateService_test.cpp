// The update service stand-in as a real process, spoken to over TLS with the test CA.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::codesign::testing::TestTLS;

// Both tags exist in the table that start() writes, so this body gets the lists of two entries
// joined. The cases below edit it by regex, which replaces each match: "false" and ":1," must
// therefore occur once only.
const char* kBody =
    R"({"platform_token":"MACOS-LATEST","product":"tovel","schema_version":1,"server":false,)"
    R"("subscriptions":[{"id":"Quarnel","tag":"RECOMMENDED"},{"id":"Extra","tag":"BETA"}]})";

// A test calls start() first, since post() needs the CA path and port that start() fills in.
class UpdateServiceTest : public platform::testing::TempRootTest {
 protected:
  // Returns void because the ASSERT_ macros need that. The arguments name no port, so the ports
  // are learned from what the program prints.
  void start(std::vector<std::string> extra = {}) {
    const std::string dir = tempRoot().path("/tls").string();
    TestTLS::shared().writeFiles(dir);
    ca = dir + "/ca.pem";
    const auto table = tempRoot().writeFile(
        "/srv/table.json",
        R"({"tovel": {"RECOMMENDED": {"suites": ["tovel-1.0"], "release-groups": ["stable"]},)"
        R"( "BETA": {"suites": ["tovel-beta"], "release-groups": []}}})");
    logFile = tempRoot().path("/srv/requests.jsonl").string();
    std::vector<std::string> args{"--cert",   dir + "/server.pem",
                                  "--key",    dir + "/server-key.pem",
                                  "--token",  "jwt-1",
                                  "--tenant", "t1",
                                  "--device", "d1",
                                  "--table",  table.string(),
                                  "--log",    logFile};
    // Extra options come last and the program reads its options in order, so several --fault
    // options keep the order in which the test gives them.
    args.insert(args.end(), extra.begin(), extra.end());
    program = std::make_unique<platform::codesign::testing::ChildProcess>(ORV_UPDATE_SERVICE, args);
    std::smatch m;
    // The base URL is printed first and the control URL second, both after the service has
    // started. Reading them in this order gives the ports and also waits until requests can be
    // sent.
    const std::string base = program->readLine();
    ASSERT_TRUE(std::regex_match(base, m, std::regex("https://127\\.0\\.0\\.1:([0-9]+)"))) << base;
    port = std::stoi(m[1]);
    const std::string control = program->readLine();
    // The control port speaks plain HTTP even though the service itself uses TLS here.
    ASSERT_TRUE(std::regex_match(control, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)")));
    controlPort = std::stoi(m[1]);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& token = "jwt-1",
                       const std::string& type = "application/json") {
    // Each call makes its own client and so its own TLS connection. An empty Result means that the
    // transport or the certificate check failed, which is different from a reply with an error
    // status.
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(ca.c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers headers;
    // An empty token leaves the header out altogether, which is how the "no token" case is made.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client.Post(path, headers, body, type);
  }

  std::string ca, logFile;
  int port = 0, controlPort = 0;
  std::unique_ptr<platform::codesign::testing::ChildProcess> program;
};

TEST_F(UpdateServiceTest, AnswersFromTheTableAndRefusesWhatIsNotARequest) {
  start();
  auto ok = post("/v3/t1/d1", kBody);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Parsed values are compared, so key order and spacing do not matter, but the order within a
  // list does: the suites follow the subscriptions, RECOMMENDED before BETA.
  EXPECT_EQ(nlohmann::json::parse(ok->body),
            nlohmann::json::parse(
                R"({"suites":["tovel-1.0","tovel-beta"],"release-groups":["stable"]})"));

  // Each case spoils one thing in a request that is otherwise right, so its status can come from
  // that alone. The tenant and device cases keep the right token, or they would give 401 and not
  // 404.
  struct Case {
    const char* name;
    std::string path, body, token, type;
    int status;
  };
  const Case cases[] = {
      {"no token", "/v3/t1/d1", kBody, "", "application/json", 401},
      {"wrong token", "/v3/t1/d1", kBody, "jwt-2", "application/json", 401},
      {"other tenant", "/v3/t2/d1", kBody, "jwt-1", "application/json", 404},
      {"other device", "/v3/t1/d2", kBody, "jwt-1", "application/json", 404},
      {"not JSON", "/v3/t1/d1", "{", "jwt-1", "application/json", 400},
      {"server as text", "/v3/t1/d1",
       std::regex_replace(std::string(kBody), std::regex("false"), "\"false\""), "jwt-1",
       "application/json", 400},
      {"schema 2", "/v3/t1/d1", std::regex_replace(std::string(kBody), std::regex(":1,"), ":2,"),
       "jwt-1", "application/json", 400},
      {"content type", "/v3/t1/d1", kBody, "jwt-1", "text/plain", 400},
  };
  for (const Case& c : cases) {
    auto r = post(c.path, c.body, c.token, c.type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  std::ifstream in(logFile);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  // One good request and eight refused ones: refusals are logged too.
  EXPECT_EQ(lines, 9);
}

TEST_F(UpdateServiceTest, FaultsAndAHeldReply) {
  // None of these faults sets "times", so each one replaces a single answer, and the four posts
  // below meet them in the order given here.
  start({"--fault", R"({"kind": "status", "status": 204})", "--fault", R"({"kind": "not-json"})",
         "--fault", R"({"kind": "no-release-groups"})", "--fault", R"({"kind": "empty"})"});
  EXPECT_EQ(post("/v3/t1/d1", kBody)->status, 204);
  EXPECT_FALSE(nlohmann::json::accept(post("/v3/t1/d1", kBody)->body));
  auto partial = nlohmann::json::parse(post("/v3/t1/d1", kBody)->body);
  EXPECT_TRUE(partial.contains("suites"));
  EXPECT_FALSE(partial.contains("release-groups"));
  EXPECT_EQ(nlohmann::json::parse(post("/v3/t1/d1", kBody)->body),
            nlohmann::json::parse(R"({"suites":[],"release-groups":[]})"));

  // The fault for the fifth request goes in through the control port, while the service runs.
  httplib::Client control("127.0.0.1", controlPort);
  ASSERT_EQ(control.Put("/fault", R"({"kind": "hold"})", "application/json")->status, 204);
  // Written by the client thread and read only after join(), so it needs no lock. A value of -1
  // means the request got no reply at all.
  int heldStatus = 0;
  // The post blocks until the release, so it needs a thread of its own.
  std::thread client([&] {
    auto r = post("/v3/t1/d1", kBody);
    heldStatus = r ? r->status : -1;
  });
  // The request is logged before it is held: wait for it there, then release it.
  for (int i = 0; i < 3000; ++i) {
    // Five is the four faulted requests plus the held one. The loop gives up after 3000 waits of
    // 10 ms, about 30 seconds.
    if (nlohmann::json::parse(control.Get("/requests")->body).size() == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling, bounded
  }
  ASSERT_EQ(control.Post("/release", "", "text/plain")->status, 204);
  client.join();
  // A hold only delays: after the release the normal reply arrives.
  EXPECT_EQ(heldStatus, 200);
}

}  // namespace

namespace {

// With --issued the service takes exactly the credentials the management service issued (its
// file, read on every request), and no bearer token reaches the log.
TEST_F(UpdateServiceTest, TakesOnlyTheIssuedCredentials) {
  // The list starts out empty, so the first request below finds no entry for its token.
  const auto issued = tempRoot().writeFile("/srv/issued.json", "[]", 0600);
  start({"--issued", issued.string()});
  EXPECT_EQ(post("/v3/t9/d9", kBody, "jwt-9")->status, 401);  // not issued yet
  // Rewritten while the service runs, with no restart: the next request has to see the new entry.
  tempRoot().writeFile("/srv/issued.json",
                       R"([{"access_token": "jwt-9", "tenant_id": "t9", "device_id": "d9"}])",
                       0600);
  EXPECT_EQ(post("/v3/t9/d9", kBody, "jwt-9")->status, 200);
  // The token is a known one, so this is 404 for the path and not 401 for the credential.
  EXPECT_EQ(post("/v3/t1/d1", kBody, "jwt-9")->status, 404);  // another device's path
  EXPECT_EQ(post("/v3/t1/d1", kBody, "jwt-1")->status, 401);  // --token no longer counts
  std::ifstream in(logFile);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Shows that the log was written and the token masked. Without it, the next check would also
  // pass on an empty log.
  EXPECT_NE(log.find("<redacted>"), std::string::npos);
  EXPECT_EQ(log.find("jwt-9"), std::string::npos);
}

}  // namespace
