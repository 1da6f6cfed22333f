/*
 * Builds small bundle folders on disk and checks which paths open as a bundle, where its resources
 * are found, and which names a lookup refuses. The tests keep one bundle open while adding
 * folders, so they also require resourcePath and pathForResource to follow the disk as it is at
 * the time of the call.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include "platform/testing/TempRootTest.h"

namespace platform::foundation {
namespace {

class BundleTest : public platform::testing::TempRootTest {};

TEST_F(BundleTest, OpensFoldersOnlyAndFindsResourcesByNameAndType) {
  EXPECT_FALSE(Bundle::bundleWithPath(""));
  EXPECT_FALSE(Bundle::bundleWithPath(tempRoot().path("/Missing.app")));
  auto file = tempRoot().writeFile("/File.app", "x");
  EXPECT_FALSE(Bundle::bundleWithPath(file));

  tempRoot().makeDirectory("/A.app/Contents/MacOS");
  // The path climbs from MacOS back to A.app and ends in a slash; bundlePath must come out
  // normalized, with neither left in it.
  auto bare = Bundle::bundleWithPath(tempRoot().path("/A.app/Contents/MacOS/../../"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bundlePath(), tempRoot().path("/A.app").string());
  EXPECT_FALSE(bare->resourcePath());
  EXPECT_FALSE(bare->pathForResource("Options", "plist"));

  tempRoot().writeFile("/A.app/Contents/Resources/Options.plist", "<plist/>");
  tempRoot().writeFile("/A.app/Contents/Resources/README", "x");
  // Lies one level above Resources, so the "../Secret" lookup below fails because of its name and
  // not because the file is absent.
  tempRoot().writeFile("/A.app/Contents/Secret.plist", "x");
  EXPECT_EQ(bare->resourcePath(), tempRoot().path("/A.app/Contents/Resources").string());
  EXPECT_EQ(bare->pathForResource("Options", "plist"),
            tempRoot().path("/A.app/Contents/Resources/Options.plist").string());
  // An empty type adds no dot or extension to the name.
  EXPECT_EQ(bare->pathForResource("README", ""),
            tempRoot().path("/A.app/Contents/Resources/README").string());
  EXPECT_FALSE(bare->pathForResource("Options", "xml"));
  EXPECT_FALSE(bare->pathForResource("../Secret", "plist"));
  EXPECT_FALSE(bare->pathForResource("..", ""));
}

TEST_F(BundleTest, AFrameworkKeepsItsResourcesAtTheTopUnlessItHasContents) {
  tempRoot().writeFile("/F.framework/Resources/en.lproj/Localizable.strings", "<plist/>");
  auto framework = Bundle::bundleWithPath(tempRoot().path("/F.framework"));
  ASSERT_TRUE(framework);
  EXPECT_EQ(framework->resourcePath(), tempRoot().path("/F.framework/Resources").string());
  EXPECT_TRUE(framework->pathForResource("en", "lproj") == std::nullopt);  // a folder, not a file
  // Only a framework: an application's top-level Resources folder is not its resources.
  tempRoot().makeDirectory("/B.app/Resources");
  EXPECT_FALSE(Bundle::bundleWithPath(tempRoot().path("/B.app"))->resourcePath());
  // Both resource folders now exist, and the one under Contents wins, even for the framework
  // opened earlier.
  tempRoot().makeDirectory("/F.framework/Contents/Resources");
  EXPECT_EQ(framework->resourcePath(), tempRoot().path("/F.framework/Contents/Resources").string());
}

}  // namespace
}  // namespace platform::foundation
