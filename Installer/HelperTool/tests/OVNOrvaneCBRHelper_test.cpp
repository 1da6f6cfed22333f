// The broker daemon installer: the disabled-services listing parser, and the update against a
// broker that answers the current version, another version, or nothing, under launchd.

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "Installer/HelperTool/OVNOrvaneCBRHelper.h"
#include "Installer/HelperTool/tests/HelperToolTest.h"
#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/OVNOrvaneXPCInterfaceProtocol.h"
#include "ipc/OVNXPCConstants.h"

namespace helpertest {
namespace {

using Labels = std::optional<std::vector<std::string>>;
namespace pf = platform::foundation;
namespace px = platform::xpc;

// The parser has two different empty answers: an empty vector for a well-formed block that
// disables nothing, and nullopt for text it cannot read. Only labels mapped to true are kept, so
// com.other is dropped from the first row. A fault anywhere voids the whole result: in the row
// without a closing brace, "a" => true comes before the fault, yet the answer is nullopt.
TEST(OVNOrvaneCBRHelperTest, DisabledServicesListing) {
  struct Row {
    const char* what;
    std::string output;
    Labels labels;
  };
  const std::vector<Row> rows = {
      {"one true, one false",
       "disabled services = {\n\t\"com.orvane.orvanecbr\" => true\n\t\"com.other\" => false\n}\n",
       std::vector<std::string>{"com.orvane.orvanecbr"}},
      {"empty block", "disabled services = {\n}\n", std::vector<std::string>{}},
      {"blanks between tokens", "  disabled services   = {  \"a\"   =>   true \"b\"=>true}",
       std::vector<std::string>{"a", "b"}},
      {"another word", "disabled services = {\n\t\"com.orvane.orvanecbr\" => enabled\n}\n",
       std::nullopt},
      {"no header", "enabled services = {\n}\n", std::nullopt},
      {"no opening brace", "disabled services =\n", std::nullopt},
      {"label runs to the end", "disabled services = {\n\t\"com.orvane", std::nullopt},
      {"no arrow", "disabled services = {\n\t\"a\" true\n}", std::nullopt},
      {"no closing brace", "disabled services = {\n\t\"a\" => true\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(OVNOrvaneCBRHelper::disabledServicesArrayFromOutput(row.output), row.labels);
  }
}

// A broker that answers another version, and stops listening before it answers so that the
// installed broker can take the service over.
class OtherVersionBroker : public OVNOrvaneXPCInterfaceProtocol,
                           public px::XPCListenerDelegate,
                           public std::enable_shared_from_this<OtherVersionBroker> {
 public:
  explicit OtherVersionBroker(std::string version) : version_(std::move(version)) {}
  // Needs an object owned by a shared_ptr, as shared_from_this() throws otherwise. The delegate is
  // set before resume() so that no connection can arrive while there is nothing to accept it.
  bool start() {
    listener_ = px::XPCListener::initWithMachServiceName(kOVNXPCBrokerServiceName);
    listener_->setDelegate(shared_from_this());
    return listener_->resume();
  }
  bool shouldAcceptNewConnection(const std::shared_ptr<px::XPCListener>&,
                                 const std::shared_ptr<px::XPCConnection>& c) override {
    c->setExportedInterface(
        px::XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
    c->setExportedObject<OVNOrvaneXPCInterfaceProtocol>(shared_from_this());
    c->resume();
    return true;
  }
  void statusWithReply(StatusReply reply) override {
    listener_->invalidate();
    reply(version_);
  }
  void registerXPCListenerEndpoint(Endpoint, Endpoint, std::optional<std::string>,
                                   RegisterReply reply) override {
    reply(std::string("not served"));
  }
  void xpcListenerEndpointForService(std::optional<std::string>, EndpointsReply reply) override {
    reply(nullptr, nullptr, std::string("not served"));
  }

 private:
  std::string version_;
  std::shared_ptr<px::XPCListener> listener_;
};

class OVNOrvaneCBRUpdateTest : public HelperToolTest {
 protected:
  void SetUp() override {
    HelperToolTest::SetUp();
    // A skip in the base SetUp() only returns from that function, so it is tested here before a
    // bundle is made in a root that may not have been set up.
    if (IsSkipped()) return;
    bundle_ = makeBrokerBundle("/Users/u/Library/Caches/app/OrvaneCBR.bundle", true);
  }

  // Every reply of one update, taken once the update has let go of its reply block: from then
  // on no further reply can come, so a second one is counted however late it would have been.
  std::vector<std::optional<std::string>> update(const std::string& bundle) {
    struct Replies {
      std::mutex m;
      std::vector<std::optional<std::string>> list;
    };
    // Replies and promise are shared, not locals captured by reference: if the wait below times
    // out, the update can still call its block after this function has returned.
    auto replies = std::make_shared<Replies>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    {
      // Its deleter runs when the last copy of the reply block is destroyed.
      std::shared_ptr<int> released(new int(0), [done](int* p) {
        delete p;
        done->set_value();
      });
      // The block carries a copy of released and the local one dies with the enclosing braces, so
      // from then on only the update's copies keep the promise unset. Without the braces the wait
      // would run into the safety net every time.
      OVNOrvaneCBRHelper::updateOrvaneCBRFromBundlePath(
          bundle, [replies, released](std::optional<std::string> error) {
            std::lock_guard lock(replies->m);
            replies->list.push_back(error);
          });
    }
    EXPECT_EQ(ended.wait_for(kSafetyNet), std::future_status::ready)
        << "the update still holds its reply block";
    // The lock is needed even after the wait, because on a timeout a late reply may be appended at
    // the same moment.
    std::lock_guard lock(replies->m);
    return replies->list;
  }

  std::optional<std::string> runningVersion() {
    std::promise<std::optional<std::string>> answered;
    // The result is the version or, when there is none, the error text, so that a failed call
    // shows its reason in the caller's comparison.
    OVNOrvaneXPCBroker().versionWithReply(
        [&](std::optional<std::string> version, std::optional<std::string> error) {
          answered.set_value(version ? version : error);
        });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
    return future.get();
  }

  // An earlier installation: a file in the install folder and the link.
  void makeOldInstallation() {
    tempRoot().writeFile("/Library/OrvaneCBR/OrvaneCBR.bundle/old", "old");
    // The link points at the file, not the folder, so removing that one file is enough to make it
    // dangle, as the receipt test does.
    fs::create_symlink(tempRoot().path("/Library/OrvaneCBR/OrvaneCBR.bundle/old"),
                       OVNOrvaneCBRHelper::systemLink());
  }

  void expectInstalled() {
    const std::string bundle = OVNOrvaneCBRHelper::installedBundle();
    EXPECT_FALSE(fs::exists(fs::path(bundle) / "old"));
    EXPECT_EQ(fs::read_symlink(OVNOrvaneCBRHelper::systemLink()),
              OVNOrvaneCBRHelper::bundleLaunchdPlist());
    struct Expected {
      std::string path;
      mode_t mode;
    };
    for (const auto& [path, mode] :
         std::vector<Expected>{{bundle, 0555},
                               {bundle + "/Contents/Info.plist", 0444},
                               {OVNOrvaneCBRHelper::bundleLaunchdPlist(), 0444},
                               {OVNOrvaneCBRHelper::brokerExecutable(), 0544}}) {
      // lstat() looks at the path itself, so a link in place of a file fails the mode test. The
      // mask 07777 drops the file type but keeps the set-id and sticky bits: a plain 0100444
      // becomes 0444, while a stray set-user-id bit would show up as 04444.
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, 0u) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
  }

  std::string bundle_;
};

TEST_F(OVNOrvaneCBRUpdateTest, CurrentBrokerLeavesEveryFileAlone) {
  makeOldInstallation();
  PeerProcess broker(ORVANE_CBR, {});
  // The broker has to be reachable before the update starts; an update that found nobody listening
  // would install, and the test would fail for the wrong reason.
  ASSERT_TRUE(waitForService(kOVNXPCBrokerServiceName));
  EXPECT_EQ(update(bundle_), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(fs::exists(tempRoot().path("/Library/OrvaneCBR/OrvaneCBR.bundle/old")));
  EXPECT_EQ(fs::read_symlink(OVNOrvaneCBRHelper::systemLink()),
            tempRoot().path("/Library/OrvaneCBR/OrvaneCBR.bundle/old"));
}

TEST_F(OVNOrvaneCBRUpdateTest, OtherVersionIsReplacedAndLaunchdStartsTheNewBroker) {
  auto launchd = startLaunchd();
  makeOldInstallation();
  // The old version begins with the current one, "1.4", so a comparison by prefix would take it
  // for current and leave the old files in place.
  auto old = std::make_shared<OtherVersionBroker>("1.4.1");
  ASSERT_TRUE(old->start());
  EXPECT_EQ(update(bundle_), (std::vector<std::optional<std::string>>{std::nullopt}));
  expectInstalled();
  EXPECT_EQ(runningVersion(), "1.4");
}

TEST_F(OVNOrvaneCBRUpdateTest, EmptyRootInstallsAndTheNextBrokeredCallStartsTheBroker) {
  auto launchd = startLaunchd();
  // A job left disabled is enabled again.
  launchctl({"disable", std::string("system/") + OVNOrvaneCBRHelper::kLabel});
  // Checked first so that the empty list further down proves a change. Afterwards the expected
  // value is an empty vector and not nullopt, meaning that the listing was readable and disabled
  // nothing.
  EXPECT_EQ(OVNOrvaneCBRHelper::disabledServicesForDomain("system"),
            (Labels{std::vector<std::string>{OVNOrvaneCBRHelper::kLabel}}));
  EXPECT_EQ(update(bundle_), (std::vector<std::optional<std::string>>{std::nullopt}));
  expectInstalled();
  EXPECT_EQ(OVNOrvaneCBRHelper::disabledServicesForDomain("system"),
            Labels{std::vector<std::string>{}});
  EXPECT_EQ(runningVersion(), "1.4");
  EXPECT_NE(launchctl({"list"}).find(OVNOrvaneCBRHelper::kLabel), std::string::npos);
}

TEST_F(OVNOrvaneCBRUpdateTest, FailedInstallRepliesOnceWithItsText) {
  const std::string unsignedBundle =
      makeBrokerBundle("/Users/u/Library/Caches/other/OrvaneCBR.bundle", false);
  EXPECT_EQ(update(unsignedBundle),
            (std::vector<std::optional<std::string>>{"Error: OrvaneCBR failed signing validation " +
                                                     OVNOrvaneCBRHelper::installedBundle() + "."}));
  // A broker executable whose permissions cannot be enforced (here: none was copied).
  const std::string noExecutable =
      makeBrokerBundle("/Users/u/Library/Caches/third/OrvaneCBR.bundle", false);
  // This bundle is unsigned as well, yet the reply is about permissions: the executable's mode is
  // enforced before the signature is checked, and the first failure is the one reported.
  fs::remove(fs::path(noExecutable) / "Contents/MacOS/OrvaneCBR");
  EXPECT_EQ(
      update(noExecutable),
      (std::vector<std::optional<std::string>>{"failed to make OrvaneCBR executable. (null)"}));
  // fs::remove() deletes a folder only when it is empty, so the two failed updates must have left
  // nothing in it. The install step is called directly here and returns its text instead of
  // passing it to a reply block.
  fs::remove(tempRoot().path("/Library/LaunchDaemons"));
  EXPECT_EQ(OVNOrvaneCBRHelper::_installOrvaneCBRFromBundlePath(bundle_),
            "Missing '" + tempRoot().path("/Library/LaunchDaemons/").string() + "' directory!");
}

TEST_F(OVNOrvaneCBRUpdateTest, InstallerReceiptKeepsTheBroker) {
  makeOldInstallation();
  tempRoot().makeDirectory("/Library/Application Support/Orvane/antivirus/Installer.app");
  EXPECT_EQ(OVNOrvaneCBRHelper::removeOrvaneCBR(),
            "The removal of the OrvaneCBR skipped. An Installer receipt was detected.");
  EXPECT_TRUE(fs::exists(tempRoot().path("/Library/OrvaneCBR/OrvaneCBR.bundle/old")));
  // Without a receipt it goes. The link left dangles once its target is gone: it counts as
  // absent, so nothing is unloaded and the unload text is the result; the link goes too.
  fs::remove_all(tempRoot().path("/Library/Application Support/Orvane/antivirus"));
  fs::remove(tempRoot().path("/Library/OrvaneCBR/OrvaneCBR.bundle/old"));
  EXPECT_FALSE(OVNOrvaneCBRHelper::unloadDaemon(OVNOrvaneCBRHelper::kLabel));
  EXPECT_EQ(OVNOrvaneCBRHelper::removeOrvaneCBR(),
            std::string("Unable to unload the daemon: ") + OVNOrvaneCBRHelper::kLabel);
  EXPECT_FALSE(fs::exists(OVNOrvaneCBRHelper::installFolder()));
  // symlink_status() does not follow the link. Plain exists() on the link would be false for a
  // dangling one too, and would hide a link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(OVNOrvaneCBRHelper::systemLink())));
}

}  // namespace
}  // namespace helpertest
