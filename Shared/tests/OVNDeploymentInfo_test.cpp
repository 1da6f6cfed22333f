#include "Shared/OVNDeploymentInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/log/CaptureSink.h"
#include "platform/sys/Paths.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/testing/TrustTestPKI.h"

namespace {

using platform::foundation::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

platform::foundation::Data bytes(const std::string& text) {
  return platform::foundation::Data(text.begin(), text.end());
}

// Exactly 32 hexadecimal digits in both cases, so the rows that succeed also show that upper and
// lower case are accepted. The row that drops the first character leaves 31 and has to fail.
constexpr const char* kDci = "0123456789abcdef0123456789ABCDEF";
// Doubles as a search word: the reply table looks for it in the captured log lines, so it must not
// occur in text that may be logged for another reason.
const std::string kToken = "RegTok3n";

// Pastes its arguments into the JSON without escaping. The first two land between quotes, so they
// must hold no quote or backslash; products is raw JSON, which lets a row pass an empty list, a
// bare string or an entry of the wrong type.
std::string object(const std::string& dci, const std::string& token, const std::string& products) {
  return R"({"dciFileName":")" + dci + R"(","registrationToken":")" + token + R"(","products":)" +
         products + "}";
}

// Two supported products around one that is not, so the parsed list must be ENDPOINT_PROTECTION
// and PARAPET in this order. The last entry has no reasons key, which shows that the key is
// optional.
const std::string kProducts =
    R"([{"product":"ENDPOINT_PROTECTION","supported":true,"reasons":[]},)"
    R"({"product":"XDR_ONLY","supported":false,"reasons":["NOT_LICENSED"]},)"
    R"({"product":"PARAPET","supported":true}])";

// The reply table: each body against the error it must give (none: the fields are read).
// In a root of their own too: making a request reads the network settings, which watch their
// file and observe distributed notifications under the root.
class OVNDeploymentInfoTest : public platform::testing::TempRootTest {};

TEST_F(OVNDeploymentInfoTest, ReplyTable) {
  const std::string field = "The data does not contain the required '";
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> error;
  };
  // The rows also fix which error wins. With a hyphen in the token and a dci of three characters,
  // the token is the one reported. With a valid first element followed by a string, the whole
  // reply is refused, and the quoted body shows a placeholder where the token stood. An empty
  // product list is an error, while a list with no supported product is not.
  const std::vector<Row> rows = {
      {"array with one object", "[" + object(kDci, kToken, kProducts) + "]", std::nullopt},
      {"the object alone", object(kDci, kToken, kProducts), std::nullopt},
      {"no product supported: no error",
       object(kDci, kToken, R"([{"product":"XDR_ONLY","supported":false}])"), std::nullopt},
      {"empty array", "[]",
       "The specified data to get the deployment info is not correct. Data: []"},
      {"empty object", "{}",
       "The specified data to get the deployment info is not correct. Data: {}"},
      {"not JSON", "<html>",
       "The specified data to get the deployment info is not correct. Data: <html>"},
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
      // GoogleTest evaluates the streamed text only when the expectation fails, which is when
      // error points to a value, so a null pointer is not dereferenced here.
      EXPECT_FALSE(error) << error->stringValue();
      EXPECT_EQ(result.find("DciFileName")->stringValue(), kDci);
      EXPECT_EQ(result.find("RegistrationToken")->stringValue(), kToken);
    }
    for (const auto& line : capture.messages())
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  EXPECT_EQ(OVNDeploymentInfo::parseDeploymentInfo(
                bytes(object(kDci, kToken, kProducts)))["LicensedProducts"],
            Value(Array{"ENDPOINT_PROTECTION", "PARAPET"}));
}

TEST_F(OVNDeploymentInfoTest, TokenRule) {
  EXPECT_TRUE(OVNDeploymentInfo::tokenIsValid(std::string(64, 'Z')));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid(std::string(65, 'Z')));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid(""));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid(std::nullopt));
  EXPECT_FALSE(OVNDeploymentInfo::tokenIsValid("a b"));
  // The two escaped bytes are one letter in UTF-8, so letters beyond ASCII count too. The literal
  // is split before the 1 because a hex escape takes in the hex digits that follow it and would
  // read A41 as one value.
  EXPECT_TRUE(
      OVNDeploymentInfo::tokenIsValid("\xC3\xA4"
                                      "1"));  // any script's letters
}

