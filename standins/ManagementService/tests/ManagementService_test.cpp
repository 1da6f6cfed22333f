// The management service stand-in as a real process, spoken to over TLS with the test CA.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "YotClient/OVNYotNamespaces.h"
#include "platform/codesign/testing/ChildProcess.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"
#include "standins/ManagementService/ManagementService.h"
#include "standins/http/Auth.h"

namespace {

using platform::codesign::testing::TestTLS;
namespace sm = standins::management;

// With complete false, only the ipv4 element loses its content. Registration refuses such a
// document with 400, while the deployment request accepts it.
std::string statusDocument(bool complete = true) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns:computerStatus xmlns:ns=\"" +
         sm::computerStatusNamespace() +
         "\"><meta protocolVersion=\"1.0\" timestamp=\"t\"/><commonComputerStatus><macAddresses>"
         "<macAddress>00:11:22:33:44:55</macAddress></macAddresses><domainName>WORKGROUP</"
         "domainName>"
         "<isInDomain>0</isInDomain><computerName>mac1</computerName><computerDescription>Mac"
         "</computerDescription><operatingSystem>OSX</operatingSystem><fqdn>mac1.local</fqdn>"
         "<processorArchitecture>x86_64</processorArchitecture><isServer>false</isServer>"
         "<lastLoggedOnUser/><ipv4>" +
         std::string(complete ? "10.0.0.2" : "") +
         "</ipv4><ipv6/><deviceGroup/><deviceId/><tenantId/></commonComputerStatus>"
         "<macPlatformDetails><osMajorVersion>13</osMajorVersion><osMinorVersion>1"
         "</osMinorVersion><bugFixVersion>0</bugFixVersion><serialNumber/><osName>macOS</osName>"
         "</macPlatformDetails></ns:computerStatus>";
}

// Skips characters outside the alphabet, such as the "=" padding, and drops bits at the end that
// do not fill a byte.
std::string decode(const std::string& b64) {
  // The stand-in's replies are short; OpenSSL's block decoder via httplib is not exposed, so
  // decode by hand.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = 0;
  for (char c : b64) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    // For "aWQ6": a is 26 and W is 22, which makes 26 * 64 + 22 = 1686 with 12 bits. 1686 >> 4 is
    // 105, "i", and 4 bits stay for the next byte. Q then brings them to 10 and gives "d", and 6
    // brings them to 8 and gives ":".
    value = (value << 6) | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask is needed because value still holds the bits of bytes already written.
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// SetUp starts a new program for each test, so registrations, scripted answers and the journal do
// not carry over. The tests speak to it as an endpoint over TLS, below /yot, and steer or inspect
// it through the control port over plain HTTP.
class ManagementServiceTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    const std::string dir = tempRoot().path("/tls").string();
    TestTLS::shared().writeFiles(dir);
    ca = dir + "/ca.pem";
    // Must be written before the program starts: it reads the policy files while it parses its
    // arguments and exits if one cannot be read.
    tempRoot().writeFile("/srv/alc-policy.xml", "<policy app='ALC'/>");
    // T1 registers directly, while T2 is tied to the customer C1 and reaches a client through the
    // deployment request. The policy is offered from the second fetch of commands on.
    program = std::make_unique<platform::codesign::testing::ChildProcess>(
        ORV_MANAGEMENT_SERVICE,
        std::vector<std::string>{
            "--cert", dir + "/server.pem", "--key", dir + "/server-key.pem", "--base-path", "/yot",
            "--registration-token", "T1", "--customer-token", "C1=T2", "--policy",
            "ALC=" + tempRoot().path("/srv/alc-policy.xml").string(), "--policy-after", "2",
            "--issued", tempRoot().path("/srv/issued.json").string()});
    // The service URL comes first and the control URL second, and both are printed once the
    // service has started, so these reads also wait for it.
    base = program->readLine();
    control = program->readLine();
    std::smatch m;
    // The printed URL includes the base path, so this also checks that the option was taken.
    ASSERT_TRUE(std::regex_match(base, m, std::regex("https://127\\.0\\.0\\.1:([0-9]+)/yot")))
        << base;
    port = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_match(control, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)")))
        << control;
    controlPort = std::stoi(m[1]);
  }

  std::unique_ptr<httplib::SSLClient> client() {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    // Needed with the verification below, since the test CA is not one the system knows.
    c->set_ca_cert_path(ca.c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }
  // Takes the credentials unencoded. The tests pass id:password, the same with a registration
  // token as a third field, "::T1" for a first registration, or a customer id alone.
  httplib::Headers basic(const std::string& credentials) {
    return {{"Authorization", "Basic " + standins::http::base64(credentials)}};
  }
  // Registers and answers "id:password".
  std::string registerEndpoint(const std::string& credentials = "::T1") {
    auto r = client()->Post("/yot/register", basic(credentials), statusDocument(),
                            "application/xml; charset=utf-8");
    // EXPECT and a return, because ASSERT does not compile in a function that returns a value. A
    // caller sees the failure as an empty string.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    return decode(r->body);
  }

  std::string ca, base, control;
  int port = 0, controlPort = 0;
  std::unique_ptr<platform::codesign::testing::ChildProcess> program;
};

