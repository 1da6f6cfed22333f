// The update-service request: its body, its checks, and real requests to the update-service
// stand-in over HTTPS (the test root as the system's only anchor) and over HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "distribution/Rux.h"
#include "distribution/TARN3Errors.h"
#include "network/utilities/testing/NativeClientTestEnvironment.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/log/CaptureSink.h"
#include "standins/UpdateService/UpdateService.h"

namespace {

using platform::foundation::Error;
using platform::foundation::Value;

// The test TLS root as the system's only anchor and one session handler for the process.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new utilities::testing::NativeClientEnvironment);

// The id is the key and its attributes the value; in the body the key comes out as the entry's
// "id" beside its "tag".
Value::Dictionary quarnel() {
  return Value::Dictionary{{"Quarnel", Value(Value::Dictionary{{"tag", Value("RECOMMENDED")}})}};
}

TEST(RuxRequestParameters, TheBodyAsTheServiceReadsIt) {
  auto p = RuxRequestParameters::initWithProduct("tovel", "MACOS-LATEST", quarnel(), std::nullopt,
                                                 false);
  EXPECT_EQ(
      p->getRequestBodyForParameters(),
      R"({"platform_token":"MACOS-LATEST","product":"tovel","schema_version":1,"server":false,)"
      R"("subscriptions":[{"id":"Quarnel","tag":"RECOMMENDED"}]})");
  // The slash goes out escaped as \/, which JSON reads as a plain slash. The token's key sorts
  // before "platform_token", so the first 31 characters are the opening brace, this key, its value
  // and the comma.
  p->setFixedVersionToken("fv/1");
  EXPECT_EQ(p->getRequestBodyForParameters().substr(0, 31), R"({"fixed_version_token":"fv\/1",)");
  // An empty token drops the key from the body just as an absent one does, while an empty
  // subscription list still writes its array.
  p->setFixedVersionToken("");
  p->setSubscriptions({});
  p->setIsServer(true);
  EXPECT_EQ(
      p->getRequestBodyForParameters(),
      R"({"platform_token":"MACOS-LATEST","product":"tovel","schema_version":1,"server":true,)"
      R"("subscriptions":[]})");
  // The token has to be "" here to match p, not std::nullopt: an absent token makes even two
  // objects built from the same values unequal, as the last check shows.
  auto q = RuxRequestParameters::initWithProduct("tovel", "MACOS-LATEST", {}, "", true);
  EXPECT_TRUE(p->isEqual(*q));
  q->setIsServer(false);
  EXPECT_FALSE(p->isEqual(*q));
  auto noToken =
      RuxRequestParameters::initWithProduct("tovel", "MACOS-LATEST", {}, std::nullopt, true);
  EXPECT_FALSE(
      noToken->isEqual(*noToken->initWithProduct("tovel", "MACOS-LATEST", {}, std::nullopt, true)))
      << "an absent value never compares equal";
}

TEST(RuxUtils, ParsingAndNames) {
  // The repeated suite falls together in the set and the unknown key "x" is ignored. The
  // release-groups array may be empty, but it has to be there.
  auto c = RuxUtils::parseRUXResponse(R"({"suites":["A","A"],"release-groups":[],"x":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->suites(), (std::set<std::string>{"A"}));
  EXPECT_TRUE(c->releaseGroups().empty());
  // Captures from here on, so the two failing parses give exactly two lines. Text that is not JSON
  // at all is reported with the line about the 'suites' element.
  platform::log::CaptureSink capture;
  EXPECT_FALSE(RuxUtils::parseRUXResponse(R"({"suites":["A"]})"));
  EXPECT_FALSE(RuxUtils::parseRUXResponse("<html/>"));
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_NE(capture.messages()[0].find("'release-groups' element"), std::string::npos);
  EXPECT_NE(capture.messages()[1].find("'suites' element"), std::string::npos);
  EXPECT_EQ(RuxUtils::getUserAgent("t1", std::nullopt),
            "OrvaneUpdate/TARN/3.0 (t=\"t1\" d=\"?\" os=\"macOS\")");
  EXPECT_EQ(RuxUtils::getFullRuxUrl("https://u.example", "t", "d"), "https://u.example/v3/t/d");
}

// Pairs a local service with a handler set up to talk to it. Both pointers are empty until a test
// calls start(), and a second start() replaces both, so the looping tests stop the old service at
// the end of each round.
class RuxServiceTest : public ::testing::Test {
 protected:
  void start(bool tls, std::vector<standins::update::Fault> faults = {}) {
    standins::update::Options options;
    options.tls = tls;
    options.token = "jwt-1";
    options.tenant = "t1";
    options.device = "d1";
    options.table = nlohmann::json::parse(
        R"({"tovel": {"RECOMMENDED": {"suites": ["tovel-1.0"], "release-groups": ["stable"]}}})");
    options.faults = std::move(faults);
    service = std::make_unique<standins::update::UpdateService>(options);
    service->start();
    // The scheme is the SSL flag's, whatever the base URL says.
    std::string base = service->baseURL();
    base.replace(0, base.find("://"), tls ? "http" : "https");
    auto requester = RuxRequester::initWithRuxUrl(base, tls);
    handler = RuxHandler::initWithRequestParameters(
        *RuxRequestParameters::initWithProduct("tovel", "MACOS-LATEST", quarnel(), std::nullopt,
                                               false),
        requester);
    handler->setTenantId("t1", "d1");
    handler->setJwt("jwt-1");
  }
  std::unique_ptr<standins::update::UpdateService> service;
  std::shared_ptr<RuxHandler> handler;
};

TEST_F(RuxServiceTest, SuitesFromTheServiceOverHttpsAndHttp) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    start(tls);
    Error error("", 0);
    auto contents = handler->performRuxRequest(&error);
    ASSERT_TRUE(contents) << error.description();
    EXPECT_EQ(contents->suites(), (std::set<std::string>{"tovel-1.0"}));
    EXPECT_EQ(contents->releaseGroups(), (std::set<std::string>{"stable"}));
    EXPECT_TRUE(handler->getProxyDescription());
    // Each round has a new service, so its record holds this round's request alone.
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["User-Agent"],
              "OrvaneUpdate/TARN/3.0 (t=\"t1\" d=\"d1\" os=\"macOS\")");
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer jwt-1");
    EXPECT_EQ(requests[0]["body"], handler->requestBody());
    service->stop();
  }
}