TEST_F(OVNDeploymentInfoTest, RequestAndProducts) {
  // The token contains a colon, the separator of Basic credentials, so the header check below
  // shows that it is encoded as it stands, with no user name or separator added.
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

// Host facts as a table.
class FixedFacts : public ComputerStatusHelping {
 public:
  std::string domainName() const override { return "WORKGROUP"; }
  bool isInDomain() const override { return false; }
  std::string computerName() const override { return "host-mac"; }
  std::string computerDescription() const override { return "Host Mac"; }
  std::string operatingSystem() const override { return "OSX"; }
  std::string fqdn() const override { return "host-mac.example.test"; }
  std::string processorArchitecture() const override { return "x64"; }
  // Both calls drop the overrides they are given. An override that shows up in a status was
  // therefore applied by OVNDeploymentInfo itself and not by these facts.
  void fetchComputerStatusWithOverrides(const std::optional<Dictionary>&) override {}
  void updateComputerDetailsWithOverrides(const std::optional<Dictionary>&) override {}
  std::string buildLastLoggedOnUserString(const std::string&, const std::string&,
                                          const std::string&, bool) const override {
    return {};
  }
};

class DeploymentInfoRootTest : public platform::testing::TempRootTest {};

TEST_F(DeploymentInfoRootTest, ComputerStatusFromHostFactsAndOverrides) {
  // The status takes its system version from this file, so it has to exist before
  // generateComputerStatus runs. 13.6.1 is split into 13, 6 and 1, and the system name follows
  // from the 13.
  tempRoot().writeFile("/System/Library/CoreServices/SystemVersion.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion"
                       "</key><string>13.6.1</string></dict></plist>");
  OVNDeploymentInfo info(Dictionary{{"Products", "antivirus,xdr"},
                                    {"DeviceGroup", "Sales"},
                                    {"computerNameOverride", "Front Desk"},
                                    {"domainNameOverride", ""}});
  const OVNYotComputerStatus status = info.generateComputerStatus(FixedFacts());
  EXPECT_EQ(status.products, (std::vector<std::string>{"antivirus", "xdr"}));
  EXPECT_EQ(status.computerName, "Front Desk");
  EXPECT_EQ(status.domainName, "WORKGROUP");  // an empty override does not count
  EXPECT_EQ(status.computerDescription, "Host Mac");
  EXPECT_EQ(status.deviceGroup, "Sales");
  EXPECT_EQ(status.fqdn, "host-mac.example.test");
  EXPECT_EQ(status.osMajorVersion, "13");
  EXPECT_EQ(status.osMinorVersion, "6");
  EXPECT_EQ(status.bugFixVersion, "1");
  EXPECT_EQ(status.osName, "macOS Ventura 13");
  EXPECT_FALSE(status.computerStatusForDeploymentInfo().empty());

  OVNDeploymentInfo noProducts(Dictionary{});
  EXPECT_TRUE(
      noProducts.generateComputerStatus(FixedFacts()).computerStatusForDeploymentInfo().empty());
}

TEST_F(DeploymentInfoRootTest, AnchorsFromTheBundleAndASecureExtraBundleOnly) {
  namespace fs = std::filesystem;
  // Two authorities, so that the DER comparison at the end tells which bundle the single anchor
  // came from; a count of one would not.
  const auto authority = platform::trust::testing::makeAuthority("Test Deployment CA");
  const auto other = platform::trust::testing::makeAuthority("Other CA");
  auto writeDER = [](const fs::path& path, const platform::trust::Certificate& certificate) {
    fs::create_directories(path.parent_path());
    const auto der = platform::trust::certificateDER(certificate);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  };
  const fs::path app = tempRoot().path("/Applications/Orvane Installer.app");
  writeDER(app / "Contents/Resources/certificates/ca.der", authority.certificate);
  tempRoot().writeFile("/Applications/Orvane Installer.app/Contents/Resources/certificates/x.txt",
                       "not a certificate");
  // An extra bundle that a user may write to adds nothing.
  const fs::path extra = tempRoot().path(kOVNYotCaBundlePath);
  // The mode is set with chmod once the folder exists, because the mode of a new folder depends on
  // the umask. 0775 gives the group write access, and that is enough for the valid certificate
  // inside to be left out.
  writeDER(extra / "Contents/Resources/certificates/other.der", other.certificate);
  ::chmod(extra.c_str(), 0775);

  platform::log::CaptureSink capture;
  OVNDeploymentInfo info(Dictionary{}, platform::foundation::Bundle::bundleWithPath(app));
  const auto anchors = info.loadCertificates();
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(platform::trust::certificateDER(anchors[0]),
            platform::trust::certificateDER(authority.certificate));
  EXPECT_TRUE(
      capture.contains("install deploymentInfo error : Failed to read a cert at the path: " +
                       (app / "Contents/Resources/certificates/x.txt").string() +
                       ". Perhaps, it's not an acceptable extension"));

  // No certificate at all: no anchors, so every server would be refused.
  OVNDeploymentInfo bare(Dictionary{}, std::nullopt);
  // With neither an installer bundle nor the extra one, loadCertificates returns an empty list,
  // whereas loadCertificatesFrom answers a folder that does not exist with no value at all. The
  // two results need different checks.
  fs::remove_all(extra);
  EXPECT_TRUE(bare.loadCertificates().empty());
  EXPECT_EQ(OVNDeploymentInfo::loadCertificatesFrom(tempRoot().path("/nowhere")), std::nullopt);
}

}  // namespace

