/*
 * Tests blessing from end to end: a client bundle is built and signed under the temporary root,
 * its program runs as a separate process, and its one line of answer is compared with what is
 * found on disk. makeBundle() varies the signing identifier and the helper, and runClient() varies
 * the client's arguments. The bundle must be made before each run, since the client started is the
 * executable inside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/codesign/Identity.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/foundation/PropertyList.h"
#include "platform/launchd/EmbeddedPropertyList.h"
#include "platform/launchd/ServiceManagement.h"
#include "platform/launchd/tests/LaunchdFixture.h"

namespace platform::launchd::testing {
namespace {

namespace cs = platform::codesign;

const std::string kLabel = "com.orvane.test.blessed";
const std::string kClientIdentifier = "com.orvane.test.blessclient";

class BlessingTest : public LaunchdFixture {
 protected:
  void SetUp() override {
    LaunchdFixture::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function. Without this check the set-up
    // would go on without root rights and with root_ still null.
    if (IsSkipped()) return;
    cs::testing::installDevelopmentAnchor();
    startLaunchd();
  }

  // ByteChanged alters the helper once the bundle has been signed; OtherProgram puts the test job
  // under the helper's name, so it is the wrong program in the right place.
  enum class Helper { AsBuilt, ByteChanged, OtherProgram };

  // The installing application's bundle, carrying the helper, signed as `identifier`.
  std::string makeBundle(const std::string& identifier, Helper helper = Helper::AsBuilt) {
    const std::string bundle = root_->path("/Applications/Client.app").string();
    // The refusal cases rebuild the bundle at this same path, so nothing of the previous case's
    // helper or signature may remain.
    fs::remove_all(bundle);
    install(BLESS_CLIENT_PROGRAM, "/Applications/Client.app/Contents/MacOS/Client");
    install(helper == Helper::OtherProgram ? TEST_JOB_PROGRAM : TEST_HELPER_PROGRAM,
            "/Applications/Client.app/Contents/Library/LaunchServices/" + kLabel);
    Value::Dictionary privileged;
    // The requirement the carried helper must meet. It names the label as the identifier, here
    // "com.orvane.test.blessed", which is what the OtherProgram case is expected to fail.
    privileged.set(kLabel, Value("identifier \"" + kLabel +
                                 "\" and anchor apple generic and certificate "
                                 "leaf[subject.OU] = \"9XK2PL4RW6\""));
    Value::Dictionary info;
    info.set("CFBundleExecutable", Value("Client"));
    info.set("CFBundleIdentifier", Value(identifier));
    info.set("SMPrivilegedExecutables", Value(std::move(privileged)));
    auto data = Value(std::move(info)).toXMLPlist();
    root_->writeFile("/Applications/Client.app/Contents/Info.plist",
                     std::string(data->begin(), data->end()));
    cs::SigningOptions options;
    options.identifier = identifier;
    std::string why;
    options.identity = cs::Identity::load(cs::testing::developmentIdentityPath(), &why);
    options.flags = cs::kCodeFlagRuntime;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(cs::sign(bundle, options, &why), cs::kStatusSuccess) << why;
    if (helper == Helper::ByteChanged) {
      // Opening with both in and out keeps the file's contents; out alone would truncate it. Only
      // the byte at offset 200 is replaced, and the length stays the same.
      std::fstream f(bundle + "/Contents/Library/LaunchServices/" + kLabel,
                     std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(200);
      f.put('\x7f');
    }
    return bundle;
  }

  // The label goes last, so {"--as-nobody"} becomes "--as-nobody com.orvane.test.blessed". A
  // refusal is told by the line and not by the exit status, which must be 0 either way. A client
  // that ends without a line gives "(no answer)", which matches none of the expected answers.
  std::string runClient(const std::string& bundle, std::vector<std::string> arguments) {
    arguments.push_back(kLabel);
    platform::testing::PeerProcess client(bundle + "/Contents/MacOS/Client", arguments);
    auto line = client.readLine();
    EXPECT_EQ(client.wait(), 0)
        << "the client ends well (no sanitizer report) whatever it answered";
    return line.value_or("(no answer)");
  }

  // Checks more than the two final paths: the helper folder must be missing or empty, so a partial
  // copy left there under another name counts as installed too.
  bool nothingInstalled() {
    return !fs::exists(root_->path("/Library/PrivilegedHelperTools/" + kLabel)) &&
           !fs::exists(root_->path("/Library/LaunchDaemons/" + kLabel + ".plist")) &&
           (!fs::exists(root_->path("/Library/PrivilegedHelperTools")) ||
            fs::is_empty(root_->path("/Library/PrivilegedHelperTools")));
  }
};

TEST_F(BlessingTest, AnAuthorisedSignedClientInstallsAHelperThatAnswers) {
  // The build embedded the helper's property lists before signing it.
  auto info = embeddedPropertyList(TEST_HELPER_PROGRAM, kInfoPlistSection);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["CFBundleVersion"].stringValue(), "7.1");

  const std::string bundle = makeBundle(kClientIdentifier);
  EXPECT_EQ(runClient(bundle, {}), "blessed");
  const auto installed = root_->path("/Library/PrivilegedHelperTools/" + kLabel);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the regular file check
  // below.
  ASSERT_EQ(::lstat(installed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits, so equality with 0544
  // also shows that none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0544u);
  auto job = platform::foundation::readPropertyListFile(
      root_->path("/Library/LaunchDaemons/" + kLabel + ".plist").string());
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["Program"].stringValue(), "/Library/PrivilegedHelperTools/" + kLabel);

  auto who = whoami(kLabel);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->connectionPid, who->pid);
  // The exe link names the file the process really runs, which proves that the installed copy
  // answered and not the one in the bundle.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(who->pid) + "/exe"), installed);
}

// The cases share one supervisor and one root, so a file left behind by one refusal would also
// show up in the cases after it.
TEST_F(BlessingTest, RefusedRequestsWriteNothing) {
  struct Case {
    const char* what;
    std::string identifier;
    Helper helper;
    std::vector<std::string> arguments;
    std::string answer;  // how the answer begins
  };
  const std::vector<Case> cases = {
      {"a client identifier the helper does not name",
       "com.orvane.test.intruder",
       Helper::AsBuilt,
       {},
       "refused " + std::to_string(kSMErrorAuthorizationFailure)},
      {"a helper changed after signing",
       kClientIdentifier,
       Helper::ByteChanged,
       {},
       "refused " + std::to_string(kSMErrorInvalidSignature)},
      {"a helper that does not meet the bundle's requirement",
       kClientIdentifier,
       Helper::OtherProgram,
       {},
       "refused " + std::to_string(kSMErrorInvalidSignature)},
      {"a caller that is not root",
       kClientIdentifier,
       Helper::AsBuilt,
       {"--as-nobody"},
       "auth " + std::to_string(platform::auth::errAuthorizationDenied)},
      {"a caller that is not root, asking the supervisor itself",
       kClientIdentifier,
       Helper::AsBuilt,
       {"--as-nobody", "--direct"},
       "refused connection"},
  };
  for (const auto& c : cases) {
    const std::string bundle = makeBundle(c.identifier, c.helper);
    const std::string answer = runClient(bundle, c.arguments);
    // rfind with position 0 can match only at the start, so this is a prefix test: "refused 4" is
    // accepted whatever text follows the code.
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.what << ": " << answer;
    EXPECT_TRUE(nothingInstalled()) << c.what;
  }
  // A job could be loaded without leaving a file, so the supervisor's own list is checked as well.
  EXPECT_EQ(launchctl({"list"}).output.find(kLabel), std::string::npos);
}

}  // namespace
}  // namespace platform::launchd::testing
