/*
 * Checks the dictionary of registration values that BootstrapService hands out through a callback.
 * The tests give a service some of its sources (registration response, configuration, preflight
 * checker, fixed version token) and read the reply through request(), which also checks that the
 * callback ran once. The first two tests compare the whole reply with defaults(), either as it is
 * or with the expected changes, so a key added to or dropped from the service must change there
 * too. The last test looks at the message relays alone.
 */
#include "bootstrap/RegistrationValues.h"

#include <gtest/gtest.h>

#include "bootstrap/tests/BootstrapFakes.h"

using platform::foundation::Value;

namespace {

// A value that is not known yet still has its key, with an empty value of the right type: "" for
// text, 0 for the port, false for the switches. CredentialsUserName and CredentialsPassword occur
// twice: at the top level for the endpoint, and inside "Primary Proxy" for the proxy's user.
Value::Dictionary defaults() {
  return {{"CredentialsUserName", Value("")},
          {"CredentialsPassword", Value("")},
          {"OVNYotServerUrl", Value("")},
          {"InstalledFixedVersionToken", Value("")},
          {"PrimaryServerProxyURL", Value("")},
          {"PrimaryServerProxyPort", Value(0)},
          {"Primary Proxy", Value(Value::Dictionary{{"CredentialsUserName", Value("")},
                                                    {"CredentialsPassword", Value("")}})},
          {"OVNYotMessageRelaysToUse", Value(Value::Array{})},
          {"OverrideableComputerDetails", Value(Value::Dictionary{})},
          {"OVNYotEnableMsgTrails", Value(false)},
          {"OVNYotPreferDomainName", Value(false)},
          {"OVNYotDeviceGroup", Value("")}};
}

// The reply, as the install tool gets it: exactly once per request.
Value::Dictionary request(BootstrapService& service) {
  // The callback writes to locals of this function, so it has to run before
  // requestRegistrationValues() returns. The count is checked right after that call.
  int calls = 0;
  Value reply;
  service.requestRegistrationValues([&](Value value) {
    ++calls;
    reply = std::move(value);
  });
  EXPECT_EQ(calls, 1);
  // A reply that is not a dictionary becomes an empty one, so the caller's comparison fails
  // instead of a null being dereferenced.
  return reply.asDictionary() ? *reply.asDictionary() : Value::Dictionary{};
}

TEST(RegistrationValues, BeforeRegistrationEveryValueHasItsDefault) {
  BootstrapService service;
  EXPECT_EQ(Value(request(service)), Value(defaults()));
  EXPECT_EQ(request(service).size(), 12u);
}

TEST(RegistrationValues, AfterRegistrationAndAfterTheDownload) {
  auto service = std::make_shared<BootstrapService>();
  auto config = std::make_shared<FakeConfiguration>();
  config->proxyHost = "proxy.local";
  config->port = 3128;
  config->proxyUser = "pu";
  config->proxyPass = "pp";
  config->trails = true;
  config->preferDomain = true;
  config->group = "Group A";
  config->overrides = {{"ComputerNameOverride", Value("mac7")}};
  auto preflight = std::make_shared<FakePreflight>();
  // The same Value serves as source and as expectation: the relays have to come through unchanged.
  const Value relays(Value::Array{Value(Value::Dictionary{{"MessageRelayID", Value("r1")}})});
  preflight->configuration = Value::Dictionary{
      {"urlBrokerConfig", Value(Value::Dictionary{{"OVNYotMessageRelaysToUse", relays}})}};

  service->setRegistrationValues(RegistrationResponse{"endpoint-1", "secret", "https://m"});
  service->setBootstrapConfig(config);
  service->setPreflightChecker(preflight);
  // Eleven of the twelve keys change from their defaults. The one left is
  // InstalledFixedVersionToken, which is set further down.
  auto expected = defaults();
  expected.set("CredentialsUserName", Value("endpoint-1"));
  expected.set("CredentialsPassword", Value("secret"));
  expected.set("OVNYotServerUrl", Value("https://m"));
  expected.set("PrimaryServerProxyURL", Value("proxy.local"));
  expected.set("PrimaryServerProxyPort", Value(3128));
  expected.set("Primary Proxy", Value(Value::Dictionary{{"CredentialsUserName", Value("pu")},
                                                        {"CredentialsPassword", Value("pp")}}));
  expected.set("OVNYotMessageRelaysToUse", relays);
  expected.set("OverrideableComputerDetails", Value(config->overrides));
  expected.set("OVNYotEnableMsgTrails", Value(true));
  expected.set("OVNYotPreferDomainName", Value(true));
  expected.set("OVNYotDeviceGroup", Value("Group A"));
  // Before the download the fixed version is still empty; two requests answer alike.
  EXPECT_EQ(Value(request(*service)), Value(expected));
  EXPECT_EQ(Value(request(*service)), Value(expected));

  // The token arrives after two replies have gone out, so the service must build each reply from
  // its present state and not keep the first one.
  service->setInstalledFixedVersionToken("FV-1");
  expected.set("InstalledFixedVersionToken", Value("FV-1"));
  EXPECT_EQ(Value(request(*service)), Value(expected));
}

TEST(RegistrationValues, MessageRelaysFallBackToAnEmptyList) {
  // Each row ends the lookup at another step: no configuration, no urlBrokerConfig, one that is
  // not a dictionary, and a dictionary without the relays key.
  const std::vector<std::optional<Value::Dictionary>> configs = {
      std::nullopt,
      Value::Dictionary{},
      Value::Dictionary{{"urlBrokerConfig", Value("text")}},
      Value::Dictionary{{"urlBrokerConfig", Value(Value::Dictionary{})}},
  };
  for (const auto& configuration : configs) {
    BootstrapService service;
    auto preflight = std::make_shared<FakePreflight>();
    preflight->configuration = configuration;
    service.setPreflightChecker(preflight);
    const auto reply = request(service);
    // A missing key has to end the test here, because the next line dereferences what find()
    // returns.
    ASSERT_TRUE(reply.find("OVNYotMessageRelaysToUse"));
    EXPECT_EQ(*reply.find("OVNYotMessageRelaysToUse"), Value(Value::Array{}));
  }
  // A value of another type is passed on as it is.
  BootstrapService service;
  // The fallback depends on the container only: text in place of urlBrokerConfig gave an empty
  // list above, while text in place of the relays themselves goes through.
  auto preflight = std::make_shared<FakePreflight>();
  preflight->configuration = Value::Dictionary{
      {"urlBrokerConfig", Value(Value::Dictionary{{"OVNYotMessageRelaysToUse", Value("odd")}})}};
  service.setPreflightChecker(preflight);
  EXPECT_EQ(*request(service).find("OVNYotMessageRelaysToUse"), Value("odd"));
}

}  // namespace
