// The version 2 conventions on their own: header sets, compression, the reply classification
// and its Retry-After and purge reading.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "YotClient/MigrationBroker.h"
#include "YotClient/YotV2.h"

namespace {

using platform::foundation::Data;

// Checks the version 2 helpers in memory, without a service: headers and uploads are built from a
// bare helper, and replies are records put together by hand. The classifier reports failure by
// throwing, so classify turns the outcome into an optional that the case tables can compare. Most
// expectations are exact, down to whole header maps and compressed bytes, so an added header or a
// changed compression setting shows up here.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Writes each byte as two upper-case digits with a space between bytes; empty data gives an empty
// string.
std::string hex(const Data& d) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : d) {
    if (!out.empty()) out += ' ';
    // The high four bits come first: 9C gives 9 and then 12, which is the digit C.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Waiting, queue monitoring, the configuration daemon and the system proxy settings are all
// switched off, so the results do not depend on the machine that runs the tests.
std::shared_ptr<OVNYotHttpHelper> makeHelper() {
  OVNURLSessionHandler::Options options;
  options.creationWait = 0;
  options.monitorQueue = false;
  options.followConfigurationDaemon = false;
  options.followSystemProxySettings = false;
  return OVNYotHttpHelper::create(OVNURLSessionHandler::create(options),
                                  OVNURLBrokerConfiguration::noProxyConfiguration());
}

// A broker record of one attempt with this status, headers and no error.
std::shared_ptr<OVNURLResponse> record(
    int status, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  platform::net::HTTPURLResponse http;
  http.url = "https://service.test/v2";
  http.statusCode = status;
  // Header names are stored as the case spells them, which lets a test use the lower-case form a
  // server might send.
  for (const auto& [name, value] : headers) http.allHeaderFields.set(name, value);
  auto response = std::make_shared<OVNURLResponse>();
  response->addResultWithProxy({}, http, std::nullopt, std::nullopt);
  return response;
}

// An empty result means that the check returned normally, that is, success. Only YotV2Error is
// caught; another exception goes on to GoogleTest and fails the test.
std::optional<YotV2Error> classify(std::int64_t status,
                                   const std::shared_ptr<OVNURLResponse>& response,
                                   const std::optional<Data>& body) {
  try {
    YotV2Error::verifyDataFeedResponse(status, response, body);
  } catch (const YotV2Error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(YotV2Headers, BothSetsFromTheHelpersValues) {
  using H = OVNYotHttpHelperV2::Headers;
  auto helper = makeHelper();
  // With nothing set, the Authorization header is still there with an empty token and the version
  // reads "Unknown", while the customer, device and tenant headers are left out. Whole maps are
  // compared, so an extra header fails too.
  EXPECT_EQ(OVNYotHttpHelperV2::yotHttpHeadersV2(*helper),
            (H{{"Content-Type", "application/json"},
               {"Authorization", "Bearer "},
               {"User-Agent", "Orvane YOT Client/Unknown macOS sessions"},
               {"accept-encoding", "gzip"}}));
  helper->setVersion("1.2.3");
  helper->setRegToken("REG-9");
  helper->setJwtToken("jwt-1");
  // An empty customer id is not the same as none: the header is sent with an empty value.
  helper->setCustomerId("");
  helper->setDeviceId("d1");
  helper->setTenantId("t1");
  const H full = OVNYotHttpHelperV2::yotHttpHeadersV2(*helper);
  EXPECT_EQ(full, (H{{"Content-Type", "application/json"},
                     {"Authorization", "Bearer jwt-1"},
                     {"User-Agent", "Orvane YOT Client/1.2.3 macOS sessions REG-9"},
                     {"accept-encoding", "gzip"},
                     {"Customer-Id", ""},
                     {"x-device-id", "d1"},
                     {"x-tenant-id", "t1"}}));
  // A real customer id and a JWT are both on the helper now, so the migration set has to leave out
  // the first and replace the second with MIG.
  helper->setCustomerId("c-1");
  EXPECT_EQ(OVNYotHttpHelperV2::yotMigrationAPIHeaders(*helper, "MIG", 1234),
            (H{{"Content-Type", "application/json"},
               {"Authorization", "Bearer MIG"},
               {"User-Agent", "Orvane YOT Client/1.2.3 macOS sessions REG-9"},
               {"accept-encoding", "gzip"},
               {"accept", "application/json"},
               {"content-length", "1234"},
               {"x-device-id", "d1"},
               {"x-tenant-id", "t1"}}))
      << "no customer id, the migration token as the bearer";
  // Clearing the registration token also removes the space before it, so the User-Agent ends at
  // "sessions".
  helper->setRegToken(std::nullopt);
  helper->setDeviceId(std::nullopt);
  const H plain = OVNYotHttpHelperV2::yotHttpHeadersV2(*helper);
  EXPECT_EQ(plain.at("User-Agent"), "Orvane YOT Client/1.2.3 macOS sessions");
  EXPECT_EQ(plain.count("x-device-id"), 0u);
}

TEST(YotV2Compression, ZlibStreamsAndTheUploadForm) {
  // Empty input still gives a complete stream of eight bytes, not an empty body.
  EXPECT_EQ(hex(*NSData::compressed({})), "78 9C 03 00 00 00 00 01");
  EXPECT_EQ(hex(*NSData::compressed(bytes("abc"))), "78 9C 4B 4C 4A 06 00 02 4D 01 27");
  // The fixed seed gives the same noise on every run, so the size comparison cannot vary.
  std::mt19937 random(7);
  Data noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  auto packed = NSData::compressed(noise);
  // Output larger than the input is still returned; growth does not count as a failure.
  ASSERT_TRUE(packed);
  EXPECT_GT(packed->size(), noise.size()) << "random bytes do not compress";

  auto helper = makeHelper();
  helper->setJwtToken("jwt-1");
  // Receives the compressed size, not the size of the input: 11 for the three bytes of "abc".
  std::size_t length = 0;
  auto request =
      OVNYotHttpHelperV2::compressedUpload(*helper, "https://s.test/x", bytes("abc"), &length);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->httpMethod, "POST");
  EXPECT_EQ(request->cachePolicy,
            platform::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_EQ(request->timeoutInterval, 60);
  EXPECT_EQ(length, 11u);
  // Content-Length and the out parameter agree on the 11 bytes that travel, while
  // X-Uncompressed-Content-Length keeps the original 3.
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Encoding"), "deflate");
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Length"), "11");
  EXPECT_EQ(request->valueForHTTPHeaderField("X-Uncompressed-Content-Length"), "3");
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Bearer jwt-1");
  EXPECT_EQ(hex(*request->httpBody), "78 9C 4B 4C 4A 06 00 02 4D 01 27");
}

TEST(YotV2Error, StatusClassification) {
  using K = YotV2Error::Kind;
  struct Case {
    std::int64_t status;
    std::optional<K> kind;  // nothing: success
  };
  // Every listed 2xx status is a success. Seven codes have a kind of their own, and the rest,
  // redirects and 0 included, come out as unknown.
  const Case cases[] = {{200, {}},
                        {204, {}},
                        {299, {}},
                        {300, K::unknown},
                        {302, K::unknown},
                        {404, K::unknown},
                        {502, K::unknown},
                        {0, K::unknown},
                        {400, K::badRequest},
                        {401, K::incorrectAuthHeader},
                        {403, K::missingJWTFeatureCode},
                        {413, K::contentTooLarge},
                        {500, K::internalServerError},
                        {503, K::serviceUnavailable},
                        {429, K::tooManyRequests}};
  for (const Case& c : cases) {
    // The status is passed twice, as a number and inside the record, and the two have to agree as
    // they would in a real reply.
    auto e = classify(c.status, record(static_cast<int>(c.status)), std::nullopt);
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.status;
    if (e) {
      EXPECT_EQ(e->kind(), *c.kind) << c.status;
      // Unknown stands for many statuses and, as checked after the loop, answers -1, so only the
      // kinds with one code are compared here.
      if (c.status != 0 && *c.kind != K::unknown) {
        EXPECT_EQ(e->statusCode(), c.status);
      }
    }
  }
  EXPECT_EQ(YotV2Error(K::unknown).statusCode(), -1);
  EXPECT_EQ(YotV2Error(K::incorrectAuthHeader).errorDescription(), "Incorect auth header");
  // The two loops fix the edges: 199 and 300 lie just outside the success range.
  for (std::int64_t s : {201, 250}) EXPECT_TRUE(OVNYotHttpStatusV2::isSuccess(s)) << s;
  for (std::int64_t s : {199, 300}) EXPECT_FALSE(OVNYotHttpStatusV2::isSuccess(s)) << s;
}

TEST(YotV2Error, TooManyRequestsReadsRetryAfterAndPurge) {
  struct Case {
    std::optional<std::string> retryAfter;  // the header, when sent
    std::optional<std::string> body;
    double seconds;
    bool purge;
  };
  // The whole header has to be a finite, non-negative number. A date, a space before or after the
  // digits, "inf", "nan" and "-5" all fall back to 60 seconds, while "1.5" keeps its fraction.
  // Purge needs the JSON value true under its key: the string "yes" and a bare array leave it
  // false.
  const Case cases[] = {
      {"120", R"({"purge": true})", 120, true},
      {"1.5", std::nullopt, 1.5, false},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt, 60, false},
      {" 120", std::nullopt, 60, false},
      {"120 ", std::nullopt, 60, false},
      {"inf", std::nullopt, 60, false},
      {"nan", std::nullopt, 60, false},
      {"-5", std::nullopt, 60, false},
      {"0x10", std::nullopt, 16, false},  // strtod reads hexadecimal
      {std::nullopt, R"({"purge": "yes"})", 60, false},
      {std::nullopt, "[true]", 60, false},
      {std::nullopt, "", 60, false},
      {std::nullopt, "not json", 60, false},
      {"300", R"({"purge": false, "other": 1})", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter.value_or("(none)") + " / " + c.body.value_or("(no body)"));
    std::vector<std::pair<std::string, std::string>> headers;
    // The server's spelling of the name does not matter.
    if (c.retryAfter) headers.emplace_back("retry-after", *c.retryAfter);
    // A missing body and an empty one are passed on as different inputs, no data and data of
    // length zero, and neither asks for a purge.
    auto e = classify(429, record(429, headers),
                      c.body ? std::optional<Data>(bytes(*c.body)) : std::nullopt);
    ASSERT_TRUE(e);
    // One comparison covers the kind, the seconds and the purge flag.
    EXPECT_EQ(*e, YotV2Error::tooManyRequests(c.seconds, c.purge));
  }
  EXPECT_EQ(classify(429, nullptr, std::nullopt), YotV2Error::tooManyRequests(60, false))
      << "no HTTP response: the default";
}

TEST(YotV2Error, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(YotV2Error::tooManyRequests(1, true), YotV2Error::tooManyRequests(1, true));
  EXPECT_FALSE(YotV2Error::tooManyRequests(1, true) == YotV2Error::tooManyRequests(1, false));
  EXPECT_FALSE(YotV2Error::tooManyRequests(1, true) == YotV2Error::tooManyRequests(2, true));
  // NaN is not equal to itself, so an error that carries it does not even match its own twin.
  // Falling back to 60 for a "nan" header keeps such errors out of the table above.
  EXPECT_FALSE(YotV2Error::tooManyRequests(nan, false) == YotV2Error::tooManyRequests(nan, false));
  EXPECT_EQ(YotV2Error(YotV2Error::Kind::badRequest), YotV2Error(YotV2Error::Kind::badRequest));
  EXPECT_FALSE(YotV2Error(YotV2Error::Kind::badRequest) == YotV2Error(YotV2Error::Kind::unknown));
}

TEST(MigrationResponse, DecodesFourStringsOnly) {
  // The additional key is a number and is ignored; only the four named strings are needed.
  auto ok = MigrationResponse::decode(
      bytes(R"({"endpoint_id":"e","device_id":"d","tenant_id":"t","password":"p","extra":1})"));
  ASSERT_TRUE(ok);
  // The four values differ, so joining them in a fixed order also reveals two swapped fields.
  EXPECT_EQ(ok->endpointId() + ok->deviceId() + ok->tenantId() + ok->password(), "edtp");
  // In turn: no password, a password that is a number, an array in place of an object, and no text
  // at all.
  const std::string bad[] = {
      R"({"endpoint_id":"e","device_id":"d","tenant_id":"t"})",
      R"({"endpoint_id":"e","device_id":"d","tenant_id":"t","password":5})",
      R"(["e","d","t","p"])",
      "",
  };
  for (const auto& b : bad) EXPECT_FALSE(MigrationResponse::decode(bytes(b))) << b;
  // Encoding writes the four fields in this order without spaces, and the additional key from the
  // input does not come back.
  const Data encoded = ok->encode();
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()),
            R"({"endpoint_id":"e","device_id":"d","tenant_id":"t","password":"p"})");
}

}  // namespace