TEST_F(RuxServiceTest, EachFailureWithItsCode) {
  // Each fault is set for one answer and they are used in list order, so the calls below must keep
  // that order. After the fourth the service answers normally again, which lets the wrong token
  // draw its own 401.
  start(true, {{standins::update::Fault::Kind::Status, 204, 1},
               {standins::update::Fault::Kind::Status, 500, 1},
               {standins::update::Fault::Kind::NotJSON, 0, 1},
               {standins::update::Fault::Kind::NotUTF8, 0, 1}});
  // Starts each call with a new Error at code 0, so no code is left over from the call before and
  // a 0 afterwards means nothing was reported.
  auto code = [&] {
    Error error("", 0);
    auto contents = handler->performRuxRequest(&error);
    EXPECT_FALSE(contents);
    return error.code();
  };
  EXPECT_EQ(code(), kTARN3ErrorRuxRequest);  // 204
  EXPECT_EQ(code(), kTARN3ErrorRuxRequest);  // 500
  EXPECT_EQ(code(), 0) << "a reply that is not JSON gives nothing and no error";
  {
    // A reply that is not UTF-8 is no reply: the empty-reply error, nothing passed on.
    Error error("", 0);
    EXPECT_FALSE(handler->performRuxRequest(&error));
    EXPECT_EQ(error.code(), kTARN3ErrorRuxRequest);
    EXPECT_EQ(error.localizedDescription(),
              "Empty response string returned from "
              "RuxRequester.performRuxRequestWithRequestBody()");
  }
  handler->setJwt("wrong");
  EXPECT_EQ(code(), kTARN3ErrorRuxRequest);  // 401
  // Counted after the 401, which did reach the service; the failures that follow come from the
  // handler's own checks and must not raise it.
  const auto sent = service->requests().size();
  handler->setJwt("");
  EXPECT_EQ(code(), kTARN3ErrorRuxNoJWT);
  handler->setJwt("jwt-1");
  handler->setTenantId(std::nullopt, "d1");
  Error error("", 0);
  EXPECT_FALSE(handler->performRuxRequest(&error));
  EXPECT_EQ(error.code(), kTARN3ErrorRuxNoIdentifiers);
  EXPECT_EQ(error.localizedDescription(),
            "Tenant ((null)) and Device (d1) ID must be set to perform a RUX request");
  // The tenant is still absent, so two checks would fail here and the URL's code wins.
  handler->setRuxUrl("");
  EXPECT_EQ(code(), kTARN3ErrorRuxNoURL) << "the URL is checked first";
  EXPECT_EQ(service->requests().size(), sent) << "nothing sent for the checks";
}

TEST_F(RuxServiceTest, RepliesOverTheTransportsBoundEndTheRequest) {
  // Every answer of the service is the fault: each route the request falls through to meets it.
  for (auto kind :
       {standins::update::Fault::Kind::HugeJSON, standins::update::Fault::Kind::Endless}) {
    // The count of -1 keeps the fault for every answer. The endless reply has to be cut off on the
    // client's side, or the call below would not return.
    start(true, {{kind, 0, -1}});
    Error error("", 0);
    EXPECT_FALSE(handler->performRuxRequest(&error));
    EXPECT_EQ(error.code(), kTARN3ErrorRuxRequest);
    service->stop();
  }
}

TEST(RuxRequestParameters, TextThatIsNotUTF8NeverThrows) {
  // Each text has a byte that cannot stand in UTF-8: 0xFF and 0xFE never occur in it, 0xC3 lacks
  // its second byte, and 0x80 is a continuation byte with no lead.
  Value::Dictionary subscriptions{
      {"Quarnel\xFF", Value(Value::Dictionary{{"tag", Value("RECOMMENDED\xC3")}})}};
  auto p = RuxRequestParameters::initWithProduct("tovel\xFE", "MACOS-LATEST", subscriptions,
                                                 "fixed\x80", false);
  std::string body;
  ASSERT_NO_THROW(body = p->getRequestBodyForParameters());
  const auto json = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << body;
  EXPECT_EQ(json["product"], "tovel\xEF\xBF\xBD") << "the bad byte as U+FFFD";
}

}  // namespace
