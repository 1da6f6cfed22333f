// The bootstrap daemon end to end: the signed program, run as root from the signed installer
// bundle against the stand-in services (broker, configuration daemon, notification-map updater,
// management service, update service, content server, update cache, progress listener) and the
// stand-in install tool, each case in its own temporary root and its own network, host-name and
// mount namespaces (standins/Demo's fixture, the one scripts/demo uses). After every case no token
// or password is in any log or output.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/TempRoot.h"
#include "standins/Demo/Fixture.h"

namespace {

using standins::demo::Fixture;
using standins::demo::RunResult;
using standins::demo::Scenario;
using States = std::vector<std::int64_t>;

const States kDownloaded = {11, 41, 42, 24, 50, 25, 14, 31, 23, 0};

// What a case checks besides its states and exit code.
enum Check : unsigned {
  kToolRan = 1 << 0,               // the tool wrote its report
  kToolNotRun = 1 << 1,            // ... and here it did not
  kFoldersRemoved = 1 << 2,        // the repository and unpacked-bundle folders are gone
  kContentServerUnasked = 1 << 3,  // every file came from the update cache
  kFellOverToContent = 1 << 4,     // the update cache refused, the content server served
  kOnePolicyPause = 1 << 5,        // two policy exchanges, so one pause
  kSecondRunSucceeds = 1 << 6,     // after the management service comes up
  kRightPasswordReached = 1 << 7,  // the tool got the tamper password (its hash)
};

struct Case {
  const char* name;
  Scenario scenario;
  int exitCode;
  States download;  // the whole download channel, in order
  States install;   // the whole install channel, in order
  unsigned checks;
};

Scenario withUpdateCache(bool fails) {
  Scenario s;
  s.updateCache = true;
  s.updateCacheFails = fails;
  return s;
}

Scenario changedPackage() {
  Scenario s;
  s.changedByte = true;
  return s;
}

Scenario managementDown() {
  Scenario s;
  s.managementServiceUp = false;
  return s;
}

Scenario policyOnSecondExchange() {
  Scenario s;
  s.exchangesWithoutPolicy = 1;
  s.daemonEnvironment = {{"ORV_BOOTSTRAP_TIMING", "policyPause=200"}};
  return s;
}

Scenario toolExits(int status) {
  Scenario s;
  s.toolExitStatus = status;
  return s;
}

Scenario unsignedTool() {
  Scenario s;
  s.unsignedTool = true;
  return s;
}

Scenario protectedProduct(const char* given) {
  Scenario s;
  s.protectedWithPassword = "Demo-Tamper-91";
  s.extraDaemonArguments = {"--tamper_password", given};
  return s;
}

Scenario cancelWhileDownloading() {
  Scenario s;
  s.cancelOnState = 25;
  s.holdUpdateService = true;
  s.releaseUpdateServiceAfter = "DownloadController: setting cancel flag";
  return s;
}

// The update service answers with a reply no client should take whole or wait for: the request
// ends within the transport's bounds (the body limit, the time-out shortened to 2 s here), and the
// run ends as with any failed update-service request (no suites: state 47).
Scenario hostileUpdateService(const char* kind) {
  Scenario s;
  s.updateServiceFault = std::string(R"({"kind": ")") + kind + R"(", "times": -1})";
  s.daemonEnvironment = {{"ORV_BOOTSTRAP_TIMING", "requestTimeout=2000"}};
  return s;
}

const Case kCases[] = {
    {"FromTheContentServer", {}, 0, kDownloaded, {15, 0}, kToolRan},
    {"FromAnUpdateCache",
     withUpdateCache(false),
     0,
     kDownloaded,
     {15, 0},
     kToolRan | kContentServerUnasked},
    {"FailingUpdateCacheFallsOver",
     withUpdateCache(true),
     0,
     kDownloaded,
     {15, 0},
     kToolRan | kFellOverToContent},
    {"OneChangedByteInThePackage",
     changedPackage(),
     47,
     {11, 41, 42, 24, 50, 25, 14, 47},
     {},
     kToolNotRun | kFoldersRemoved},
    {"ManagementServiceDownThenUp",
     managementDown(),
     43,
     {11, 41, 43},
     {},
     kToolNotRun | kSecondRunSucceeds},
    {"PolicyFromTheSecondExchange",
     policyOnSecondExchange(),
     0,
     kDownloaded,
     {15, 0},
     kToolRan | kOnePolicyPause},
    {"ToolExitsNine", toolExits(9), 9, kDownloaded, {15, 9}, kToolRan},
    {"UnsignedTool", unsignedTool(), 6, kDownloaded, {15, 6}, kToolNotRun},
    {"ProtectedProductWrongPassword",
     protectedProduct("Wrong-Password-3"),
     35,
     {11, 35},
     {},
     kToolNotRun},
    {"ProtectedProductRightPassword",
     protectedProduct("Demo-Tamper-91"),
     0,
     kDownloaded,
     {15, 0},
     kToolRan | kRightPasswordReached},
    {"UpdateServiceEndlessReply",
     hostileUpdateService("endless"),
     47,
     {11, 41, 42, 24, 50, 25, 47},
     {},
     kToolNotRun},
    {"UpdateServiceHugeJSON",
     hostileUpdateService("huge-json"),
     47,
     {11, 41, 42, 24, 50, 25, 47},
     {},
     kToolNotRun},
    {"UpdateServiceDrip",
     hostileUpdateService("drip"),
     47,
     {11, 41, 42, 24, 50, 25, 47},
     {},
     kToolNotRun},
    {"CancelWhileTheUpdateServiceHoldsItsReply",
     cancelWhileDownloading(),
     21,
     {11, 41, 42, 24, 50, 25, 14, 21},
     {},
     kToolNotRun},
};

// How a case appears in test names and failures.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

States channel(const RunResult& r, const std::string& name) {
  States out;
  for (const auto& s : r.states) {
    if (s.channel == name) out.push_back(s.state);
  }
  return out;
}

class EndToEndTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root: the end-to-end run needs root";
    // Before the temporary root and any thread: this test process and all it starts get their
    // own namespaces.
    if (auto reason = standins::demo::enterFreshNamespaces(); !reason.empty())
      GTEST_SKIP() << "no namespaces of its own for the case: " << reason;
    root_.emplace();
  }

