#include "Shared/OVNDeploymentInfo.h"

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

platform::foundation::Data bytes(const std::string& text) {
  return platform::foundation::Data(text.begin(), text.end());
}

constexpr const char* kDci = "0123456789abcdef0123456789ABCDEF";
const std::string kToken = "RegTok3n";

std::string object(const std::string& dci, const std::string& token, const std::string& products) {
  return R"({"dciFileName":")" + dci + R"(","registrationToken":")" + token +
         R"(","products":)" + products + "}";
}

const std::string kProducts =
    R"([{"product":"ENDPOINT_PROTECTION","supported":true,"reasons":[]},)"
    R"({"product":"XDR_ONLY","supported":false,"reasons":["NOT_LICENSED"]},)"
    R"({"product":"PARAPET","supported":true}])";

// The reply table: each body against the error it must give (none: the fields are read).
TEST(OVNDeploymentInfoTest, ReplyTable) {
  const std::string field = "The data does not contain the required '";
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"array with one object", "[" + object(kDci, kToken, kProducts) + "]", std::nullopt},
      {"the object alone", object(kDci, kToken, kProducts), std::nullopt},
      {"no product supported: no error",
       object(kDci, kToken, R"([{"product":"XDR_ONLY","supported":false}])"), std::nullopt},
      {"empty array", "[]", "The specified data to get the deployment info is not correct. Data: []"},
      {"empty object", "{}", "The specified data to get the deployment info is not correct. Data: {}"},
      {"not JSON", "<html>", "The specified data to get the deployment info is not correct. Data: <html>"},
      {"second element a string", "[" + object(kDci, kToken, kProducts) + ",\"x\"]",
       "The specified data to get the deployment info is not correct. Data: [" +
           object(kDci, "<password>", kProducts) + ",\"x\"]"},
      {"first element empty: the later failure wins", "[{}]",
       "The deployment info data is not in correct format. Data: [{}]"},
      {"dci of 31 characters", object(std::string(kDci).substr(1), kToken, kProducts),
       field + "dciFileName' field"},
      {"token of 65 characters", object(kDci, std::string(65, 'a'), kProducts),
       field + "registrationToken' field"},
      {"token with a hyphen and a short dci", object("abc", "a-b", kProducts),
       field + "registrationToken' field"},
      {"products empty", object(kDci, kToken, "[]"), field + "products' field"},
      {"products not an array", object(kDci, kToken, R"("ENDPOINT_PROTECTION")"),
       field + "products' field"},
      {"supported as a number", object(kDci, kToken, R"([{"product":"PARAPET","supported":1}])"),
       field + "products' field"},
      {"product not a string", object(kDci, kToken, R"([{"product":7,"supported":true}])"),
       field + "products' field"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::log::CaptureSink capture;
    const Dictionary result = OVNDeploymentInfo::parseDeploymentInfo(bytes(row.body));
    const Value* error = result.find("error");
    if (row.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->stringValue(), *row.error);
    } else {
      EXPECT_FALSE(error) << error->stringValue();
      EXPECT_EQ(result.find("DciFileName")->stringValue(), kDci);
      EXPECT_EQ(result.find("RegistrationToken")->stringValue(), kToken);
    }
    for (const auto& line : capture.messages())
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  EXPECT_EQ(OVNDeploymentInfo::parseDeploymentInfo(bytes(object(kDci, kToken, kProducts)))
                ["LicensedProducts"],
            Value(Array{"ENDPOINT_PROTECTION", "PARAPET"}));
}

TEST(OVNDeploymentInfoTest, TokenRule) {
  EXPECT_TRUE(OVNDeploymentInfo::tokenIsValid(std::string(64, 'Z')));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid(std::string(65, 'Z')));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid(""));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid(std::nullopt));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid("a b"));
  EXPECT_TRUE(OVNDeploymentInfo::tokenIsValid("\xC3\xA4" "1"));  // any script's letters
}

TEST(OVNDeploymentInfoTest, RequestAndProducts) {
  OVNDeploymentInfo info(Dictionary{{"RegistrationServerURL", "https://mgmt.example.test/ep"},
                                    {"CustomerToken", "cust:token"},
                                    {"UserId", "user-7"},
                                    {"Products", "antivirus,all"}});
  EXPECT_EQ(info.validateProducts(), std::vector<std::string>{"all"});
  std::string errorText;
  auto request = info.deploymentRequest("<xml/>", &errorText);
  ASSERT_TRUE(request) << errorText;
  EXPECT_EQ(request->url, "https://mgmt.example.test/ep/install/deployment-info/3");
  EXPECT_EQ(request->httpMethod, "POST");
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/json");
  // Base64 of the token alone: printf 'cust:token' | base64
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Basic Y3VzdDp0b2tlbg==");
  EXPECT_EQ(request->valueForHTTPHeaderField("X-User-Id"), "user-7");
  EXPECT_EQ(request->httpBody, bytes("<xml/>"));

  OVNDeploymentInfo plain(Dictionary{{"RegistrationServerURL", "http://mgmt.example.test/ep"},
                                     {"CustomerToken", "cust"},
                                     {"Products", "antivirus, all"}});
  // Blanks are not removed here: " all" is no "all".
  EXPECT_EQ(plain.validateProducts(), (std::vector<std::string>{"antivirus", " all"}));
  EXPECT_FALSE(plain.deploymentRequest("<xml/>", &errorText));
  EXPECT_NE(errorText.find("http://mgmt.example.test/ep/install/deployment-info/3"),
            std::string::npos);
}

}  // namespace
