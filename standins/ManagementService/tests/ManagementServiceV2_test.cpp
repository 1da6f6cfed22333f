// The stand-in's version 2 interface as a real process: bearer tokens, deflate bodies, the
// device check, migration and the gzip replies.

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "standins/ManagementService/ManagementService.h"
#include "standins/http/Auth.h"

namespace {

using platform::codesign::testing::TestTLS;
namespace sm = standins::management;

// Enough for a migration, which looks at the root's local name and not at the details inside. The
// ns: prefix also puts the prefix removal to use.
std::string statusDocument() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns:computerStatus xmlns:ns=\"" +
         sm::computerStatusNamespace() + "\"><commonComputerStatus/></ns:computerStatus>";
}

// Compresses in the zlib format, which is what HTTP calls "deflate". compressBound gives the worst
// case, so one call with a buffer of that size has room enough.
std::string deflate(const std::string& text) {
  uLongf length = compressBound(text.size());
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &length,
           reinterpret_cast<const Bytef*>(text.data()), text.size());
  // compress took the capacity in length and left the written size there. Without the cut, the
  // unused zero bytes would go out as part of the body.
  out.resize(length);
  return out;
}

// Each test calls start first, with the options it needs, since the ports are 0 and there is no
// program until then. After that, token supplies the credentials for upload.
class ManagementServiceV2Test : public platform::testing::TempRootTest {
 protected:
  // Starts the program with these extra arguments.
  void start(const std::vector<std::string>& extra) {
    const std::string dir = tempRoot().path("/tls").string();
    // The files must exist before the program starts, because its arguments name them.
    TestTLS::shared().writeFiles(dir);
    ca = dir + "/ca.pem";
    std::vector<std::string> args{
        "--cert", dir + "/server.pem", "--key", dir + "/server-key.pem", "--registration-token",
        "T1",     "--migration-token", "MIG-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    program =
        std::make_unique<platform::codesign::testing::ChildProcess>(ORV_MANAGEMENT_SERVICE, args);
    std::smatch m;
    // The program prints its service URL first and its control URL second, both after it has
    // started to serve. Reading them therefore also waits until it is ready, and the order of the
    // two reads matters.
    const std::string base = program->readLine();
    ASSERT_TRUE(std::regex_match(base, m, std::regex("https://127\\.0\\.0\\.1:([0-9]+)"))) << base;
    // m points into base, so the string has to be a named variable that outlives this use.
    port = std::stoi(m[1]);
    const std::string control = program->readLine();
    ASSERT_TRUE(std::regex_match(control, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)")));
    controlPort = std::stoi(m[1]);
  }
  std::unique_ptr<httplib::SSLClient> client() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(ca.c_str());
    // The certificate is checked against the test CA, so a connection to a server with another
    // certificate fails.
    c->enable_server_certificate_verification(true);
    return c;
  }
  // Registers an endpoint and answers its token reply.
  nlohmann::json token() {
    // The credentials have the form id:password:token. A first registration has no id or password
    // yet, hence the two leading colons.
    auto r =
        client()->Post("/register", {{"Authorization", "Basic " + standins::http::base64("::T1")}},
                       registrationDocument(), "application/xml");
    // EXPECT and an early return, because the ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return {};
    std::string credentials;
    {
      // The reply is base64 of "id:password".
      static const std::string alphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      int value = 0, bits = 0;
      for (char c : r->body) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) continue;
        // Each character adds 6 bits, and a byte is taken once 8 are there. For "TQ==", T is 19
        // and Q is 16: 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 is 77, "M". The 4 bits left
        // over are dropped, and "=" was skipped above.
        value = (value << 6) | static_cast<int>(at);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          credentials += static_cast<char>((value >> bits) & 0xff);
        }
      }
    }
    const std::string id = credentials.substr(0, credentials.find(':'));
    // Here the credentials are id:password alone, without the registration token.
    auto t = client()->Post("/authenticate/endpoint/" + id + "/role/endpoint/",
                            {{"Authorization", "Basic " + standins::http::base64(credentials)}}, "",
                            "application/xml");
    EXPECT_TRUE(t && t->status == 200);
    return t ? nlohmann::json::parse(t->body) : nlohmann::json{};
  }
  // Fuller than statusDocument, because registration looks at the details and refuses an
  // incomplete document.
  static std::string registrationDocument() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns:computerStatus xmlns:ns=\"" +
           sm::computerStatusNamespace() +
           "\"><commonComputerStatus><macAddresses><macAddress>00:11:22:33:44:55</macAddress>"
           "</macAddresses><domainName>W</domainName><computerName>m</computerName>"
           "<computerDescription>M</computerDescription><operatingSystem>OSX</operatingSystem>"
           "<fqdn>m.local</fqdn><processorArchitecture>x86_64</processorArchitecture>"
           "<ipv4>10.0.0.2</ipv4></commonComputerStatus><macPlatformDetails><osMajorVersion>13"
           "</osMajorVersion><osMinorVersion>1</osMinorVersion><bugFixVersion>0</bugFixVersion>"
           "<osName>macOS</osName></macPlatformDetails></ns:computerStatus>";
  }
  // Sends one upload and answers its status, or -1 when no reply came. The announced length is
  // separate from the payload so that a test can misstate it. The device goes into both the path
  // and the header. An empty encoding sends the payload as it is, without the Content-Encoding
  // header.
  int upload(const std::string& bearer, const std::string& device, const std::string& payload,
             const std::string& announced, const std::string& encoding = "deflate") {
    httplib::Headers headers{{"Authorization", "Bearer " + bearer},
                             {"X-Uncompressed-Content-Length", announced},
                             {"x-device-id", device}};
    if (!encoding.empty()) headers.emplace("Content-Encoding", encoding);
    auto r = client()->Post("/v2/data_feed/device/" + device + "/feed_id/scheduled_query", headers,
                            encoding.empty() ? payload : deflate(payload), "application/json");
    return r ? r->status : -1;
  }

  std::string ca;
  int port = 0, controlPort = 0;
  std::unique_ptr<platform::codesign::testing::ChildProcess> program;
};

