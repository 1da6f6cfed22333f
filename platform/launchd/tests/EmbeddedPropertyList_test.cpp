#include "platform/launchd/EmbeddedPropertyList.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/FileIO.h"

namespace platform::launchd {
namespace {

// A property list placed in a section of this very program, as a helper tool may carry its own.
__attribute__((section(".orv_test_plist"), used)) const char kEmbedded[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleVersion</key><string>9.9</string></dict></plist>\n";
__attribute__((section(".orv_test_text"), used)) const char kNotAPlist[] = "just text";

std::vector<std::uint8_t> ownImage() {
  return platform::foundation::readDataFromFile("/proc/self/exe")
      .value_or(platform::foundation::Data{});
}

TEST(EmbeddedPropertyListTest, ReadsASectionOfTheProgramAndRefusesWhatIsNotOne) {
  auto plist = mainExecutablePropertyList(".orv_test_plist");
  ASSERT_TRUE(plist);
  EXPECT_EQ((*plist)["CFBundleVersion"].stringValue(), "9.9");
  EXPECT_FALSE(mainExecutablePropertyList(".orv_test_text"));
  EXPECT_FALSE(mainExecutablePropertyList(".orv_no_such_section"));

  auto image = ownImage();
  ASSERT_GT(image.size(), 64u);
  EXPECT_TRUE(embeddedPropertyListInImage(image.data(), image.size(), ".orv_test_plist"));
  // Cut short: the section headers at the end are gone.
  EXPECT_FALSE(embeddedPropertyListInImage(image.data(), image.size() / 2, ".orv_test_plist"));
  EXPECT_FALSE(embeddedPropertyListInImage(image.data(), 16, ".orv_test_plist"));
  std::vector<std::uint8_t> notElf(image.begin(), image.end());
  notElf[1] = 'X';
  EXPECT_FALSE(embeddedPropertyListInImage(notElf.data(), notElf.size(), ".orv_test_plist"));
  EXPECT_FALSE(embeddedPropertyList("/no/such/file", ".orv_test_plist"));
}

}  // namespace
}  // namespace platform::launchd
