#pragma once

// The management-service stand-in as a real process for the client's tests: started with the
// test PKI's server identity, one endpoint registered over its own interface, its control port
// spoken to over plain HTTP, and a helper of the client's own that trusts only the test root.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "YotClient/OVNYotComputerStatus.h"
#include "YotClient/OVNYotHttpHelper.h"
#include "network/OVNURLBrokerConfiguration.h"
#include "network/OVNURLSessionHandler.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRoot.h"
#include "platform/trust/Certificate.h"

// A complete computer status of a test machine: a registration with the stand-in needs every
// field.
inline OVNYotComputerStatus testComputerStatus(const std::string& name = "mac1",
                                               const std::string& ipv4 = "10.0.0.2",
                                               const std::string& mac = "00:11:22:33:44:55") {
  OVNYotComputerStatus status;
  status.domainName = "WORKGROUP";
  status.computerName = status.computerDescription = name;
  status.operatingSystem = "OSX";
  status.ipv4 = ipv4;
  status.fqdn = name + ".example.com";
  status.processorArchitecture = "x86_64";
  status.osMajorVersion = "13";
  status.osMinorVersion = "1";
  status.bugFixVersion = "0";
  status.osName = "macOS";
  status.macAddresses = {mac};
  return status;
}

// An HTTP helper on a session handler of its own: no proxy, no configuration daemon, no queue
// watchdog, no wait at its creation.
inline std::shared_ptr<OVNYotHttpHelper> testHttpHelper() {
  OVNURLSessionHandler::Options handlerOptions;
  handlerOptions.creationWait = 0;
  handlerOptions.monitorQueue = false;
  handlerOptions.followConfigurationDaemon = false;
  handlerOptions.followSystemProxySettings = false;
  return OVNYotHttpHelper::create(OVNURLSessionHandler::create(handlerOptions),
                                  OVNURLBrokerConfiguration::noProxyConfiguration());
}

class ServiceProcess {
 public:
  ServiceProcess(platform::testing::TempRoot& root, std::vector<std::string> extra = {}) {
    using platform::codesign::testing::TestTLS;
    const std::string dir = root.path("/tls").string();
    TestTLS::shared().writeFiles(dir);
    ca_ = dir + "/ca.pem";
    std::vector<std::string> arguments{
        "--cert", dir + "/server.pem", "--key", dir + "/server-key.pem", "--registration-token",
        "T1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process_ = std::make_unique<platform::testing::PeerProcess>(ORV_MANAGEMENT_SERVICE, arguments);
    base = process_->readLine().value_or("");
    control = process_->readLine().value_or("");
    std::smatch m;
    if (std::regex_match(base, m, std::regex("https://127\\.0\\.0\\.1:([0-9]+)"))) {
      port_ = std::stoi(m[1]);
    }
    if (std::regex_match(control, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) {
      controlPort_ = std::stoi(m[1]);
    }

    helper = testHttpHelper();
    const auto der = platform::trust::certificateDER(TestTLS::shared().root.certificate);
    root.writeFile("/certificates/root.der", std::string(der.begin(), der.end()));
    authenticator = std::make_shared<OVNYotServerAuthenticator>();
    authenticator->loadCertificates(root.path("/certificates").string());
    helper->setServerAuthenticator(authenticator);
    registerEndpoint();
  }

  bool ready() const { return port_ != 0 && controlPort_ != 0 && !endpointId.empty(); }

  // A control call; the status, or 0 when it could not be made.
  int post(const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", controlPort_);
    auto reply = client.Post(path.c_str(), body, "text/plain");
    return reply ? reply->status : 0;
  }
  nlohmann::json getJSON(const std::string& path) {
    httplib::Client client("127.0.0.1", controlPort_);
    auto reply = client.Get(path.c_str());
    return reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
  }
  std::string getText(const std::string& path) {
    httplib::Client client("127.0.0.1", controlPort_);
    auto reply = client.Get(path.c_str());
    return reply ? reply->body : std::string();
  }
  // The journal's "METHOD path" lines, registration left out.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : getJSON("/journal")) {
      const std::string path = e.value("path", "");
      if (path != "/register") out.push_back(e.value("method", "") + " " + path);
    }
    return out;
  }
  void script(const std::string& path, int status, int times = 1) {
    post("/script", nlohmann::json{{"path", path}, {"status", status}, {"times", times}}.dump());
  }

  std::string base, control, endpointId, password;
  std::shared_ptr<OVNYotHttpHelper> helper;
  std::shared_ptr<OVNYotServerAuthenticator> authenticator;

 private:
  void registerEndpoint() {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(ca_.c_str());
    client.enable_server_certificate_verification(true);
    const OVNYotComputerStatus status = testComputerStatus();
    auto reply = client.Post(
        "/register", {{"Authorization", OVNYotAuthentication::authStringForId("", "", "T1")}},
        status.createStatusXML(), "application/xml; charset=utf-8");
    if (!reply || reply->status != 200) return;
    auto credentials = OVNYotAuthentication::credentialsFromData(
        platform::foundation::Data(reply->body.begin(), reply->body.end()));
    if (!credentials) return;
    endpointId = credentials->first;
    password = credentials->second;
  }

  std::string ca_;
  int port_ = 0, controlPort_ = 0;
  std::unique_ptr<platform::testing::PeerProcess> process_;
};

// Runs the main run loop until `done` holds; false when the safety net struck first.
template <class Predicate>
bool runMainUntil(Predicate done, std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::dispatch::RunLoop::main().runUntil(
        std::chrono::system_clock::now() + std::chrono::milliseconds(20), true);
  }
  return true;
}