  std::optional<platform::testing::TempRoot> root_;
};

TEST_P(EndToEndTest, Run) {
  const Case& c = GetParam();
  auto programs = standins::demo::Programs::ofBuild();
  if (programs.daemon.empty()) GTEST_SKIP() << "the build has no bootstrap daemon yet";
  // The listener is there from the start: the daemon's wait for it is only a safety net here,
  // long enough for a loaded machine (it ends when the link comes up).
  Scenario scenario = c.scenario;
  std::string& timing = scenario.daemonEnvironment["ORV_BOOTSTRAP_TIMING"];
  timing = "listenerWait=30000" + (timing.empty() ? "" : "," + timing);
  Fixture fixture(root_->root(), programs, scenario);
  ASSERT_NO_THROW(fixture.setUp());

  const RunResult r = fixture.runDaemon();
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.signal, 0);
  const States download = channel(r, "download");
  EXPECT_EQ(download, c.download);
  EXPECT_EQ(channel(r, "install"), c.install);

  const auto report = fixture.toolReport();
  if (c.checks & kToolRan) {
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["filledCredentials"],
              nlohmann::json::parse(R"(["CredentialsUserName", "CredentialsPassword"])"));
    EXPECT_EQ((*report)["values"]["OVNYotServerUrl"].get<std::string>().find("https://127.0.0.1:"),
              0u);
    auto config = fixture.configurationFile();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->owner, 0u);
    EXPECT_EQ(config->mode, 0600u);
  }
  if (c.checks & kToolNotRun) {
    EXPECT_FALSE(report);
  }
  if (c.checks & kFoldersRemoved) {
    EXPECT_FALSE(std::filesystem::exists(fixture.repositoryFolder()));
    EXPECT_FALSE(std::filesystem::exists(fixture.unpackedFolder()));
  }
  const auto content = fixture.contentServerRequests();
  const auto cache = fixture.updateCacheRequests();
  auto servedPackage = [](const std::vector<nlohmann::json>& requests) {
    return std::any_of(requests.begin(), requests.end(), [](const nlohmann::json& r) {
      return r.value("path", "").find("/package/") != std::string::npos &&
             r.value("status", 0) == 200;
    });
  };
  if (c.checks & kContentServerUnasked) {
    EXPECT_TRUE(content.empty());
    ASSERT_TRUE(servedPackage(cache));
    for (const auto& request : cache) {
      if (request.value("path", "").find("/package/") != std::string::npos) {
        EXPECT_TRUE(request["X-Verification-Authority"].is_string()) << request.dump();
      }
    }
  }
  if (c.checks & kFellOverToContent) {
    EXPECT_FALSE(cache.empty());
    for (const auto& request : cache) {
      EXPECT_EQ(request.value("status", 0), 500);
    }
    EXPECT_TRUE(servedPackage(content));
  }
  if (c.checks & kOnePolicyPause) {
    const std::string log = fixture.daemonLogText();
    EXPECT_NE(log.find("Polling for policy, attempt 1"), std::string::npos);
    EXPECT_EQ(log.find("Polling for policy, attempt 2"), std::string::npos);
  }
  if (c.checks & kRightPasswordReached) {
    ASSERT_TRUE(report);
    // SHA-256 of "Demo-Tamper-91"; the value itself is "<password>" in the report.
    EXPECT_EQ((*report)["tamperPasswordSHA256"],
              "a531fcaca33cefa0dbaee0a63b84e405c48bd2e2c8d3f3e83d01977c5d00816e");
    EXPECT_EQ((*report)["arguments"][3], "<password>");
  }
  if (c.checks & kSecondRunSucceeds) {
    fixture.startManagementService();
    const RunResult again = fixture.runDaemon();
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(channel(again, "download"), kDownloaded);
    EXPECT_EQ(channel(again, "install"), (States{15, 0}));
    EXPECT_TRUE(fixture.toolReport());
  }
  fixture.stop();
  EXPECT_EQ(fixture.secretsFoundInOutput(), std::vector<std::string>{});
  if (HasFailure() || std::getenv("ORV_KEEP_END_TO_END_LOGS")) {
    // The root goes with the test: the logs of a failed case are kept beside it.
    const auto kept = std::filesystem::temp_directory_path() /
                      (std::string("orvane-end-to-end-") + c.name + "-logs");
    std::filesystem::remove_all(kept);
    std::filesystem::copy(fixture.logFolder(), kept);
    std::cout << "logs of the case: " << kept.string() << std::endl;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
