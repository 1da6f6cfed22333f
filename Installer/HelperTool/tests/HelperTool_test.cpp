// The helper tool's requests: the launch table and the registration file on the service object
// itself, then the program as a real process behind its Mach service, reached through the client
// (launch of a signed program, self-deletion, the peer check, the end of a connection).

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "Installer/HelperTool/OVNInstallerHelperTool.h"
#include "Installer/HelperTool/OVNInstallerHelperToolClient.h"
#include "Installer/HelperTool/tests/HelperToolTest.h"
#include "ipc/OVNOrvaneXPCBroker.h"
#include "platform/codesign/Requirement.h"
#include "platform/foundation/URL.h"
#include "platform/launchd/EmbeddedPropertyList.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/Process.h"
#include "platform/sys/SystemInfo.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/Wait.h"

namespace helpertest {
namespace {

namespace pf = platform::foundation;
using Value = pf::Value;

// Checks the helper tool at three depths that share the fixture's temporary root. Service tests
// call the object inside the test process and read its reply as soon as the call returns. Process
// tests start the real program and wait on promises with a limit of kSafetyNet, while the launchd
// tests let a supervisor start it on demand. Where a launched program must be caught alive, a FIFO
// holds it until readReport runs, so checks on its private copy come before that read and checks
// on the copy's removal after it.
struct Outcome {
  bool success = false;
  std::shared_ptr<pf::Error> error;
};

// Keeps the order of the list. An empty list becomes an empty array, which is not the same request
// as std::nullopt: the table below accepts the first for the installer program and refuses the
// second with code 1.
Value arguments(const std::vector<std::string>& list) {
  Value::Array array;
  for (const auto& a : list) array.emplace_back(a);
  return Value(array);
}

// The service object lives in the test process here, so the copies it makes are named after the
// test's own pid, as "temp_<getpid()>".
class HelperToolServiceTest : public HelperToolTest {
 protected:
  // A skip in the base SetUp only returns from that function. Without the IsSkipped check a run
  // without root would go on to build and sign a bundle in a root that was never laid out.
  void SetUp() override {
    HelperToolTest::SetUp();
    if (IsSkipped()) return;
    tool_ = OVNInstallerHelperTool::init();
    bundle_ = makeBundle("/Users/u/Library/Caches/app/Orvane Installer.app");
    tempRoot().makeDirectory("/Users/u/Library/Caches/app/Orvane Installer Components");
  }

  // Sends one request and hands back its reply. The callback writes into locals of this function,
  // so the service object has to reply before its launch call returns; the count is read straight
  // after the call for the same reason.
  Outcome launch(const std::optional<std::string>& program, const std::optional<Value>& args,
                 const std::optional<std::string>& bundle,
                 const std::optional<std::string>& support = std::nullopt,
                 std::int64_t copyMode = 0) {
    Outcome outcome;
    int replies = 0;
    tool_->launch(program, args, bundle, support, copyMode,
                  [&](bool success, std::shared_ptr<pf::Error> error) {
                    ++replies;
                    outcome = {success, error};
                  });
    // The count catches a missing reply as well as a second one. With no reply the function still
    // returns the default Outcome, a failure without an error object, so callers test the error
    // for null before they look into it.
    EXPECT_EQ(replies, 1);
    return outcome;
  }

