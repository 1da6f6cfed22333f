// The end-to-end fixture against the product's own checks: the tree it builds passes the
// installer's preflight (system, folders, umask, cloud configuration, the deployment token asked
// from the management service stand-in over TLS with the bundle's trust material), and the
// installer bundle carries the maker's valid signature.

#include <unistd.h>

#include <gtest/gtest.h>

#include "Shared/OVNBootstrapConfiguration.h"
#include "Shared/OVNBootstrapPreflight.h"
#include "Shared/OVNFilePermissionsChecker.h"
#include "platform/foundation/Bundle.h"
#include "platform/testing/TempRootTest.h"
#include "standins/Demo/Fixture.h"
#include "trust/OVNSigningValidator.h"

namespace {

using standins::demo::Fixture;

class FixtureTest : public platform::testing::TempRootTest {};

TEST_F(FixtureTest, TheTreePassesThePreflightAndTheBundleIsTheMakers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the fixture makes root-owned folders: needs root";
  auto programs = standins::demo::Programs::ofBuild();
  // The daemon is copied into the bundle, never run here: any signed program stands for it.
  programs.daemon = programs.kestrun;
  Fixture fixture(tempRoot().root(), programs, {});
  ASSERT_NO_THROW(fixture.setUp());

  EXPECT_TRUE(OVNSigningValidator::isSignedCodeValid(fixture.bundlePath().string()));
  OVNFilePermissionsChecker::setNotifierForTesting([](const std::string&) {});
  auto config = OVNBootstrapConfiguration::configurationForArguments(
      std::vector<std::string>{
          (fixture.bundlePath() / "Contents/MacOS/tools" / Fixture::kDaemonName).string(),
          "--install", "--ui", "--notificationId", "5B0C2E61-7F6A-4C36-9B7E-2F1D3A4C5E6F"},
      true);
  ASSERT_TRUE(config->isValid());
  auto preflight = OVNBootstrapPreflight::initWithMainBundle(
      platform::foundation::Bundle::bundleWithPath(fixture.bundlePath().string()), config);
  EXPECT_TRUE(preflight->systemIsCompatible());
  EXPECT_TRUE(preflight->filePermissionIsSecure());
  EXPECT_TRUE(preflight->systemUmaskIsCorrect());
  EXPECT_TRUE(preflight->checkCrossgrade());
  EXPECT_FALSE(preflight->isCurrentProductInstalled());
  EXPECT_FALSE(preflight->isCloudConfigFileMissing());
  EXPECT_TRUE(preflight->hasDeploymentToken());
  EXPECT_TRUE(preflight->isCloudConfigValid());
  OVNFilePermissionsChecker::setNotifierForTesting(nullptr);
  fixture.stop();
  EXPECT_EQ(fixture.secretsFoundInOutput(), std::vector<std::string>{});
}

}  // namespace
