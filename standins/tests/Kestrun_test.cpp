// The install tool's stand-in: the daemon's exact command line, the registration values asked
// from the daemon's service, a report that names what arrived but no secret, and the exit status
// its settings give.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Shared/BootstrapServiceProtocol.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/foundation/PropertyList.h"
#include "standins/Demo/Process.h"
#include "standins/Kestrun/Kestrun.h"

namespace {

using platform::foundation::Value;
using Strings = std::vector<std::string>;
namespace kestrun = standins::kestrun;

// Each rejected case departs from a valid line in one respect, so a failure points to one rule,
// and the case name is printed with it.
TEST(KestrunArguments, OnlyTheDaemonsOrderIsTaken) {
  struct Case {
    const char* name;
    Strings words;
    bool valid;
  };
  // The "least" case shows that the password and notification id may be left out and that the
  // telemetry value may be empty. An empty password is refused, though, and the telemetry option
  // still needs a word after it.
  const Case cases[] = {
      {"full",
       {"--install", "--ui", "--tamper_password", "pw", "--features", "CORE", "--notificationId",
        "N", "--telemetryServer", "https://t.orvane.com"},
       true},
      {"least", {"--install", "--ui", "--features", "CORE", "--telemetryServer", ""}, true},
      {"no --ui", {"--install", "--features", "CORE", "--telemetryServer", ""}, false},
      {"swapped pairs",
       {"--install", "--ui", "--telemetryServer", "", "--features", "CORE"},
       false},
      {"password after features",
       {"--install", "--ui", "--features", "CORE", "--tamper_password", "pw", "--telemetryServer",
        ""},
       false},
      {"empty password",
       {"--install", "--ui", "--tamper_password", "", "--features", "CORE", "--telemetryServer",
        ""},
       false},
      {"no telemetry value",
       {"--install", "--ui", "--features", "CORE", "--telemetryServer"},
       false},
      {"extra word",
       {"--install", "--ui", "--features", "CORE", "--telemetryServer", "", "x"},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrun::parseArguments(c.words).has_value(), c.valid) << c.name;
  }
  auto full = kestrun::parseArguments(cases[0].words);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tamperPassword, "pw");
  EXPECT_EQ(full->notificationId, "N");
  EXPECT_EQ(full->telemetryServer, "https://t.orvane.com");
  // Index 3 is the word after --tamper_password, which stands at index 2.
  EXPECT_EQ(kestrun::maskedArguments(cases[0].words)[3], "<password>");
}

// Serves the daemon's registration values from a fixed dictionary.
class FixedValues : public BootstrapServiceProtocol {
 public:
  explicit FixedValues(Value values) : values_(std::move(values)) {}
  // Replies before returning, with the same values for every request.
  void requestRegistrationValues(platform::xpc::Reply<Value> reply) override { reply(values_); }

 private:
  Value values_;
};

// Holds twelve top-level keys, the number the report is checked against. The credentials inside
// "Primary Proxy" are empty on purpose: they share their names with the filled ones at the top and
// must not count as filled.
Value registrationValues() {
  using D = Value::Dictionary;
  return Value(D{{"CredentialsUserName", "ep-1"},
                 {"CredentialsPassword", "endpoint-secret-71"},
                 {"OVNYotServerUrl", "https://127.0.0.1:1/orvane/management/ep"},
                 {"InstalledFixedVersionToken", ""},
                 {"PrimaryServerProxyURL", ""},
                 {"PrimaryServerProxyPort", 0},
                 {"Primary Proxy", D{{"CredentialsUserName", ""}, {"CredentialsPassword", ""}}},
                 {"OVNYotMessageRelaysToUse", Value::Array{}},
                 {"OverrideableComputerDetails", D{}},
                 {"OVNYotEnableMsgTrails", false},
                 {"OVNYotPreferDomainName", false},
                 {"OVNYotDeviceGroup", "Demo Macs"}});
}

