// The data feed's upload counter in the configuration daemon: the broker daemon and the
// configuration daemon's stand-in run as real processes, the management service in-process.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "YotClient/DataFeed.h"
#include "YotClient/OVNYotJWTokenBroker.h"
#include "YotClient/OVNYotRegistration.h"
#include "YotClient/YotV2.h"
#include "YotClient/tests/FakeClock.h"
#include "YotClient/tests/ServiceProcess.h"
#include "ipc/OVNConfigXPCProtocol.h"
#include "ipc/Timing.h"
#include "ipc/ZelGlobalSettingsClient.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/trust/Certificate.h"
#include "standins/ManagementService/ManagementService.h"

namespace {

using platform::codesign::testing::TestTLS;
using platform::foundation::Data;
using platform::foundation::Value;

// Collects the callbacks of registration, token request and data feed as one list of lines in
// arrival order, which the test reads by index: 0 is the registration, 1 the token, 2 and 3 the
// two uploads. An unexpected callback, such as a refresh or a backoff, adds a line too, so it
// shifts the indexes and fails a comparison rather than passing unseen.
struct Owner : OVNYotRegistrationHandlerDelegate, OVNYotJWTokenDelegate, DataFeedHandlerDelegate {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::string id, password;
  std::optional<Value::Dictionary> token;
  void add(const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
    cv.notify_all();
  }
  // Waits for the line at index n, counted from 0. Lines are not removed, so one that came before
  // the call is found at once. On a timeout the test is marked failed and "none" comes back, a
  // text that no callback adds.
  std::string await(std::size_t n) {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return lines.size() > n; }));
    return lines.size() > n ? lines[n] : "none";
  }
  void registrationHandlerDidCompleteWithEndpointId(OVNYotRegistrationHandler&,
                                                    const std::string& i,
                                                    const std::string& pw) override {
    // Written without the lock, but before add() takes it. A thread that has seen "registered"
    // through await() therefore sees both values; reading them earlier would be a race.
    id = i;
    password = pw;
    add("registered");
  }
  void registrationHandlerDidFail(OVNYotRegistrationHandler&, std::uint64_t, bool) override {
    add("registration failed");
  }
  void tokenHandlerDidCompleteTokenRequest(OVNYotJWTokenBroker&,
                                           const std::optional<Value::Dictionary>& t) override {
    // Follows the same order as the credentials: store first, then announce, so the test may read
    // the token once await() has returned "token".
    token = t;
    add("token");
  }
  void tokenHandlerDidFail(OVNYotJWTokenBroker&, bool) override { add("token failed"); }
  void sendDataDidCompleteWithFileId(const std::string& f) override { add("complete " + f); }
  void sendDataDidFailWithFileId(const std::string& f, bool, bool) override { add("fail " + f); }
  void sendDataWillBePostponedWithFileId(const std::string& f,
                                         platform::foundation::Date) override {
    add("postpone " + f);
  }
  void purgeUploads() override { add("purge"); }
  void requestTokenRefresh() override { add("refresh"); }
  void setNeedsBackoffFor(double) override { add("backoff"); }
};

class DataFeedSettingsTest : public BrokeredTest {};