// Follows one endpoint from registration to the journal. The order matters: the policy depends on
// the number of fetches, and later steps rely on what was acknowledged before.
TEST_F(ManagementServiceTest, RegistrationTokenAndCommandsWithAPolicyUntilAcknowledged) {
  const std::string credentials = registerEndpoint();
  const auto colon = credentials.find(':');
  ASSERT_NE(colon, std::string::npos) << credentials;
  const std::string id = credentials.substr(0, colon);
  // Adds the registration token as a third field to id:password; the service accepts this form for
  // the requests below too.
  auto auth = basic(credentials + ":T1");

  auto token = client()->Post("/yot/authenticate/endpoint/" + id + "/role/endpoint/", auth, "",
                              "application/xml");
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200);
  auto json = nlohmann::json::parse(token->body);
  EXPECT_FALSE(json.value("access_token", "").empty());
  EXPECT_EQ(json.value("device_id", ""), "device-" + id);
  EXPECT_TRUE(json.contains("tenant_id") && json.contains("expires_in"));
  // What was issued, for the update service and the tests' secret search; readable by root only.
  struct stat st {};
  ASSERT_EQ(::stat(tempRoot().path("/srv/issued.json").c_str(), &st), 0);
  // The mask drops the file type bits, which leaves the permissions: read and write for the owner
  // and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto issued = nlohmann::json::parse(*tempRoot().readFile("/srv/issued.json"));
  // An array in the order of issue, first the endpoint's password and then the token. The
  // comparison is exact, so an additional field would fail it as well.
  EXPECT_EQ(issued, (nlohmann::json{
                        {{"endpoint_id", id}, {"endpoint_password", credentials.substr(colon + 1)}},
                        {{"access_token", json["access_token"]},
                         {"tenant_id", json["tenant_id"]},
                         {"device_id", "device-" + id}}}));

  const std::string commandsPath = "/yot/commands/applications/ALC;APPSPROXY/endpoint/" + id;
  // Fetch one of the two that --policy-after asks for, so there is no assignment yet.
  auto first = client()->Get(commandsPath, auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body.find("policyAssignments"), std::string::npos) << "not before the 2nd fetch";
  auto second = client()->Get(commandsPath, auth);
  // The assignment is XML carried as text inside the command, hence the escaped brackets.
  ASSERT_NE(second->body.find("&lt;policyId&gt;p1&lt;/policyId&gt;"), std::string::npos)
      << second->body;
  auto policy = client()->Get("/yot/policy/application/ALC/p1", auth);
  EXPECT_EQ(policy->status, 200);
  EXPECT_EQ(policy->body, "<policy app='ALC'/>");
  // A third fetch still shows the command, because fetching does not remove it.
  EXPECT_NE(client()->Get(commandsPath, auth)->body.find("policy-ALC-1"), std::string::npos)
      << "kept until acknowledged";
  // Deleting the command acknowledges it. It is then gone from the next fetch, and a second delete
  // finds nothing and gets 404.
  EXPECT_EQ(client()->Delete("/yot/commands/endpoint/" + id + "/policy-ALC-1", auth)->status, 200);
  EXPECT_EQ(client()->Get(commandsPath, auth)->body.find("policy-ALC-1"), std::string::npos);
  EXPECT_EQ(client()->Delete("/yot/commands/endpoint/" + id + "/policy-ALC-1", auth)->status, 404);

  // A changed policy is offered again under a new id; flags default to an empty object.
  httplib::Client ctl("127.0.0.1", controlPort);
  EXPECT_EQ(ctl.Put("/policy/ALC", "<policy v='2'/>", "application/xml")->status, 204);
  // The new policy is offered at the very next fetch, and its command id ends in 2, so it cannot
  // be confused with the one already acknowledged.
  EXPECT_NE(client()->Get(commandsPath, auth)->body.find("policy-ALC-2"), std::string::npos);
  EXPECT_EQ(client()->Get("/yot/flags/endpoint/" + id, auth)->body, "{}");
  EXPECT_EQ(
      ctl.Post("/commands/" + id, "<command><id>c9</id><seq>4</seq></command>", "text/xml")->status,
      204);
  // A command queued through the control port comes out among the fetched ones under the id it was
  // given.
  EXPECT_NE(client()->Get(commandsPath, auth)->body.find("<id>c9</id>"), std::string::npos);
  EXPECT_EQ(client()->Delete("/yot/commands/endpoint/" + id + "/c9", auth)->status, 200);

  auto journal = nlohmann::json::parse(ctl.Get("/journal")->body);
  // The test has sent 13 requests to the service by now, so 10 is a lower bound and not an exact
  // count. The entries run from the oldest, which makes the registration the first.
  ASSERT_GE(journal.size(), 10u);
  EXPECT_EQ(journal[0]["path"], "/yot/register");
  EXPECT_EQ(journal[0]["method"], "POST");
}

