// The telemetry store stand-in: JSON objects stored at their path under the folder and nowhere
// else, other bodies refused, a forced status, and the program printing its port.

#include "standins/TelemetryServer/TelemetryServer.h"

#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

namespace {

using standins::telemetry::TelemetryServer;

// A file that cannot be opened gives an empty string, so a missing object shows up as a failed
// comparison.
std::string contents(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own store folder below the temporary root, so that an escaping path would
// land inside that root, where it can be looked for.
class TelemetryServerTest : public platform::testing::TempRootTest {
 protected:
  std::string folder() { return tempRoot().path("/store").string(); }
};

TEST_F(TelemetryServerTest, StoresJSONObjectsAtTheirPathAndRefusesEverythingElse) {
  // Runs the server inside the test process, over plain HTTP, and asks it for the port it got.
  TelemetryServer server({.folder = folder(), .tls = false});
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // The escapes %2e and %2E stand for a dot, so these paths reach the check as parent steps once
  // decoded. "/" is refused because it names no object.
  for (const Case& c :
       {Case{"/2026/12/17/23/a.json", R"({"k":1})", 200},
        Case{"/2026/12/17/23/b.json", R"([1,2])", 400},
        Case{"/2026/12/17/23/c.json", "not json", 400},
        Case{"/%2e%2e/escape.json", R"({"k":1})", 403},
        Case{"/x/%2E%2E/%2e%2e/escape.json", R"({"k":1})", 403}, Case{"/", R"({"k":1})", 403}}) {
    SCOPED_TRACE(c.path);
    auto answer = client.Put(c.path, c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
  }
  EXPECT_EQ(server.storedPaths(), std::vector<std::string>{"/2026/12/17/23/a.json"});
  EXPECT_EQ(contents(folder() + "/2026/12/17/23/a.json"), R"({"k":1})");
  // One step up from /store is the temporary root, where the first escaping path would have put
  // its file.
  EXPECT_FALSE(std::filesystem::exists(tempRoot().path("/escape.json")));
  EXPECT_FALSE(std::filesystem::exists(folder() + "/2026/12/17/23/b.json"));
  auto journal = server.journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front().header("Content-Type"), "application/json");

  // The default count is one, so the same PUT fails once and then succeeds.
  server.forceStatus(503);
  EXPECT_EQ(client.Put("/f.json", R"({"k":1})", "application/json")->status, 503);
  EXPECT_EQ(client.Put("/f.json", R"({"k":1})", "application/json")->status, 200);
}

TEST_F(TelemetryServerTest, TheProgramPrintsItsPortAndHonoursAForcedStatus) {
  platform::testing::PeerProcess program(ORV_TELEMETRY_SERVER,
                                         {"--folder", folder(), "--http", "--force-status", "404"});
  // The program prints the port after starting its server, so no further wait is needed before
  // connecting.
  auto port = program.readLine();
  ASSERT_TRUE(port);
  httplib::Client client("127.0.0.1", std::stoi(*port));
  auto answer = client.Put("/a.json", R"({"k":1})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  // A forced status is answered before anything is written.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/a.json"));
}

}  // namespace