class KestrunTest : public BrokeredTest {
 protected:
  // The tool copied into a folder of its own, as the daemon finds it in the unpacked bundle.
  std::string installTool() {
    // The tool refuses to work outside its own folder, so it gets one apart from the build output,
    // and tests pass that folder as the working directory.
    const auto folder = tempRoot().makeDirectory("/bundle/Contents/MacOS/tools");
    const auto tool = folder / "Kestrun";
    std::filesystem::copy_file(KESTRUN, tool);
    return tool.string();
  }

  int run(const std::string& tool, const Strings& words, const std::string& cwd) {
    standins::demo::Process p("Kestrun", tool, words, (tempRoot().root() / "kestrun.log").string(),
                              {}, cwd);
    // If no exit status comes within 60 seconds the result is -1, which makes the caller's
    // comparison fail instead of hanging the test.
    return p.wait(std::chrono::seconds(60)).value_or(-1);
  }
};

TEST_F(KestrunTest, AsksTheDaemonReportsWithoutSecretsAndExitsWithItsSetting) {
  auto broker = startBroker();
  auto service = OVNXPCServiceHelper::create();
  // The service must be up before the tool runs, since the tool asks it for the registration
  // values.
  service->startService<BootstrapServiceProtocol>(
      kBootstrapServiceName, std::make_shared<FixedValues>(registrationValues()));
  const std::string tool = installTool();
  const std::string folder = std::filesystem::path(tool).parent_path();
  std::filesystem::create_directories(tempRoot().path(kestrun::kSettingsPath).parent_path());
  // A status of 9 is chosen through the settings file, so seeing 9 later shows that the tool read
  // this file and got through its work.
  ASSERT_TRUE(platform::foundation::writePropertyListFile(
      Value(Value::Dictionary{{"ExitStatus", 9}}), tempRoot().path(kestrun::kSettingsPath).string(),
      platform::foundation::PropertyListFormat::XML));

  const Strings words = {"--install",         "--ui",
                         "--tamper_password", "tamper-secret-42",
                         "--features",        "CORE,AV",
                         "--notificationId",  "N-1",
                         "--telemetryServer", "https://telemetry.orvane.com"};
  // Another command line, or another working folder: nothing asked, nothing written.
  EXPECT_EQ(run(tool, {"--install", "--features", "CORE"}, folder), kestrun::kStatusBadArguments);
  // The words are valid here and only the working folder is wrong, which separates this refusal
  // from the one before.
  EXPECT_EQ(run(tool, words, tempRoot().root().string()), kestrun::kStatusNotInOwnFolder);
  // Has to come before the successful run, which creates the report.
  EXPECT_FALSE(std::filesystem::exists(tempRoot().path(kestrun::kReportPath)));

  EXPECT_EQ(run(tool, words, folder), 9);
  const auto reportPath = tempRoot().path(kestrun::kReportPath);
  struct stat st {};
  ASSERT_EQ(::stat(reportPath.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // the report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = *tempRoot().readFile(kestrun::kReportPath);
  // Searches the raw text rather than parsed fields, so a secret under any key or nested value is
  // caught. One secret comes from the command line, the other from the service's reply.
  for (const char* secret : {"tamper-secret-42", "endpoint-secret-71"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["arguments"][3], "<password>");
  // The mask replaces the password word in place, so later words keep their positions and the
  // features value is still at index 5.
  EXPECT_EQ(report["arguments"][5], "CORE,AV");
  EXPECT_EQ(report["tamperPasswordSHA256"],
            "62b4791bbba1291586dc96ad3de8bd47f4a8df2aa5c29c85265b009e46d34b8f");
  EXPECT_EQ(report["replyKeys"].size(), 12u);
  // JSON arrays compare in order, so the user name has to come before the password.
  EXPECT_EQ(report["filledCredentials"],
            nlohmann::json::parse(R"(["CredentialsUserName", "CredentialsPassword"])"));
  EXPECT_EQ(report["values"]["OVNYotDeviceGroup"], "Demo Macs");
}

}  // namespace