// One upload is accepted, then each refused one changes a single thing about it, so the status
// shows which check refused it.
TEST_F(ManagementServiceV2Test, UploadsNeedAValidTokenForTheirDeviceAndAnHonestLength) {
  start({});
  const auto t = token();
  const std::string jwt = t.value("access_token", ""), device = t.value("device_id", "");
  const std::string payload = "{\"rows\":[\"é\"]}";
  // The length is in bytes: the é takes two in UTF-8, so this is 15 for 14 characters.
  const std::string n = std::to_string(payload.size());
  EXPECT_EQ(upload(jwt, device, payload, n), 200);
  EXPECT_EQ(upload("jwt-unknown", device, payload, n), 401);
  EXPECT_EQ(upload(jwt, "device-other", payload, n), 403);
  EXPECT_EQ(upload(jwt, device, payload, std::to_string(payload.size() + 1)), 400);
  // The announced length is right for the raw payload, so the 400 comes from the missing encoding.
  EXPECT_EQ(upload(jwt, device, payload, n, ""), 400) << "not compressed";

  httplib::Client ctl("127.0.0.1", controlPort);
  auto uploads = nlohmann::json::parse(ctl.Get("/v2/uploads")->body);
  // Five uploads were sent; the four refused ones left no record.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["kind"], "data_feed");
  EXPECT_EQ(uploads[0]["x-device-id"], device);
  // The record holds the inflated body, so it equals the payload and not the compressed bytes.
  EXPECT_EQ(uploads[0]["bodyBase64"], standins::http::base64(payload));
}

TEST_F(ManagementServiceV2Test, TokensExpireAfterTheirLifetime) {
  // With a lifetime of 0 the expiry is the moment of issue, and a token counts as expired from
  // that moment on, so the test needs no sleep.
  start({"--token-lifetime", "0"});
  const auto t = token();
  EXPECT_EQ(upload(t.value("access_token", ""), t.value("device_id", ""), "x", "1"), 401);
}

TEST_F(ManagementServiceV2Test, MigrationRegistersAndRepliesInGzip) {
  start({});
  httplib::Client ctl("127.0.0.1", controlPort);
  // MIG-1 came on the command line and MIG-2 comes through the control port, so the loop covers
  // both places where a token is looked up.
  ASSERT_EQ(ctl.Post("/v2/migration-token", "MIG-2", "text/plain")->status, 204);
  for (const std::string token : {"MIG-1", "MIG-2"}) {
    auto r = client()->Post("/v2/migrate",
                            {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "gzip"}},
                            statusDocument(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
    auto json = nlohmann::json::parse(r->body);  // the client inflated it
    EXPECT_EQ(json["device_id"], "device-" + json["endpoint_id"].get<std::string>());
    EXPECT_FALSE(json["password"].get<std::string>().empty());
  }
  EXPECT_EQ(nlohmann::json::parse(ctl.Get("/v2/migrated")->body).size(), 2u);
  // The documents are kept as received, so they equal the ones sent, in the order of the
  // migrations.
  EXPECT_EQ(nlohmann::json::parse(ctl.Get("/v2/migration-statuses")->body),
            nlohmann::json::array({statusDocument(), statusDocument()}));
  EXPECT_EQ(client()
                ->Post("/v2/migrate", {{"Authorization", "Bearer WRONG"}}, statusDocument(),
                       "application/json")
                ->status,
            401);
  // The token is checked before the document, so a valid one is needed to reach the 400.
  EXPECT_EQ(
      client()
          ->Post("/v2/migrate", {{"Authorization", "Bearer MIG-1"}}, "not xml", "application/json")
          ->status,
      400);
}

}  // namespace
