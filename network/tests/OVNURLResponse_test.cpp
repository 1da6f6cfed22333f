/*
 * Checks how a record of attempts turns into the dictionaries and the text that callers read.
 * Small helpers build a route description and an HTTP response; the tests feed them to
 * `addResultWithProxy` in the order the attempts were made, then read the last attempt, the whole
 * list or the compact text. The product edition is global state that decides whether response
 * headers are shown, so tests that depend on it set it first and the fixture clears it afterwards.
 */
#include "network/OVNURLResponse.h"

#include <gtest/gtest.h>

#include "foundation/OVNProductInfo.h"

namespace {

using platform::foundation::Error;
using platform::foundation::Value;
using Dictionary = Value::Dictionary;

// Carries an empty `customProxyDetails`, the input that the record has to turn into null; `Relay`
// below carries a filled one, which has to pass through.
Dictionary Direct() {
  return {{"proxyUsageDescription", "No proxy used"},
          {"brokerConfigType", 3},
          {"customProxyDetails", Dictionary{}}};
}

Dictionary Relay() {
  return {{"proxyUsageDescription", "relay.example:8080 (user)"},
          {"brokerConfigType", 4},
          {"customProxyDetails", Dictionary{{"proxyAddress", "relay.example:8080"},
                                            {"proxyHost", "relay.example"},
                                            {"proxyUsername", "user"}}}};
}

platform::net::HTTPURLResponse Http(std::int64_t status,
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::net::HTTPURLResponse response;
  response.url = "https://server.example/path";
  response.statusCode = status;
  for (const auto& [name, value] : headers) response.allHeaderFields.set(name, value);
  return response;
}

class OVNURLResponseTest : public ::testing::Test {
 protected:
  // Clears the edition a test has forced. It is static, so it would otherwise carry over into the
  // next test of the same process.
  void TearDown() override { OVNProductInfo::resetIsOrvaneKinfoldTo(std::nullopt); }
};

TEST_F(OVNURLResponseTest, SuccessIsA2xxStatusWithoutError) {
  OVNProductInfo::resetIsOrvaneKinfoldTo(false);
  // The statuses sit on both edges of the range: 199 and 300 give 0, 200 and 299 give 1. The pair
  // of 200 with an error gives 0, so a status in range is not enough by itself.
  struct Case {
    std::int64_t status;
    bool withError;
    std::uint64_t success;
  } cases[] = {{204, false, 1}, {200, false, 1}, {299, false, 1}, {300, false, 0},
               {199, false, 0}, {200, true, 0},  {404, false, 0}};
  for (const Case& c : cases) {
    OVNURLResponse record;
    std::optional<Error> error;
    if (c.withError) error = Error("NSURLErrorDomain", -1001);
    record.addResultWithProxy(Direct(), Http(c.status), std::nullopt, error);
    auto final = record.finalResponse();
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["httpStatusSuccess"].unsignedIntegerValue(), c.success) << c.status;
    // Despite its plural name this key holds one response object, that of the attempt itself.
    auto kept = (*final)["responses"].asObject<OVNHTTPURLResponse>();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->statusCode(), c.status);
    EXPECT_EQ((*final)["statusCode"].integerValue(), c.status);
    EXPECT_EQ((*final)["error"].isNull(), !c.withError);
    EXPECT_TRUE((*final)["customProxyDetails"].isNull());  // an empty dictionary is none
    EXPECT_TRUE((*final)["downloadedFileLocation"].isNull());
    EXPECT_FALSE(final->contains("httpHeaders"));
  }
}

TEST_F(OVNURLResponseTest, ATransportFailureHasStatusZeroAndNullsNotMissingKeys) {
  OVNURLResponse record;
  record.addResultWithProxy(Relay(), std::nullopt, std::nullopt, Error("NSURLErrorDomain", -1004));
  auto final = *record.finalResponse();
  // Asks for the keys themselves, so that a reader can look up each one after a failure and find
  // null in it rather than nothing. `httpHeaders` is not in the list, because it depends on the
  // edition.
  for (const char* key :
       {"proxyUsageDescription", "brokerConfigType", "customProxyDetails", "statusCode",
        "statusDescription", "error", "httpStatusSuccess", "responses", "downloadedFileLocation"}) {
    EXPECT_TRUE(final.contains(key)) << key;
  }
  EXPECT_EQ(final["statusCode"].integerValue(), 0);
  EXPECT_TRUE(final["responses"].isNull());
  EXPECT_EQ(final["httpStatusSuccess"].unsignedIntegerValue(), 0u);
  ASSERT_NE(final["error"].asObject<Error>(), nullptr);
  EXPECT_EQ(final["error"].asObject<Error>()->code(), -1004);
  EXPECT_EQ(final["statusDescription"].stringValue(), "server error");
  EXPECT_EQ(final["customProxyDetails"]["proxyHost"].stringValue(), "relay.example");
  EXPECT_EQ(record.headers().size(), 1u);
  EXPECT_TRUE(record.headers()[0].isNull());
}

TEST_F(OVNURLResponseTest, AttemptsKeepTheirOrderAndTheConsumerEditionSeesHeaders) {
  OVNProductInfo::resetIsOrvaneKinfoldTo(true);
  OVNURLResponse record;
  record.addResultWithProxy(Relay(), std::nullopt, std::nullopt, Error("NSURLErrorDomain", -1004));
  record.addResultWithProxy(Relay(), Http(500, {{"server", "one"}}), std::nullopt, std::nullopt);
  record.addResultWithProxy(Direct(), Http(200, {{"server", "two"}}), std::nullopt,
                            std::string("/tmp/download"), std::nullopt);
  auto sessions = record.resultOfSessions();
  ASSERT_EQ(sessions.size(), 3u);
  auto final = *record.finalResponse();
  // Set as `server` above and found as `Server`, so the lookup does not depend on the spelling
  // that was sent.
  EXPECT_EQ(final["httpHeaders"]["Server"].stringValue(), "two");
  EXPECT_EQ(final["statusDescription"].stringValue(), "no error");
  EXPECT_EQ(final["downloadedFileLocation"].stringValue(), "/tmp/download");
  EXPECT_EQ((*sessions[1].asDictionary())["statusDescription"].stringValue(),
            "internal server error");
  EXPECT_TRUE((*sessions[0].asDictionary())["httpHeaders"].isNull());
  const std::string compact = record.compactDescription();
  // A backward search from position 0 can only match at 0, so this tests a prefix. It stops at
  // `error : ` and leaves the wording of the error open.
  EXPECT_EQ(compact.rfind("[{brokerConfigType : 4, proxyUsageDescription : relay.example:8080 "
                          "(user), statusDescription : server error, statusCode : 0, error : ",
                          0),
            0u)
      << compact;
  // The closing `}]` ties this fragment to the last attempt in the list, and `<null>` is how an
  // absent error is printed.
  EXPECT_NE(compact.find("{brokerConfigType : 3, proxyUsageDescription : No proxy used, "
                         "statusDescription : no error, statusCode : 200, error : <null>}]"),
            std::string::npos)
      << compact;
}

TEST_F(OVNURLResponseTest, AnEmptyRecordHasNoFinalResponse) {
  OVNURLResponse record;
  EXPECT_TRUE(record.resultOfSessions().empty());
  EXPECT_EQ(record.finalResponse(), std::nullopt);
  EXPECT_EQ(record.compactDescription(), "[]");
}

}  // namespace
