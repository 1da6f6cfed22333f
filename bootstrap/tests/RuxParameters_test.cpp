// The update-service request of a run: each value from the command line or cloud configuration,
// else the update policy, else the product's default.

#include "bootstrap/RuxParameters.h"

#include <gtest/gtest.h>

#include "bootstrap/UpdatePolicyManager.h"

using platform::foundation::Value;

namespace {

// Both locations are filled in, so a value that comes from the policy can be told from a given one
// and from the empty default.
struct Policy : ALCPolicyManaging {
  void fetchPrereqs() override {}
  std::string jwtToken() const override { return ""; }
  std::string deviceId() const override { return ""; }
  std::string tenantId() const override { return ""; }
  ALCPolicy alcPolicy() const override {
    ALCPolicy p;
    p.ruxLocation = "policy-rux";
    p.cdnLocation = "policy-cdn";
    return p;
  }
};

// The expected shape is a dictionary within a dictionary, such as {"SUB-1": {"tag":
// "RECOMMENDED"}}.
Value::Dictionary subscription(const char* id, const char* tag) {
  Value::Dictionary inner;
  inner.set("tag", Value(tag));
  Value::Dictionary d;
  d.set(id, Value(inner));
  return d;
}

TEST(RuxParameters, GivenValuesWinThenThePolicyThenTheDefaults) {
  Policy policy;
  // With nothing given and no policy, the locations stay empty, while HTTPS, the product and the
  // subscription have real defaults.
  RuxParameters defaults({}, std::nullopt, std::nullopt, std::nullopt, nullptr, std::nullopt,
                         std::nullopt, std::nullopt);
  EXPECT_TRUE(defaults.useHttps);
  EXPECT_EQ(defaults.ruxLocation, "");
  EXPECT_EQ(defaults.cdnLocation, "");
  EXPECT_EQ(defaults.product, "tovel");
  EXPECT_EQ(defaults.subscription, subscription("Quarnel", "RECOMMENDED"));
  EXPECT_EQ(defaults.fixedToken, "");

  // Each location is decided by itself: "config-cdn" wins over the policy's value, while the rux
  // location, not given, falls to "policy-rux". A given subscription ID replaces only the ID, and
  // the tag stays RECOMMENDED.
  RuxParameters fromPolicy({}, false, std::nullopt, "config-cdn", &policy, "prod", "SUB-1", "FV");
  EXPECT_FALSE(fromPolicy.useHttps);
  EXPECT_EQ(fromPolicy.ruxLocation, "policy-rux");
  EXPECT_EQ(fromPolicy.cdnLocation, "config-cdn");
  EXPECT_EQ(fromPolicy.product, "prod");
  EXPECT_EQ(fromPolicy.subscription, subscription("SUB-1", "RECOMMENDED"));
  EXPECT_EQ(fromPolicy.fixedToken, "FV");
}

}  // namespace