TEST_F(ManagementServiceTest, RefusalsAndAForgottenEndpoint) {
  // An unknown registration token gets 403. The two requests after it use a good token, so their
  // 400 comes from the document: first one without an address, then one that is not XML.
  EXPECT_EQ(
      client()->Post("/yot/register", basic("::nope"), statusDocument(), "application/xml")->status,
      403);
  EXPECT_EQ(client()
                ->Post("/yot/register", basic("::T1"), statusDocument(false), "application/xml")
                ->status,
            400);
  EXPECT_EQ(client()->Post("/yot/register", basic("::T1"), "not xml", "application/xml")->status,
            400);

  const std::string credentials = registerEndpoint();
  const std::string id = credentials.substr(0, credentials.find(':'));
  // The id is right and the password wrong, which gets 401 together with a challenge.
  auto wrong = client()->Get("/yot/flags/endpoint/" + id, basic(id + ":bad:T1"));
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"), "Basic realm=\"register\"");

  httplib::Client ctl("127.0.0.1", controlPort);
  ctl.Post("/forget/" + id, "", "text/plain");
  // The credentials were good until now, so the 401 shows that the service dropped the endpoint.
  EXPECT_EQ(client()->Get("/yot/flags/endpoint/" + id, basic(credentials))->status, 401);
  // Registering again with the stored id and password keeps the id and gives a new password.
  const std::string again = registerEndpoint(credentials + ":T1");
  // The id is compared alone, because the password after the colon is expected to change.
  EXPECT_EQ(again.substr(0, again.find(':')), id);
  EXPECT_NE(again, credentials);
  EXPECT_EQ(client()->Get("/yot/flags/endpoint/" + id, basic(again))->status, 200);
}

TEST_F(ManagementServiceTest, ScriptedAnswersAndTheDeploymentRequest) {
  httplib::Client ctl("127.0.0.1", controlPort);
  // The script names the path without the base path, although the requests go to /yot/register. It
  // answers two requests, and both are used up below before the next script is set.
  ASSERT_EQ(
      ctl.Post("/script", R"({"path": "/register", "times": 2, "status": 202, "body": "later"})",
               "application/json")
          ->status,
      204);
  EXPECT_EQ(
      client()->Post("/yot/register", basic("::T1"), statusDocument(), "application/xml")->status,
      202);
  EXPECT_EQ(
      client()->Post("/yot/register", basic("::T1"), statusDocument(), "application/xml")->body,
      "later");
  ctl.Post("/script", R"({"path": "/register", "drop": true})", "application/json");
  // The connection is dropped without a reply, so the result itself is false and there is no
  // status to read.
  EXPECT_FALSE(client()->Post("/yot/register", basic("::T1"), statusDocument(), "application/xml"));
  // The script above gave no number of times and applied once: this registration goes through
  // normally.
  EXPECT_EQ(registerEndpoint().find(':') != std::string::npos, true);

  // The customer id is the whole of the credentials, and the incomplete document is accepted here.
  auto deployment = client()->Post("/yot/install/deployment-info/3", basic("C1"),
                                   statusDocument(false), "application/xml");
  ASSERT_TRUE(deployment);
  ASSERT_EQ(deployment->status, 200);
  auto reply = nlohmann::json::parse(deployment->body);
  // The token tied to C1 by the --customer-token option.
  EXPECT_EQ(reply.at(0).at("registrationToken"), "T2");
  EXPECT_EQ(reply.at(0).at("products").at(0).at("product"), "ALC");
  // The token it hands out registers.
  EXPECT_NE(registerEndpoint("::T2").find(':'), std::string::npos);
  EXPECT_EQ(
      client()
          ->Post("/yot/install/deployment-info/3", basic("C9"), statusDocument(), "application/xml")
          ->status,
      401);
  // The customer is known this time, so the 400 comes from the body.
  EXPECT_EQ(client()
                ->Post("/yot/install/deployment-info/3", basic("C1"), "{}", "application/xml")
                ->status,
            400);
}

}  // namespace