TEST_F(DataFeedSettingsTest, AcceptedUploadsRaiseTheCounterByTheirCompressedLength) {
  auto broker = startBroker();
  // Set up before the daemon is launched, so that a notification posted early in its start-up
  // already has a listener.
  NotificationWaiter started(
      OVNConfigServiceDomainForType(OVNConfigServiceTypeVeriRidiv)->startUpNotificationName);
  auto configD = startPeer({}, longMapWaits(), ORVANE_CONFIGD);
  ASSERT_TRUE(started.waitFor(1)) << "OrvaneConfigD did not start";
  // Changes only the two settings timeouts in a copy of the current timing, and does so before the
  // first settings client of this test is made.
  auto timing = ipc::timing();
  timing.settingsConnectTimeout = timing.settingsReplyTimeout = std::chrono::seconds(10);
  ipc::setTiming(timing);

  standins::management::Options options;
  options.registrationTokens = {"T1"};
  standins::management::ManagementService service(options);
  service.start();
  auto helper = testHttpHelper();
  helper->setRegToken("T1");
  const auto der = platform::trust::certificateDER(TestTLS::shared().root.certificate);
  tempRoot().writeFile("/Resources/certificates/root.der", std::string(der.begin(), der.end()));
  // The list has an empty dictionary, so it names no revoked certificate.
  tempRoot().writeFile("/Resources/revocations.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  auto authenticator = std::make_shared<OVNYotServerAuthenticator>();
  authenticator->loadCertificates(tempRoot().path("/Resources/certificates").string());
  authenticator->loadRevocationList(tempRoot().path("/Resources/revocations.plist").string());
  helper->setServerAuthenticator(authenticator);

  auto owner = std::make_shared<Owner>();
  // The retry delay of an hour keeps a failed registration from being tried again while the test
  // runs.
  auto registration = OVNYotRegistrationHandler::initWithDelegate(
      owner, helper, [](std::uint64_t) { return std::chrono::hours(1); });
  OVNYotComputerStatus s;
  s.domainName = "W";
  s.computerName = "m";
  s.computerDescription = "M";
  s.operatingSystem = "OSX";
  s.ipv4 = "10.0.0.2";
  s.fqdn = "m.local";
  s.processorArchitecture = "x86_64";
  s.osMajorVersion = "13";
  s.osMinorVersion = "1";
  s.bugFixVersion = "0";
  s.osName = "macOS";
  s.macAddresses = {"00:11:22:33:44:55"};
  // A true result only says that the request was started; whether it succeeded comes through the
  // owner.
  ASSERT_TRUE(registration->registerWithServer(service.baseURL(), "", "", s));
  ASSERT_EQ(owner->await(0), "registered");
  auto tokens = OVNYotJWTokenBroker::initWithDelegate(owner, helper);
  tokens->request(service.baseURL(), owner->id, owner->password);
  ASSERT_EQ(owner->await(1), "token");
  // The test itself carries the token and the device id from the reply into the helper. The data
  // feed handler below is given the same helper, so this must come before sendData.
  helper->setJwtToken(*owner->token->find("access_token")->asString());
  helper->setDeviceId(*owner->token->find("device_id")->asString());

  auto settings = ZelGlobalSettingsClient::veriRidivSettingsClientWithDelegate(nullptr);
  // The counter is checked as a rise over this value, so it need not start at zero. It must be
  // read before the uploads.
  const std::int64_t before = settings->integerForKey(kScheduledQueryDataUploadedKey);
  // The handler's broker is the default one, on the live-query settings of the daemon.
  auto clock = std::make_shared<FakeClock>();
  auto handler = DataFeedHandler::initWithDelegate(owner, clock, helper);
  handler->setPreferredServerWithUrl(service.baseURL());
  // The first payload is 5000 equal bytes and shrinks greatly, the second has 13 bytes. A counter
  // raised by the raw lengths would go up by 5013 and miss the expected sum.
  const std::string a(5000, 'a'), b = "{\"b\":[1,2,3]}";
  handler->sendData({Data(a.begin(), a.end()), Data(b.begin(), b.end())}, {"a", "b"});
  std::vector<std::string> outcomes{owner->await(2), owner->await(3)};
  // The two uploads may finish in either order, so the outcomes are sorted before they are
  // compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"complete a", "complete b"}));
  // Only the total is fixed here: one write for both files or one write for each gives the same
  // result.
  const auto expected =
      before + static_cast<std::int64_t>(NSData::compressed(Data(a.begin(), a.end()))->size() +
                                         NSData::compressed(Data(b.begin(), b.end()))->size());
  // The write is queued to the daemon and not waited for: read until it has landed.
  auto reader = ZelGlobalSettingsClient::veriRidivSettingsClientWithDelegate(nullptr);
  // The bound ends the loop if the value never arrives. The check after the loop then reads once
  // more and reports the actual number.
  const auto bound = std::chrono::steady_clock::now() + kSafetyNet;
  while (reader->integerForKey(kScheduledQueryDataUploadedKey) != expected &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reader->integerForKey(kScheduledQueryDataUploadedKey), expected);
}

}  // namespace
