/*
 * Exercises the YOT HTTP helper in two ways: its static pieces are called directly with tables of
 * inputs, and one helper instance is taken through headers, challenges, status codes and request
 * building. Requests are only built, not sent. The instance test is stateful, as each expectation
 * rests on the setters and challenges before it, so its steps cannot be reordered.
 */
#include <gtest/gtest.h>

#include <string>

#include "YotClient/OVNYotHttpHelper.h"
#include "foundation/NSData+Orvane.h"

namespace {

using platform::foundation::Data;
using platform::foundation::Value;

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
// Returns the base64 characters themselves as Data, because credentialsFromData takes the still
// encoded reply body and decodes it.
Data base64(const std::string& s) {
  const std::string b = NSData::base64EncodedStringWithoutLineBreaks(bytes(s));
  return bytes(b);
}

// Switches off waiting, monitoring, the configuration daemon and the system proxy settings, so
// results do not depend on the machine running the test.
std::shared_ptr<OVNYotHttpHelper> makeHelper() {
  OVNURLSessionHandler::Options options;
  options.creationWait = 0;
  options.monitorQueue = false;
  options.followConfigurationDaemon = false;
  options.followSystemProxySettings = false;
  return OVNYotHttpHelper::create(OVNURLSessionHandler::create(options),
                                  OVNURLBrokerConfiguration::noProxyConfiguration());
}

TEST(OVNYotHttpStatus, Classes) {
  struct Case {
    std::int32_t status;
    bool success;
    int type;
  };
  // Success is a list of codes, not the whole 2xx range: 202, 203, 205 and 299 are errors of type
  // 1. 404 has its own type, and a status of 0 counts as type 1.
  const Case cases[] = {{200, true, 0},  {201, true, 0},  {204, true, 0},  {202, false, 1},
                        {203, false, 1}, {205, false, 1}, {299, false, 1}, {404, false, 3},
                        {0, false, 1},   {500, false, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(OVNYotHttpStatus::isSuccess(c.status), c.success) << c.status;
    EXPECT_EQ(OVNYotHttpStatus::errorType(c.status), c.type) << c.status;
  }
}

TEST(OVNYotUtils, RetryIntervalsAtBothRandomExtremes) {
  struct Case {
    std::uint64_t n, low, high;
  };
  // The lower bound doubles from 20 at n = 1, so n = 7 gives 20 * 64 = 1280. For n = 8 it would be
  // 2560 but is capped at 1800. The upper bound is twice the lower, and n = 0 behaves like n = 1.
  const Case cases[] = {{0, 20, 40},     {1, 20, 40},     {2, 40, 80},
                        {7, 1280, 2560}, {8, 1800, 3600}, {100, 1800, 3600}};
  // Largest 29-bit value, used as the random source's upper extreme. With it n = 0 must give 39,
  // so the upper bound of 40 is exclusive.
  constexpr std::uint32_t top = (1u << 29) - 1;
  for (const Case& c : cases) {
    EXPECT_EQ(OVNYotUtils::retryIntervalSeconds(c.n, [] { return 0u; }), c.low) << c.n;
    EXPECT_EQ(OVNYotUtils::retryIntervalSeconds(c.n, [] { return top; }), c.high - 1) << c.n;
    const auto any = OVNYotUtils::retryIntervalSeconds(c.n);
    EXPECT_TRUE(any >= c.low && any < c.high) << c.n << " " << any;
  }
}

TEST(OVNYotAuthentication, CredentialsAndTheirReply) {
  // Empty parts keep their colons, so the position of the third part does not shift.
  EXPECT_EQ(OVNYotAuthentication::authStringForId("", "", "T"),
            "Basic " + NSData::base64EncodedStringWithoutLineBreaks(bytes("::T")));
  auto ok = OVNYotAuthentication::credentialsFromData(base64("abc:def"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "abc");
  EXPECT_EQ(ok->second, "def");
  // Exactly one colon is accepted: text with none or with two is refused rather than split at the
  // first.
  for (const std::string& bad : {std::string("abc"), std::string("a:b:c")}) {
    EXPECT_FALSE(OVNYotAuthentication::credentialsFromData(base64(bad))) << bad;
  }
  EXPECT_FALSE(OVNYotAuthentication::credentialsFromData(Data{}));
  // Slashes and the space are percent-encoded so the text stays a single path segment, while the
  // semicolon and dots pass through.
  EXPECT_EQ(OVNYotPathSegment("ALC;X/../y z"), "ALC;X%2F..%2Fy%20z");
}

TEST(OVNYotHttpHelper, HeadersChallengesAndStatus) {
  auto helper = makeHelper();
  auto names = [](const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  };
  EXPECT_EQ(names(helper->yotHttpHeader()),
            (std::vector<std::string>{"Content-Type", "Authorization", "User-Agent"}));
  EXPECT_EQ(helper->yotHttpHeader().back().second, "Orvane YOT Client/Unknown macOS sessions");
  helper->setCustomerId("");
  EXPECT_EQ(helper->yotHttpHeader().size(), 3u) << "an empty customer id is not sent";
  helper->setCustomerId("c-1");
  helper->setRegToken("secret");
  helper->setVersion("5.2");
  auto headers = helper->yotHttpHeader();
  EXPECT_EQ(names(headers), (std::vector<std::string>{"Content-Type", "Customer-Id",
                                                      "Authorization", "User-Agent"}));
  // A set registration token shows up in the User-Agent only as the word regToken, not as its
  // value.
  EXPECT_EQ(headers.back().second, "Orvane YOT Client/5.2 macOS sessions regToken");
  EXPECT_EQ(helper->description().find("secret"), std::string::npos);

  // Without the authenticator and credentials every challenge is refused.
  platform::net::URLAuthenticationChallenge challenge;
  challenge.protectionSpace.authenticationMethod =
      platform::net::NSURLAuthenticationMethodHTTPBasic;
  challenge.protectionSpace.realm = "register";
  EXPECT_TRUE(helper->handleAuthenticationChallenge(challenge, {}).isNil());
  helper->setServerAuthenticator(std::make_shared<OVNYotServerAuthenticator>());
  helper->setEndpointId("e1");
  helper->setPassword("p1");
  // For the "register" realm the helper gives no credential and remembers that a re-registration
  // is pending, which the next status check reads.
  auto answer = helper->handleAuthenticationChallenge(challenge, {});
  EXPECT_EQ(answer.kind, OVNAuthenticationAnswer::Kind::WithoutCredential);
  Value::Dictionary reply{{"statusCode", Value(200)}};
  EXPECT_EQ(helper->extractStatusCode(reply), 401u) << "a pending re-registration reads as 401";
  // The pending state outlasts the status check; the same reply reads as 200 only after this
  // reset.
  helper->resetReregistration();
  EXPECT_EQ(helper->extractStatusCode(reply), 200u);
  EXPECT_EQ(helper->extractStatusCode(Value::Dictionary{}), 0u);
  // Only the realm changes, which shows that it decides between re-registration and answering with
  // the endpoint id and password.
  challenge.protectionSpace.realm = "other";
  answer = helper->handleAuthenticationChallenge(challenge, {});
  ASSERT_EQ(answer.kind, OVNAuthenticationAnswer::Kind::UseCredential);
  EXPECT_EQ(answer.credential->user, "e1");

  EXPECT_FALSE(helper->makeRequest("http://example.test", "/register", "POST", "", ""))
      << "no credential is built for a server that is not https";
  auto request = helper->makeRequest("https://example.test/base", "/register", "POST", "", "");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://example.test/base/register");
  EXPECT_EQ(request->timeoutInterval, 60);
}

}  // namespace