// --- The request against the stand-in management service, over TLS.

#include "platform/codesign/testing/TestPKI.h"
#include "standins/ManagementService/ManagementService.h"

namespace {

namespace sm = standins::management;
using platform::codesign::testing::TestTLS;

// Runs the requester against a local ManagementService over TLS. SetUp writes the bundle with the
// anchor, service starts a server, and send makes one request and gathers what the callback
// delivered. A test starts the service first, since send needs its address.
class DeploymentStandInTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    // The installer bundle holds the test root as its one anchor.
    const auto root = platform::codesign::testing::TestTLS::shared().root.certificate;
    // i2d_X509 allocates the buffer itself when given a null pointer and returns the length. The
    // caller owns that buffer, hence the OPENSSL_free after the copy into a string. The length is
    // checked first, because a failed conversion gives no positive one.
    unsigned char* der = nullptr;
    const int length = i2d_X509(root.get(), &der);
    ASSERT_GT(length, 0);
    tempRoot().writeFile(
        std::string(kBundle) + "/Contents/Resources/certificates/root.der",
        std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
  }

  std::unique_ptr<sm::ManagementService> service(
      std::optional<platform::codesign::Identity> identity = std::nullopt) {
    sm::Options options;
    options.basePath = "/orvane/management/ep";
    options.customerTokens = {{"Cust0mer", "Reg1"}};
    options.identity = std::move(identity);
    auto s = std::make_unique<sm::ManagementService>(options);
    s->start();
    return s;
  }

  struct Outcome {
    std::optional<Dictionary> result;
    std::optional<std::string> error;
    int calls = 0;
  };
  // The callback writes to the local outcome by reference, and the outcome is returned straight
  // away, so the callback has to run before sendDeploymentRequest returns. Checking calls for 1
  // catches a handler that ran late or twice.
  Outcome send(const std::string& server, const std::string& token = "Cust0mer") {
    OVNDeploymentInfoRequester requester([] { return std::make_unique<FixedFacts>(); });
    Outcome outcome;
    requester.sendDeploymentRequest(
        Dictionary{{"RegistrationServerURL", server},
                   {"CustomerToken", token},
                   {"Products", "all"},
                   {"UserId", "u-1"}},
        tempRoot().path(kBundle),
        [&](std::optional<Dictionary> result, std::optional<std::string> error) {
          ++outcome.calls;
          outcome.result = std::move(result);
          outcome.error = std::move(error);
        });
    return outcome;
  }

  static constexpr const char* kBundle = "/Applications/Orvane Installer.app";
};

TEST_F(DeploymentStandInTest, SuccessAndFailures) {
  tempRoot().writeFile("/System/Library/CoreServices/SystemVersion.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion"
                       "</key><string>14.2</string></dict></plist>");
  auto good = service();
  Outcome ok = send(good->baseURL());
  EXPECT_EQ(ok.calls, 1);
  ASSERT_TRUE(ok.result) << ok.error.value_or("");
  EXPECT_EQ((*ok.result)["RegistrationToken"].stringValue(), "Reg1");
  EXPECT_EQ((*ok.result)["DciFileName"].stringValue().size(), 32u);
  const auto journal = good->journal();
  ASSERT_FALSE(journal.empty());

  // An answer the service was told to give.
  good->setDeploymentReply(500, "{}");
  Outcome failed = send(good->baseURL());
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(failed.result);
  EXPECT_NE(failed.error.value_or("").find(" | proxy: "), std::string::npos);
  // Status 200 with an empty product list passes the transport and fails in parsing. The handler
  // gets the same text that the reply table expects for an empty list.
  good->setDeploymentReply(200, R"([{"dciFileName":"0123456789abcdef0123456789abcdef",)"
                                R"("registrationToken":"Reg2","products":[]}])");
  Outcome badProducts = send(good->baseURL());
  EXPECT_EQ(badProducts.error, "The data does not contain the required 'products' field");

  // A server whose certificate comes from another CA is refused before the request leaves.
  auto foreign = service(TestTLS::shared().identity(TestTLS::shared().unknownRoot));
  // The only anchor is the root written in SetUp, and this certificate was issued under
  // unknownRoot, so the connection is given up. The empty journal shows that no request arrived.
  Outcome refused = send(foreign->baseURL());
  EXPECT_FALSE(refused.result);
  EXPECT_TRUE(refused.error);
  EXPECT_TRUE(foreign->journal().empty());

  // An http location is refused and nothing is sent at all.
  const std::size_t before = good->journal().size();
  std::string plain = good->baseURL();
  plain.replace(0, 5, "http");
  Outcome insecure = send(plain);
  EXPECT_FALSE(insecure.result);
  EXPECT_NE(insecure.error.value_or("").find(plain + "/install/deployment-info/3"),
            std::string::npos);
  EXPECT_EQ(good->journal().size(), before);
}

}  // namespace
