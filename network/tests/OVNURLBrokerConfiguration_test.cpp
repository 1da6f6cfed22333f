/*
 * Checks the proxy configuration object from its factories to its archive. A numeric type steers
 * it: 0 is system, 1 default, 2 a custom proxy, 3 no proxy and 4 a message relay, and the last two
 * endpoint factories, for 2 and 4, insist on a host and a port. The type decides which proxy
 * dictionary comes out, while the description and the archive carry the endpoint itself.
 * Throughout, the tests keep a missing text apart from an empty one.
 */
#include "network/OVNURLBrokerConfiguration.h"

#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"

namespace {

using platform::foundation::Value;
using Config = OVNURLBrokerConfiguration;

TEST(OVNURLBrokerConfiguration, FactoriesGiveTheirTypesAndRefuseAnEndpointWithoutHostOrPort) {
  EXPECT_EQ(Config::systemConfiguration()->proxyConfigType(), 0u);
  EXPECT_EQ(Config::defaultConfiguration()->proxyConfigType(), 1u);
  EXPECT_EQ(Config::noProxyConfiguration()->proxyConfigType(), 3u);
  auto fresh = Config::initWithType(1);
  // A fresh configuration starts with empty texts, not missing ones; the relay below, made without
  // credentials, keeps its username missing.
  EXPECT_EQ(fresh->proxyHostname(), "");
  EXPECT_EQ(fresh->proxyUsername(), "");
  EXPECT_EQ(fresh->proxyPassword(), "");
  EXPECT_EQ(fresh->proxyPort(), 0u);
  EXPECT_FALSE(fresh->discardIfInvalid());
  EXPECT_FALSE(fresh->enableSmartReset());

  auto proxy = Config::customConfigurationWithProxy("proxy.example", 3128, "user", "secret");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->proxyConfigType(), 2u);
  EXPECT_EQ(proxy->proxyHostname(), "proxy.example");
  EXPECT_EQ(proxy->proxyPort(), 3128u);
  auto relay = Config::messageRelayConfigurationWithHostname("relay.example", 8080, std::nullopt,
                                                             std::nullopt);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->proxyConfigType(), 4u);
  EXPECT_EQ(relay->proxyUsername(), std::nullopt);

  // Both factories have the same signature, so one loop covers them. The credentials are filled in
  // throughout, which leaves the host or the port as the reason for the null.
  for (auto* factory :
       {&Config::customConfigurationWithProxy, &Config::messageRelayConfigurationWithHostname}) {
    EXPECT_EQ(factory("", 3128, "u", "p"), nullptr);
    EXPECT_EQ(factory(std::nullopt, 3128, "u", "p"), nullptr);
    EXPECT_EQ(factory("host", 0, "u", "p"), nullptr);
  }
}

TEST(OVNURLBrokerConfiguration, TheProxyDictionaryFollowsTheType) {
  // No dictionary and an empty dictionary are different answers: types 0 and 1 and the unknown 7
  // give none, whereas type 3 gives one without entries, which asks for no proxy.
  EXPECT_EQ(Config::initWithType(0)->proxyConfiguration(), std::nullopt);
  EXPECT_EQ(Config::initWithType(1)->proxyConfiguration(), std::nullopt);
  EXPECT_EQ(Config::initWithType(7)->proxyConfiguration(), std::nullopt);
  ASSERT_TRUE(Config::initWithType(3)->proxyConfiguration());
  EXPECT_TRUE(Config::initWithType(3)->proxyConfiguration()->empty());
  for (auto config :
       {Config::customConfigurationWithProxy("p.example", 3128, "u", "secret"),
        Config::messageRelayConfigurationWithHostname("p.example", 3128, "u", "secret")}) {
    auto dictionary = config->proxyConfiguration();
    ASSERT_TRUE(dictionary);
    // The comparison is exact, so it also proves that the username and password stay out of the
    // dictionary, and that a relay gives the same entries as a custom proxy.
    EXPECT_EQ(*dictionary, (Value::Dictionary{{"HTTPEnable", 1},
                                              {"HTTPProxy", "p.example"},
                                              {"HTTPPort", 3128},
                                              {"HTTPSEnable", 1},
                                              {"HTTPSProxy", "p.example"},
                                              {"HTTPSPort", 3128}}));
  }
}

TEST(OVNURLBrokerConfiguration, TheReportNeverHoldsThePasswordAndTellsNilFromEmpty) {
  struct Case {
    std::optional<std::string> username, password;
    std::string description;
  } cases[] = {
      {"", "", "{address : h, port : 1, username : , password : <password>, proxyConfig : 2}"},
      {"joe", "secret",
       "{address : h, port : 1, username : joe, password : <password>, proxyConfig : 2}"},
      {"joe", std::nullopt, "{address : h, port : 1, username : joe, proxyConfig : 2}"},
      {std::nullopt, "secret", "{address : h, port : 1, proxyConfig : 2}"},
  };
  for (const Case& c : cases) {
    auto config = Config::customConfigurationWithProxy("h", 1, c.username, c.password);
    EXPECT_EQ(config->description(), c.description);
    EXPECT_EQ(config->description().find("secret"), std::string::npos);
  }
}

TEST(OVNURLBrokerConfiguration, AnArchiveKeepsTheEndpointAndDropsTheFlags) {
  for (auto config :
       {Config::customConfigurationWithProxy("proxy.example", 3128, "user", "secret"),
        Config::messageRelayConfigurationWithHostname("relay.example", 80, std::nullopt, "")}) {
    // Both flags are raised before archiving, so finding them false afterwards shows that the
    // archive does not carry them. The relay of this loop has a missing username and an empty
    // password, and both must come back as they were.
    config->setDiscardIfInvalid(true);
    config->setEnableSmartReset(true);
    auto data = platform::foundation::archivedDataWithRootObject(Value(config));
    ASSERT_TRUE(data);
    auto back = platform::foundation::unarchivedObjectOfClass<Config>(*data);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->proxyConfigType(), config->proxyConfigType());
    EXPECT_EQ(back->proxyHostname(), config->proxyHostname());
    EXPECT_EQ(back->proxyPort(), config->proxyPort());
    EXPECT_EQ(back->proxyUsername(), config->proxyUsername());
    EXPECT_EQ(back->proxyPassword(), config->proxyPassword());
    EXPECT_FALSE(back->discardIfInvalid());
    EXPECT_FALSE(back->enableSmartReset());
  }
}

// An archive that names the configuration's class but holds a number where a text belongs.
class ForgedConfiguration : public platform::foundation::Object {
 public:
  // Claiming the real class name makes the archive look like a stored configuration, so decoding
  // it runs the real class's decoder on this object's fields.
  std::string className() const override { return OVNURLBrokerConfiguration::kClassName; }
  void encodeWithCoder(platform::foundation::Coder& coder) const override {
    coder.encodeObject(Value(42), "address");
    // The port and the type are valid for a custom proxy, so the number under "address" is the one
    // thing that can make the decoding fail.
    coder.encodeInt64(3128, "port");
    coder.encodeInt64(2, "proxyConfig");
  }
};

TEST(OVNURLBrokerConfiguration, DecodingTakesTheTextsAsTextsOnly) {
  // No real configuration is made in this test, so the class is registered explicitly before its
  // name has to be resolved from the archive.
  Config::ensureRegistered();
  auto data = platform::foundation::archivedDataWithRootObject(
      Value(std::make_shared<ForgedConfiguration>()));
  ASSERT_TRUE(data);
  EXPECT_EQ(platform::foundation::unarchivedObjectOfClass<Config>(*data), nullptr);
}

}  // namespace