  std::shared_ptr<OVNInstallerHelperTool> tool_;
  std::string bundle_;
};

// One tool and one signed bundle serve the whole table, and rows that expect success really
// launch. No report FIFO is made here, so the table judges the replies alone and not what the
// started programs do.
TEST_F(HelperToolServiceTest, LaunchRequestTable) {
  const std::string file = tempRoot().writeFile("/Users/u/file", "x").string();
  const std::string k = kOVNKestrunName, app = kOVNInstallerAppName, boot = kOVNBootstrapHelperName;
  const std::string installer = kOVNInstallerErrorDomain, cocoa = pf::NSCocoaErrorDomain;
  // The two lists sit on either side of the limit: 29 arguments are accepted and 30 are refused.
  // The refusal is code 1 in the installer's domain, while faults inside a single argument use the
  // Cocoa domain.
  std::vector<std::string> many(29, "a");
  std::vector<std::string> tooMany(30, "a");
  // The second entry is a number, so the expected message speaks of argument 1: positions are
  // counted from zero.
  Value::Array notText{Value(std::string("--ui")), Value(std::int64_t{7})};
  // Rows are filled by position, so a new field belongs at the end or every row must change. For a
  // row with an empty domain the code and the text are not compared. The text is only a prefix
  // because some descriptions go on with paths that differ from run to run.
  struct Row {
    const char* what;
    std::optional<std::string> program;
    std::optional<Value> args;
    std::optional<std::string> bundle;
    std::optional<std::string> support;
    std::int64_t copyMode;
    std::string domain;  // empty: success
    std::int64_t code;
    std::string text;  // a prefix of the description
  };
  // The rows go from the program's name through the argument list, the options each program takes,
  // the support folder and the copy mode to the bundle path. A row should break one rule only, or
  // the order of the tool's checks decides which error it sees. In the "1025 characters" row
  // "--ui" is argument 0 and the long text argument 1, which gives "argument 1 is too long. (1025
  // > 1024)".
  const std::vector<Row> rows = {
      {"unknown program",
       "Kestrun2",
       arguments({}),
       bundle_,
       {},
       0,
       installer,
       1,
       "Error: unrecognized executable: Kestrun2 at bundlePath: "},
      {"nil program",
       std::nullopt,
       arguments({}),
       bundle_,
       {},
       0,
       installer,
       1,
       "Error: unrecognized executable: (null)"},
      {"nil arguments",
       app,
       std::nullopt,
       bundle_,
       {},
       0,
       installer,
       1,
       "Error: invalid arguments: (null) for executable: Orvane Installer"},
      {"29 arguments", app, arguments(many), bundle_, {}, 0, "", 0, ""},
      {"30 arguments",
       app,
       arguments(tooMany),
       bundle_,
       {},
       0,
       installer,
       1,
       "Error: invalid arguments: "},
      {"1024 characters",
       app,
       arguments({"--ui", std::string(1024, 'x')}),
       bundle_,
       {},
       0,
       "",
       0,
       ""},
      {"1025 characters",
       app,
       arguments({"--ui", std::string(1025, 'x')}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: argument 1 is too long. (1025 > 1024)"},
      {"argument not a text",
       app,
       Value(notText),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: argument 1 is not an NSString."},
      {"Kestrun install with ui and features",
       k,
       arguments({"--install", "--ui", "--features", "a,b"}),
       bundle_,
       {},
       0,
       "",
       0,
       ""},
      {"Kestrun empty list", k, arguments({}), bundle_, {}, 0, "", 0, ""},
      {"Kestrun features without value",
       k,
       arguments({"--install", "--features"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      {"Kestrun remove with install",
       k,
       arguments({"--remove", "--install"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      // A value is taken by its position, whatever it begins with.
      {"Kestrun password that begins with --",
       k,
       arguments({"--install", "--ui", "--tamper_password", "--x", "--features", "CORE"}),
       bundle_,
       {},
       0,
       "",
       0,
       ""},
      {"Kestrun password that names another verb",
       k,
       arguments({"--remove", "--tamper_password", "--install"}),
       bundle_,
       {},
       0,
       "",
       0,
       ""},
      {"Kestrun value missing at the end",
       k,
       arguments({"--install", "--features", "a", "--tamper_password"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      {"Kestrun option twice",
       k,
       arguments({"--install", "--ui", "--ui"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      {"Kestrun option of another verb",
       k,
       arguments({"--remove", "--notificationId", "n"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      {"Kestrun stray value",
       k,
       arguments({"--remove", "x", "--ui"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      {"Kestrun force removal",
       k,
       arguments({"--force_remove", "--notificationId", "n", "--tamper_password", "p"}),
       bundle_,
       {},
       0,
       "",
       0,
       ""},
      {"Kestrun no verb",
       k,
       arguments({"--ui"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for Kestrun."},
      {"bootstrap helper",
       boot,
       arguments({"--ui", "--notificationId", "1234-abcd"}),
       bundle_,
       {},
       0,
       "",
       0,
       ""},
      {"bootstrap helper bad option",
       boot,
       arguments({"--bogus"}),
       bundle_,
       {},
       0,
       cocoa,
       2048,
       "Error: incorrect arguments for com.orvane.bootstrap.helper."},
      {"support folder", app, arguments({}), bundle_, "Orvane Installer Components", 0, "", 0, ""},
      {"support folder of blanks ignored", app, arguments({}), bundle_, "   ", 0, "", 0, ""},
      {"support folder climbing", app, arguments({}), bundle_, "../../etc", 0, cocoa, 2048,
       "Error: invalid support folder"},
      {"support folder dot dot", app, arguments({}), bundle_, "..", 0, cocoa, 2048,
       "Error: invalid support folder"},
      {"copy mode 3", app, arguments({}), bundle_, {}, 3, cocoa, 2048, "Error: invalid copy mode"},
      {"copy mode -1",
       app,
       arguments({}),
       bundle_,
       {},
       -1,
       cocoa,
       2048,
       "Error: invalid copy mode"},
      {"bundle is a file",
       app,
       arguments({}),
       file,
       {},
       0,
       cocoa,
       4,
       "Error: path to bundle is incorrect. No directory at path"},
      {"bundle path relative",
       app,
       arguments({}),
       "Orvane Installer.app",
       {},
       0,
       cocoa,
       4,
       "Error: path to bundle is incorrect."},
      {"bundle missing",
       app,
       arguments({}),
       bundle_ + "x",
       {},
       0,
       cocoa,
       4,
       "Error: path to bundle is incorrect."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome outcome = launch(row.program, row.args, row.bundle, row.support, row.copyMode);
    // A success must come without an error object; a reply that carried both would leave the
    // client unsure which to believe.
    if (row.domain.empty()) {
      EXPECT_TRUE(outcome.success);
      EXPECT_EQ(outcome.error, nullptr);
      continue;
    }
    EXPECT_FALSE(outcome.success);
    // The lines below read through the pointer, so a missing error has to stop here. The ASSERT
    // leaves the whole test, and the rows after this one are then not run.
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain(), row.domain);
    EXPECT_EQ(outcome.error->code(), row.code);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the description starts with row.text. An empty text would match everything.
    EXPECT_EQ(outcome.error->localizedDescription().rfind(row.text, 0), 0u)
        << outcome.error->localizedDescription();
  }
}

// Thirty arguments are one too many, which makes the tool answer with the error that lists them.
// That listing is where a password could leak into a message, so the test needs a refused request
// and not a launched one.
TEST_F(HelperToolServiceTest, PasswordsAreHiddenInTheArgumentProblem) {
  std::vector<std::string> list(30, "a");
  // Each password stands directly after its option, 4 after 3 and 11 after 10, because the option
  // in front is what marks a value as secret. The two values share the beginning "s3cret", so one
  // search below covers both.
  list[3] = "--tamper_password";
  list[4] = "s3cret-tamper";
  list[10] = "--proxypassword";
  list[11] = "s3cret-proxy";
  Outcome outcome = launch(kOVNInstallerAppName, arguments(list), bundle_);
  ASSERT_NE(outcome.error, nullptr);
  const std::string text = outcome.error->localizedDescription();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("<password>"), std::string::npos) << text;
}

TEST_F(HelperToolServiceTest, CopyModesDecideWhereTheProgramRuns) {
  const std::string support = tempRoot().path("/Library/Application Support/Orvane");
  // The service object runs in this process, so its copy carries the test's pid and the path is
  // known before the first launch.
  const std::string copy = support + "/temp_" + std::to_string(::getpid());
  // Each launched program waits for the report FIFO to be read, so it is known where it ran and
  // that it runs while the test looks at its copy.
  makeReportFifo();
  // Every call takes one report out of the FIFO and lets one program go, so calls must pair with
  // successful launches in order. The slash after the folder matters: without it "/temp_12" would
  // also accept a program that ran in "/temp_123". A report that never comes counts as false.
  auto ranIn = [&](const std::string& folder) {
    auto report = readReport();
    return report && report->facts["cwd"].rfind(folder + "/", 0) == 0;
  };
  // Secure and used in place: nothing is copied.
  EXPECT_TRUE(launch(kOVNInstallerAppName, arguments({}), bundle_, std::nullopt, 2).success);
  EXPECT_TRUE(ranIn(bundle_));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(launch(kOVNInstallerAppName, arguments({}), bundle_, std::nullopt, 1).success);
  EXPECT_TRUE(ranIn(bundle_));
  EXPECT_FALSE(fs::exists(copy));
  // Insecure: mode 2 has no copy location and fails in the securing step; mode 1 copies.
  ::chmod(bundle_.c_str(), 0777);
  // Nothing starts in this case, so ranIn is not called; it would wait out the full 30 seconds for
  // a report that no program writes.
  Outcome never = launch(kOVNInstallerAppName, arguments({}), bundle_, std::nullopt, 2);
  EXPECT_FALSE(never.success);
  ASSERT_NE(never.error, nullptr);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(launch(kOVNInstallerAppName, arguments({}), bundle_, std::nullopt, 1).success);
  // The bundle keeps its own name inside the copy folder, so the program is found at the same
  // relative path as in the original.
  EXPECT_TRUE(fs::exists(fs::path(copy) / "Orvane Installer.app" / kOVNInstallerAppPath));
  // The copy is root's, and nobody else may enter it.
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask 077 picks the permission bits of group and others. A folder of mode 0700 gives 0,
  // while 0755 would give 055 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // This read releases the program, after which its copy may vanish at any moment. The checks on
  // the copy's existence, owner and mode therefore stand above it.
  EXPECT_TRUE(ranIn(copy));
  // It goes when its program has ended.
  EXPECT_TRUE(platform::testing::waitUntil(
      {support}, [&] { return !fs::exists(copy); }, kSafetyNet));
}

// Every launch leaves nothing behind: the support folder's copy (which holds the cloud
// configuration with the customer token) is private while its program runs and goes after; a
// copy left by an earlier helper goes at the next launch unless a program still runs from it.
TEST_F(HelperToolServiceTest, SecuredCopiesDoNotOutliveTheirLaunch) {
  const std::string support = tempRoot().path("/Library/Application Support/Orvane");
  const std::string copy = support + "/temp_" + std::to_string(::getpid());
  tempRoot().writeFile(
      "/Users/u/Library/Caches/app/Orvane Installer Components/"
      "OrvaneCloudConfig.plist",
      "<plist><dict><key>CustomerToken</key><string>tok</string></dict></plist>", 0644);
  // Left by helpers that are gone: one nothing runs from, one a program still runs from.
  tempRoot().writeFile("/Library/Application Support/Orvane/temp_1/secret", "token", 0644);
  // A copy counts as busy because of the program that runs from it. The folder gets its own copy
  // of cat, since a process started from /bin/cat would not tie itself to temp_2.
  const fs::path busy = tempRoot().makeDirectory("/Library/Application Support/Orvane/temp_2");
  fs::copy_file("/bin/cat", busy / "cat");
  platform::testing::PeerProcess running((busy / "cat").string(), {});
  // cat sends back what it reads, so the echoed line proves that the new process has already
  // switched to the program in temp_2. Launching before that could find the folder with nothing
  // running from it and lose it.
  ASSERT_TRUE(running.writeLine("started"));
  ASSERT_EQ(running.readLine(), "started");  // it runs its copy now
  // This folder lies beside the copies but does not carry the "temp_" prefix, so it shows that the
  // cleanup chooses by name and leaves other data of the product alone.
  tempRoot().writeFile("/Library/Application Support/Orvane/notacopy/keep", "x");

  makeReportFifo();
  ASSERT_TRUE(
      launch(kOVNKestrunName, arguments({}), bundle_, "Orvane Installer Components", 0).success);
  // The reply has already come at this point, so the cleanup of old copies is expected to be over
  // before the launch is answered, not at some later time.
  EXPECT_FALSE(fs::exists(support + "/temp_1"));
  EXPECT_TRUE(fs::exists(busy / "cat"));
  EXPECT_TRUE(fs::exists(support + "/notacopy/keep"));
  const fs::path config =
      fs::path(copy) / "Orvane Installer Components" / "OrvaneCloudConfig.plist";
  // The launched program is still held by the FIFO here. After readReport the configuration may be
  // gone, so its presence and the folder's mode are looked at first.
  ASSERT_TRUE(fs::exists(config));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "others could reach the cloud configuration";
  ASSERT_TRUE(readReport());
  EXPECT_TRUE(platform::testing::waitUntil(
      {support}, [&] { return !fs::exists(copy); }, kSafetyNet));
  // Once its program has ended, the busy copy is stale too.
  running.kill();
  // The result lists the folders that were removed, so the exact comparison also shows that
  // nothing else was. It holds only because temp_1 went at the launch and the wait above saw the
  // current copy disappear.
  EXPECT_EQ(OVNInstallerHelperTool::removeStaleCopies(),
            std::vector<std::string>{support + "/temp_2"});
  EXPECT_FALSE(fs::exists(busy));
}

// A bundle that was never signed and one that was changed after signing give the same error code,
// so a caller can tell from the code that validation failed but not why.
TEST_F(HelperToolServiceTest, UnsignedOrChangedBundleIsNotLaunched) {
  const std::string unsignedBundle =
      makeBundle("/Users/u/Library/Caches/other/Orvane Installer.app", false);
  Outcome outcome = launch(kOVNKestrunName, arguments({}), unsignedBundle);
  EXPECT_FALSE(outcome.success);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->domain(), kOVNInstallerErrorDomain);
  EXPECT_EQ(outcome.error->code(), kOVNInstallerErrorSignature);
  EXPECT_EQ(outcome.error->localizedDescription().rfind(
                "Error: executable failed signing validation ", 0),
            0u);
  // A signed bundle changed afterwards fails the same way.
  std::ofstream(fs::path(bundle_) / kOVNKestrunPath, std::ios::app) << "tampered";
  EXPECT_EQ(launch(kOVNKestrunName, arguments({}), bundle_).error->code(),
            kOVNInstallerErrorSignature);
}

TEST_F(HelperToolServiceTest, RegistrationFileRules) {
  // The capture starts before the first request, so the search for the token at the end covers the
  // lines of successful and refused writes alike.
  platform::log::CaptureSink capture;
  // Only the target URL varies between calls; the id, token and server stay fixed so that the
  // contents of the file can be compared afterwards. As with launch, the reply must come before
  // the call returns.
  auto write = [&](const std::string& url) {
    Outcome outcome;
    int replies = 0;
    tool_->writeRegistrationInfoForId("CID-1", "tok-secret", "https://reg.example/ep", url,
                                      [&](bool success, std::shared_ptr<pf::Error> error) {
                                        ++replies;
                                        outcome = {success, error};
                                      });
    EXPECT_EQ(replies, 1);
    return outcome;
  };
  // Product paths are moved under the temporary root before they become URLs, because the tool
  // receives a real file URL and not a path that it still has to place under the root.
  auto urlOf = [&](const std::string& productPath) {
    return pf::URL::fileURLWithPath(tempRoot().path(productPath).string()).absoluteString();
  };
  // A missing chain: every folder made root:admin 0755, the file root:admin 0600.
  const std::string target = "/Library/Application Support/Orvane/kinfold/reg/registration.plist";
  Outcome made = write(urlOf(target));
  ASSERT_TRUE(made.success) << (made.error ? made.error->description() : "");
  // The admin group's number is looked up and not written into the test, so the ownership checks
  // follow the system they run on.
  const gid_t admin = platform::sys::adminGroupID();
  for (const char* folder :
       {"/Library/Application Support/Orvane", "/Library/Application Support/Orvane/kinfold",
        "/Library/Application Support/Orvane/kinfold/reg"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tempRoot().path(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, admin);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the folder must be 0755
    // exactly. Masking with 0777 would let a sticky or setgid folder through.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  struct stat st {};
  ASSERT_EQ(::stat(tempRoot().path(target).c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, admin);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto plist = pf::readPropertyListFile(tempRoot().path(target).string());
  ASSERT_TRUE(plist && plist->asDictionary());
  EXPECT_EQ((*plist)["CustomerId"].stringValue(), "CID-1");
  EXPECT_EQ((*plist)["RegistrationToken"].stringValue(), "tok-secret");
  EXPECT_EQ((*plist)["RegistrationServerURL"].stringValue(), "https://reg.example/ep");
  // Written again over the existing file.
  EXPECT_TRUE(write(urlOf(target)).success);

  // Refused, with nothing written: outside the folder, a climb out of it, not a property list,
  // not a file URL, and a chain through a link.
  const fs::path elsewhere = tempRoot().makeDirectory("/elsewhere");
  fs::create_directory_symlink(elsewhere,
                               tempRoot().path("/Library/Application Support/Orvane/linked"));
  // Two of these look harmless to a plain text comparison. "Orvane/../../Preferences" begins with
  // the allowed folder yet ends in /Library/Preferences, and "Orvane.plist" shares the folder's
  // spelling without lying inside it. The last one is under the folder by name, but its link leads
  // to /elsewhere.
  for (const std::string& url :
       {urlOf("/Library/Preferences/registration.plist"),
        urlOf("/Library/Application Support/Orvane/../../Preferences/registration.plist"),
        urlOf("/Library/Application Support/Orvane/registration.txt"),
        urlOf("/Library/Application Support/Orvane.plist"),
        std::string("https://example.com/registration.plist"),
        urlOf("/Library/Application Support/Orvane/linked/registration.plist")}) {
    SCOPED_TRACE(url);
    Outcome refused = write(url);
    EXPECT_FALSE(refused.success);
    EXPECT_NE(refused.error, nullptr);
  }
  // The first URL and the climbing one both resolve to this place, so one check covers the two.
  // The linked URL would have shown up in /elsewhere, which the next line looks at.
  EXPECT_FALSE(fs::exists(tempRoot().path("/Library/Preferences/registration.plist")));
  EXPECT_FALSE(fs::exists(elsewhere / "registration.plist"));
  EXPECT_FALSE(fs::exists(tempRoot().path("/Library/Application Support/Orvane/registration.txt")));
  // The token is a credential: no line of the requests names it.
  const auto messages = capture.messages();
  // A line that is known to be logged proves that the capture works. Without it an empty list of
  // messages would pass the loop below and show nothing about the token.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("failed to write the registration file") != std::string::npos;
  }));
  for (const auto& message : messages)
    EXPECT_EQ(message.find("tok-secret"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------
// The program behind its Mach service.

class HelperToolProcessTest : public HelperToolTest {
 protected:
  // The two files written here are placeholders with a few letters in them. The helper is started
  // from the build's own program, and the placeholders exist so that a test can see the running
  // helper delete them.
  void SetUp() override {
    HelperToolTest::SetUp();
    if (IsSkipped()) return;
    tempRoot().writeFile(
        std::string(kOVNHelperToolLaunchdPlistFolder) + kOVNHelperToolServiceName + ".plist",
        "plist");
    tempRoot().writeFile(std::string(kOVNHelperToolExecutableFolder) + kOVNHelperToolServiceName,
                         "helper", 0544);
    bundle_ = makeBundle("/Users/u/Library/Caches/app/Orvane Installer.app");
    tempRoot().makeDirectory("/Users/u/Library/Caches/app/Orvane Installer Components");
  }

  std::string bundle_;
};

// Follows one launch from the client through the service to the started program, and compares what
// the program saw of itself with what was asked for.
TEST_F(HelperToolProcessTest, LaunchedProgramReportsItsArgumentsFolderAndUser) {
  makeReportFifo();
  auto helper = startHelper();
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  std::promise<std::pair<bool, std::optional<std::string>>> replied;
  const std::vector<std::string> args{"--install", "--ui", "--features", "a,b"};
  client->launch(kOVNKestrunName, arguments(args), bundle_, "Orvane Installer Components", 0,
                 [&](bool success, std::optional<std::string> error) {
                   replied.set_value({success, error});
                 });
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  auto [success, error] = future.get();
  ASSERT_TRUE(success) << error.value_or("");
  // The copy is named after the pid of the process that made it. Here that is the helper's and not
  // the test's, unlike in the service tests.
  const fs::path copy =
      tempRoot().path("/Library/Application Support/Orvane/temp_" + std::to_string(helper->pid()));
  // The program waits for its report to be read: its copy is there until then.
  EXPECT_TRUE(fs::is_directory(copy / "Orvane Installer Components"));
  auto report = readReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->facts["uid"], "0");
  EXPECT_EQ(report->facts["euid"], "0");
  // The program starts in the folder that holds it, inside the copied bundle. A path in
  // /Users/u/Library/Caches would mean that it ran from the place the user can write to.
  EXPECT_EQ(report->facts["cwd"], (copy / "Orvane Installer.app/Contents/MacOS/tools").string());
  // The arguments arrive in their order and unsplit: "a,b" is still one argument after its way
  // through the service.
  EXPECT_EQ(report->arguments, args);
  // The helper removes the copy when the program has ended.
  EXPECT_TRUE(platform::testing::waitUntil(
      {copy.parent_path().string()}, [&] { return !fs::exists(copy); }, kSafetyNet));
  // The helper deleted its own launchd property list and executable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ownPlist())));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ownExecutable())));
}

// Speaks to the service over a bare connection because both requests must reach the same helper.
// The client drops its connection after a failed request, and the end of a connection ends the
// helper, so the second request would find it gone.
TEST_F(HelperToolProcessTest, FirstLaunchDeletesOwnFilesAndASecondStandsOnItsOwn) {
  auto helper = startHelper();
  auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
      kOVNHelperToolServiceName, platform::xpc::NSXPCConnectionPrivileged);
  // The interface is set before resume, so the connection already knows the protocol when it
  // begins to carry messages.
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<HelperToolProtocol>());
  connection->resume();
  // Each request gets a promise and a proxy of its own. Either the reply or the proxy's error
  // handler fulfils the promise, so a connection that breaks turns into a failed Outcome and not a
  // wait of 30 seconds.
  auto send = [&](const std::string& bundle) {
    std::promise<Outcome> replied;
    auto proxy =
        connection->remoteObjectProxyWithErrorHandler<HelperToolProtocol>([&](const pf::Error& e) {
          replied.set_value({false, std::make_shared<pf::Error>(e)});
        });
    proxy->launch(std::string(kOVNInstallerAppName), arguments({}), bundle, std::nullopt, 0,
                  [&](bool success, std::shared_ptr<pf::Error> error) {
                    replied.set_value({success, error});
                  });
    auto future = replied.get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return future.get();
  };
  // A bundle path that names a file: the code-4 error, and the helper's files go all the same.
  const std::string file = tempRoot().writeFile("/Users/u/file", "x").string();
  Outcome first = send(file);
  EXPECT_FALSE(first.success);
  ASSERT_NE(first.error, nullptr);
  EXPECT_EQ(first.error->domain(), pf::NSCocoaErrorDomain);
  EXPECT_EQ(first.error->code(), 4);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ownPlist())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ownExecutable())));
  // The second request's deletions fail; its reply carries no word of them.
  Outcome second = send(bundle_);
  // Success with no error shows that the missing files did not spoil the second reply, although
  // the first request had already removed both.
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.error, nullptr);
  connection->invalidate();
}

TEST_F(HelperToolProcessTest, UnsignedAndNonRootClientsAreRefused) {
  auto helper = startHelper();
  const std::string unsignedClient = unsignedCopy(clientPeerProgram());
  // Each client fails just one condition: the first runs as root without a signature, the second
  // is signed but has become nobody. Both being refused shows that neither condition can stand in
  // for the other.
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {unsignedClient, {}}, {clientPeerProgram(), {"--as-nobody"}}}) {
    SCOPED_TRACE(program + (args.empty() ? "" : " " + args[0]));
    PeerProcess peer(program, args);
    auto line = peer.readLine();
    ASSERT_TRUE(line);
    // The refusal shows at the client's first call, the question for the version, and not when the
    // connection is made. That is why the message names a selector.
    EXPECT_EQ(
        line->rfind("error Unable to get remote proxy for selector 'getVersionWithReply:'", 0), 0u)
        << *line;
    // The client program returns 0 even after it has printed a refusal, so the printed line is
    // what tells the two results apart. The status only shows that it ended in good order.
    EXPECT_EQ(peer.wait(), 0);
  }
  // The refused peers ended nothing: a signed root client is served.
  {
    PeerProcess peer(clientPeerProgram(), {});
    auto line = peer.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "connected " + std::to_string(helper->pid()));
    EXPECT_EQ(peer.wait(), 0);
  }
  // That client's end ended the helper; a new one serves the next.
  EXPECT_EQ(helper->wait(), 0);
  helper = startHelper();
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  std::promise<pid_t> connected;
  client->validHelperToolWithReply(
      [&](OVNInstallerHelperToolClient::Connection c, std::optional<std::string>) {
        connected.set_value(c ? c->processIdentifier() : -1);
      });
  auto future = connected.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(future.get(), helper->pid());
}

// The check runs in both directions: here the client judges the helper, which is the same program
// with its signature cut off.
TEST_F(HelperToolProcessTest, ClientRefusesAnUnsignedHelperAndConnectsAnewNextTime) {
  auto helper = startHelper(unsignedCopy(helperProgram()));
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  std::promise<std::optional<std::string>> replied;
  client->validHelperToolWithReply(
      [&](OVNInstallerHelperToolClient::Connection c, std::optional<std::string> error) {
        // An accepted connection is turned into std::nullopt, which cannot equal the expected
        // text. A client that took the unsigned helper would therefore fail the comparison.
        replied.set_value(c ? std::nullopt : error);
      });
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(future.get(),
            "Invalid codesign detected. (pid: " + std::to_string(helper->pid()) + ").");
  // The refused connection is not kept, so a later request cannot reuse it and has to connect and
  // check again.
  EXPECT_EQ(client->helperConnection(), nullptr);
}

TEST_F(HelperToolProcessTest, EndOfTheClientConnectionEndsTheHelper) {
  auto helper = startHelper();
  {
    // The client lives only inside this block. Its end at the closing brace is the event under
    // test, since nothing else tells the helper to stop.
    auto client = std::make_shared<OVNInstallerHelperToolClient>();
    std::promise<bool> connected;
    client->validHelperToolWithReply(
        [&](OVNInstallerHelperToolClient::Connection c, std::optional<std::string>) {
          connected.set_value(c != nullptr);
        });
    auto future = connected.get_future();
    ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    EXPECT_TRUE(future.get());
  }
  // No launchd job to remove here: the helper stops its run loop and ends with 0.
  EXPECT_EQ(helper->wait(), 0);
}

// ---------------------------------------------------------------------------------------------
// Under launchd, as blessed.

class HelperToolLaunchdTest : public HelperToolTest {};

TEST_F(HelperToolLaunchdTest, FirstConnectionStartsTheHelperAndItsEndRemovesTheJob) {
  // The job's files are in place before launchd starts, and no command in this test loads or
  // starts the job. The helper can only come up through the client's connection.
  installHelperJob();
  auto launchd = startLaunchd();
  // Zero stands for a refused connection, so the check for a pid above zero inside the block also
  // covers that case.
  pid_t helperPid = 0;
  {
    auto client = std::make_shared<OVNInstallerHelperToolClient>();
    std::promise<pid_t> connected;
    client->validHelperToolWithReply(
        [&](OVNInstallerHelperToolClient::Connection c, std::optional<std::string> error) {
          EXPECT_EQ(error, std::nullopt);
          connected.set_value(c ? c->processIdentifier() : 0);
        });
    auto future = connected.get_future();
    ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    helperPid = future.get();
    ASSERT_GT(helperPid, 0);
    EXPECT_NE(launchctl({"list"}).find(kOVNHelperToolServiceName), std::string::npos);
  }
  // The client is gone: the helper removes its own job, and launchd ends it.
  int pidfd = platform::sys::pidfdOpen(helperPid);
  // The helper is launchd's child, so the test cannot wait for it in the usual way. A pidfd
  // becomes readable when its process ends, and poll then returns 1; a result of 0 would mean that
  // 30000 milliseconds had passed. If no pidfd could be opened the wait is left out.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())), 1);
    ::close(pidfd);
  }
  // The job is looked up only after the process has ended. Asked earlier, the list could still
  // show a job that was just being removed.
  EXPECT_EQ(launchctl({"list"}).find(kOVNHelperToolServiceName), std::string::npos);
  // Nothing answers at the service any more.
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  std::promise<std::optional<std::string>> refused;
  client->validHelperToolWithReply(
      [&](OVNInstallerHelperToolClient::Connection c, std::optional<std::string> error) {
        // A connection becomes std::nullopt here as well, so the check below fails if something
        // still answers at the service.
        refused.set_value(c ? std::nullopt : error);
      });
  auto future = refused.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_NE(future.get(), std::nullopt);
}

TEST_F(HelperToolLaunchdTest, InstallerBlessesItsHelperWhichInstallsTheBrokerAndLaunchesTheDaemon) {
  // The installer application: its program, the helper in Contents/Library/LaunchServices and
  // the requirement its blessing demands of that helper, signed as the installer.
  const fs::path app = tempRoot().path("/Applications/Orvane Installer.app");
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Library/LaunchServices");
  fs::copy_file(clientPeerProgram(), app / "Contents/MacOS/Installer");
  fs::copy_file(helperProgram(),
                app / "Contents/Library/LaunchServices" / kOVNHelperToolServiceName);
  Value::Dictionary privileged;
  // The blessing looks up the requirement by the helper's label. The text ties the helper to that
  // identifier and to one signing unit, so a helper signed under another name or by another team
  // would be turned down.
  privileged.set(kOVNHelperToolServiceName,
                 std::string("identifier \"") + kOVNHelperToolServiceName +
                     "\" and anchor apple generic and certificate leaf[subject.OU] = "
                     "\"9XK2PL4RW6\"");
  Value::Dictionary info;
  info.set("CFBundleExecutable", std::string("Installer"));
  info.set("CFBundleIdentifier", std::string("com.orvane.quarnel.Installer"));
  info.set("SMPrivilegedExecutables", privileged);
  ASSERT_TRUE(pf::writePropertyListFile(Value(info), (app / "Contents/Info.plist").string(),
                                        pf::PropertyListFormat::XML));
  platform::codesign::SigningOptions options;
  options.identifier = "com.orvane.quarnel.Installer";
  options.identity =
      platform::codesign::Identity::load(platform::codesign::testing::developmentIdentityPath());
  options.flags = platform::codesign::kCodeFlagRuntime;
  // Signing comes last because the signature covers Info.plist and the files in the bundle. A
  // helper or requirement added afterwards would break it.
  ASSERT_EQ(platform::codesign::sign(app.string(), options), platform::codesign::kStatusSuccess);
  // Both places start empty, so the helper's executable seen after "blessed" can only have come
  // from the blessing.
  fs::remove(ownPlist());
  fs::remove(ownExecutable());

  // What the installer hands the helper: the broker's bundle and its own bundle with the
  // bootstrap daemon (here the report program).
  const std::string broker = makeBrokerBundle("/Users/u/Library/Caches/app/OrvaneCBR.bundle", true);
  const std::string bundle = makeBundle("/Users/u/Library/Caches/app/Orvane Installer.app");
  makeReportFifo();

  auto launchd = startLaunchd();
  // The three arguments make argc 4, which takes the client past the connection and on to the
  // broker and the launch. The lines read below follow the order in which it prints them.
  PeerProcess installer((app / "Contents/MacOS/Installer").string(), {"--bless", broker, bundle});
  EXPECT_EQ(installer.readLine(), "blessed");
  auto connected = installer.readLine();
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->rfind("connected ", 0), 0u) << *connected;
  // "connected " is ten characters long, so "connected 512" leaves "512". The helper was started
  // by launchd, and this line is the only place where the test learns its pid.
  const std::string helperPid = connected->substr(10);
  EXPECT_TRUE(fs::exists(ownExecutable()));
  // No broker runs when the helper asks for a version, so this "ok" stands for a full installation
  // and not for the short way out of a current broker.
  EXPECT_EQ(installer.readLine(), "broker ok");
  EXPECT_EQ(installer.readLine(), "launched ok");
  auto report = readReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->facts["uid"], "0");
  // The pid in the path ties the program to this helper's own copy, not to the bundle in the
  // user's cache folder that was handed over.
  EXPECT_EQ(report->facts["cwd"],
            tempRoot()
                .path("/Library/Application Support/Orvane/temp_" + helperPid +
                      "/Orvane Installer.app/Contents/MacOS/tools")
                .string());
  EXPECT_EQ(report->arguments, (std::vector<std::string>{"--ui", "--notificationId", "1234-abcd"}));
  // The broker it installed answers, started by launchd.
  std::promise<std::optional<std::string>> version;
  OVNOrvaneXPCBroker().versionWithReply(
      [&](std::optional<std::string> v, std::optional<std::string> e) {
        // An error text takes the place of a missing version, so a failed comparison with "1.4"
        // prints the reason.
        version.set_value(v ? v : e);
      });
  auto future = version.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(future.get(), "1.4");
  EXPECT_EQ(installer.wait(), 0);
  EXPECT_EQ(launchd->stop(), 0);  // with the broker's job running
}

TEST_F(HelperToolLaunchdTest, AuthorisationIsGrantedToRoot) {
  auto authorization = OVNInstallerHelperToolClient::acquireAuthorization();
  ASSERT_NE(authorization, nullptr);
  EXPECT_TRUE(platform::auth::AuthorizationHoldsRight(
      authorization, platform::auth::kSMRightBlessPrivilegedHelper));
  // This test program carries no helper in a bundle of its own: the blessing is refused.
  auto launchd = startLaunchd();
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  // The error starts with code 0, so a different code after the call proves that the client filled
  // it in and did not just return false.
  pf::Error error(kOVNInstallerErrorDomain, 0);
  EXPECT_FALSE(client->installHelperToolUsingAuthorization(authorization, &error));
  EXPECT_NE(error.code(), 0);
  EXPECT_FALSE(fs::exists(ownExecutable()));
  platform::auth::AuthorizationFree(authorization, platform::auth::kAuthorizationFlagDefaults);
}

// ---------------------------------------------------------------------------------------------
// The client's forwarding and its stage pause.

TEST_F(HelperToolProcessTest, ClientForwardsTheBrokerAndRegistrationRequests) {
  // The broker is started straight from the build and without launchd, which is enough for it to
  // answer the version question. The wait comes first because a broker that does not answer yet
  // would be treated as one to replace.
  PeerProcess broker(ORVANE_CBR, {});
  ASSERT_TRUE(waitForService("com.orvane.xpc.broker"));
  auto helper = startHelper();
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  // The running broker is current: nothing to do.
  std::promise<std::optional<std::string>> updated;
  // The path names a bundle that does not exist. The update can therefore succeed only if a
  // matching version ends it before the bundle is touched.
  client->updateOrvaneCBRFromBundlePath(
      tempRoot().path("/nowhere/OrvaneCBR.bundle").string(),
      [&](std::optional<std::string> e) { updated.set_value(e); });
  auto updatedFuture = updated.get_future();
  ASSERT_EQ(updatedFuture.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(updatedFuture.get(), std::nullopt);

  // Waits for the reply inside the lambda, so its promise outlives the callback that refers to it
  // and the calls below run strictly one after the other.
  auto write = [&](const std::string& productPath) {
    std::promise<std::pair<bool, std::optional<std::string>>> written;
    client->writeRegistrationInfoForId(
        "CID-1", "tok-secret", "https://reg.example/ep",
        pf::URL::fileURLWithPath(tempRoot().path(productPath).string()).absoluteString(),
        [&](bool success, std::optional<std::string> e) {
          written.set_value({success, e});
        });
    auto future = written.get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return future.get();
  };
  auto [ok, noError] = write("/Library/Application Support/Orvane/kinfold/registration.plist");
  EXPECT_TRUE(ok);
  EXPECT_EQ(noError, std::nullopt);
  EXPECT_TRUE(fs::exists(
      tempRoot().path("/Library/Application Support/Orvane/kinfold/registration.plist")));
  // A successful request keeps the connection for the next one. Checking this first gives the null
  // after the failed request its meaning: that request dropped it.
  EXPECT_NE(client->helperConnection(), nullptr);
  // A failed request drops the connection, like the others.
  auto [failed, text] = write("/Library/Preferences/registration.plist");
  EXPECT_FALSE(failed);
  EXPECT_NE(text, std::nullopt);
  EXPECT_EQ(client->helperConnection(), nullptr);
}

// The client keeps the sleeper and its pause state in static members, so what one test sets would
// reach the next. Both ends of the fixture reset them.
class TestPauseTest : public HelperToolTest {
 protected:
  void SetUp() override {
    HelperToolTest::SetUp();
    OVNInstallerHelperToolClient::resetTestPauseForTesting();
  }
  // The sleeper given by the test refers to a vector that is gone once the test body has returned,
  // so it must be taken out before other code can pause.
  void TearDown() override {
    OVNInstallerHelperToolClient::setSleeperForTesting(nullptr);
    OVNInstallerHelperToolClient::resetTestPauseForTesting();
  }
};

TEST_F(TestPauseTest, PausesOnlyWhereARootOwnedListAsksForLessThanAMinute) {
  std::vector<std::uint32_t> slept;
  // Records the seconds in place of sleeping, so the test takes no time and sees the exact value
  // that was asked for.
  OVNInstallerHelperToolClient::setSleeperForTesting([&](std::uint32_t s) { slept.push_back(s); });
  Value::Dictionary stages;
  auto stage = [](Value sleep) {
    Value::Dictionary d;
    d.set("sleep", std::move(sleep));
    return Value(d);
  };
  // Only stage 1 is valid. 60 is the first value too long, "5" is text, and -1 would become
  // 4294967295 if it were converted to the sleeper's unsigned type unchecked. Stage 5 holds a bare
  // number where a dictionary belongs, and stage 6, asked for below, is not in the list at all.
  stages.set("1", stage(Value(std::int64_t{59})));
  stages.set("2", stage(Value(std::int64_t{60})));
  stages.set("3", stage(Value(std::string("5"))));
  stages.set("4", stage(Value(std::int64_t{-1})));
  stages.set("5", Value(std::int64_t{5}));
  const std::string path = tempRoot().path(OVNInstallerHelperToolClient::kTestPausePath).string();
  tempRoot().makeDirectory("/Library/Preferences", 0755);
  ASSERT_TRUE(
      pf::writePropertyListFile(Value(stages), path, pf::PropertyListFormat::XML, nullptr, 0644));
  for (const char* s : {"1", "2", "3", "4", "5", "6"}) {
    OVNInstallerHelperToolClient::pauseForTestingStage(s);
  }
  EXPECT_EQ(slept, std::vector<std::uint32_t>{59});

  // Owned by another user, or in a folder others may change: ignored.
  for (int insecure = 0; insecure < 2; ++insecure) {
    SCOPED_TRACE(insecure == 0 ? "file of another user" : "group-writable folder");
    slept.clear();
    OVNInstallerHelperToolClient::resetTestPauseForTesting();
    if (insecure == 0) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    } else {
      // Ownership goes back to root before the folder is opened to its group. Otherwise the file's
      // owner from the first pass would still be at fault and the folder's mode would go untested.
      ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
      ::chmod(tempRoot().path("/Library/Preferences").c_str(), 0775);
    }
    // Stage 1 is the one that paused for 59 seconds above, so an empty record now is due to the
    // owner or the folder and not to the stage's value.
    OVNInstallerHelperToolClient::pauseForTestingStage("1");
    EXPECT_TRUE(slept.empty());
  }
}

// Reads the lists out of the program file without running it, so this test needs neither root nor
// the temporary system of the other fixtures.
TEST(HelperToolProgramTest, CarriesItsPropertyListsForTheBlessing) {
  namespace pl = platform::launchd;
  auto info = pl::embeddedPropertyList(HELPER_TOOL_PROGRAM, pl::kInfoPlistSection);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["CFBundleIdentifier"].stringValue(), kOVNHelperToolServiceName);
  EXPECT_EQ((*info)["CFBundleVersion"].stringValue(), "1.0.1");
  const auto* clients = (*info)["SMAuthorizedClients"].asArray();
  ASSERT_NE(clients, nullptr);
  // The exact count makes a change to the set of accepted clients show up here, even if the new
  // entry is well formed.
  ASSERT_EQ(clients->size(), 5u);
  EXPECT_EQ((*clients)[0].stringValue(),
            "identifier \"com.orvane.quarnel.Installer\" and anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
            "\"9XK2PL4RW6\"");
  // A requirement with a mistake in its syntax would otherwise show only when a client is checked
  // against it. Compiling each one finds it at build time of the product, with its text in the
  // message.
  for (const auto& requirement : *clients) {
    EXPECT_TRUE(platform::codesign::Requirement::compile(requirement.stringValue()))
        << requirement.stringValue();
  }
  auto job = pl::embeddedPropertyList(HELPER_TOOL_PROGRAM, pl::kLaunchdPlistSection);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["Label"].stringValue(), kOVNHelperToolServiceName);
  // The client connects by this name, so the label, the service name and the bundle identifier all
  // have to match the one constant that both sides use.
  EXPECT_TRUE((*job)["MachServices"][kOVNHelperToolServiceName].boolValue());
}
}  // namespace
}  // namespace helpertest