namespace {

// The refused uploads are sent among the good ones, so the lists read afterwards also show that a
// refusal stores nothing.
TEST_F(ManagementServiceTest, StatusesEventsAndThePushStream) {
  const std::string credentials = registerEndpoint();
  const std::string id = credentials.substr(0, credentials.find(':'));
  auto auth = basic(credentials);
  httplib::Client ctl("127.0.0.1", controlPort);

  // The body holds an escaped ampersand, which must come back as the plain text "b&1".
  const std::string statuses = "<?xml version=\"1.0\"?><ns:statuses xmlns:ns=\"" +
                               OVNYotStatusesNamespace() +
                               "\"><status><appId>ALC</appId><body>b&amp;1</body></status>"
                               "</ns:statuses>";
  const std::string events = "<ns:events xmlns:ns=\"" + OVNYotEventsNamespace() +
                             "\"><event><appId>A</appId><seq>0</seq><body>e0</body></event>"
                             "<event><appId>A</appId><seq>1</seq><body>e1</body></event>"
                             "</ns:events>";
  // One request and the status it must get.
  struct Case {
    const char* method;
    std::string path, body;
    int status;
  };
  // The refusals differ in cause: a root without the namespace, a text that is not XML, a document
  // cut off after 40 characters, and a valid one for an endpoint that does not exist.
  for (const Case& c : {
           Case{"PUT", "/yot/statuses/endpoint/" + id, statuses, 200},
           Case{"PUT", "/yot/statuses/endpoint/" + id, "<statuses/>", 400},
           Case{"PUT", "/yot/statuses/endpoint/" + id, "not xml", 400},
           Case{"POST", "/yot/events/endpoint/" + id, events, 200},
           Case{"POST", "/yot/events/endpoint/" + id, events.substr(0, 40), 400},
           Case{"POST", "/yot/events/endpoint/other", events, 404},
       }) {
    // Made a std::string because == on two char pointers would compare addresses.
    auto r = std::string(c.method) == "PUT"
                 ? client()->Put(c.path, auth, c.body, "application/xml")
                 : client()->Post(c.path, auth, c.body, "application/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body;
  }
  auto received = nlohmann::json::parse(ctl.Get("/statuses")->body);
  EXPECT_EQ(received["ALC"].value("body", ""), "b&1");
  auto all = nlohmann::json::parse(ctl.Get("/events")->body);
  // Both events come from the one accepted upload; the copy sent for the unknown endpoint was not
  // stored.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].value("body", ""), "e1");
  // Batches count from 0, and the default of -1 makes a missing field fail.
  EXPECT_EQ(all[1].value("batch", -1), 0);

  // A command queued before the stream opens goes out on one line when it does.
  ASSERT_EQ(ctl.Post("/push/" + id, "<commands>\n<command/>\n</commands>", "text/plain")->status,
            204);
  std::string stream;
  // The stream stays open, so the receiver ends it: answering false makes httplib cancel the
  // request. The data may arrive in pieces, so the blank line that closes an event is searched for
  // in all the text so far.
  auto r = client()->Get("/yot/push/endpoint/" + id, auth, [&](const char* data, std::size_t size) {
    stream.append(data, size);
    return stream.find("\n\n") == std::string::npos;
  });
  // The three lines that were pushed arrive as one, since a line break would end the data field of
  // an event stream.
  EXPECT_EQ(stream, "id: 1\ndata: <commands><command/></commands>\n\n");
  ASSERT_TRUE(ctl.Post("/forget/" + id, "", "text/plain"));
  // A forgotten endpoint is refused with a status, so this request returns and needs no receiver
  // to end it.
  EXPECT_EQ(client()->Get("/yot/push/endpoint/" + id, auth)->status, 401);
}

}  // namespace
