/*
 * Checks how two edition questions are answered from property lists that each test writes below a
 * temporary root. One answer comes from the product file and is remembered until it is reset; the
 * other comes from the update file and follows it on every call. That difference shapes the tests:
 * the first kind needs a reset after each write, the second needs none.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/OVNProductInfo.h"
#include "platform/testing/TempRootTest.h"

namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

class ProductInfo : public platform::testing::TempRootTest {
 protected:
  // The remembered answer belongs to the process, not to the fixture, so it is cleared both before
  // and after each test; otherwise a result from one temporary root would leak into the next.
  void SetUp() override { OVNProductInfo::resetIsOrvaneKinfoldTo(std::nullopt); }
  void TearDown() override { OVNProductInfo::resetIsOrvaneKinfoldTo(std::nullopt); }
};

TEST_F(ProductInfo, WithoutFilesNeitherEditionTestHolds) {
  EXPECT_FALSE(OVNProductInfo::isOrvaneKinfold());
  EXPECT_FALSE(OVNProductInfoIsOrvaneKinfold());
  EXPECT_FALSE(OVNProductInfo::isKinfoldEdition());
}

TEST_F(ProductInfo, ProductIdentifierDecidesTheConsumerEdition) {
  struct Case {
    std::string body;
    bool expected;
  } cases[] = {
      {"<key>Product</key><string>4F6C1D2E-7A90-4B35-8E21-0C9D7F3A6B58</string>", true},
      {"<key>Product</key><string>4f6c1d2e-7a90-4b35-8e21-0c9d7f3a6b58</string>", false},
      {"<key>Product</key><string>00000000-0000-0000-0000-000000000000</string>", false},
      {"<key>Other</key><string>4F6C1D2E-7A90-4B35-8E21-0C9D7F3A6B58</string>", false},
      {"<key>Product</key><integer>4</integer>", false},
  };
  for (const auto& c : cases) {
    tempRoot().writeFile(OVNProductInfo::kProductInfoPath, plist(c.body));
    // Without this reset the true answer of the first case would be kept for the false ones that
    // follow. The cases show that the match is exact in letter case and needs a string under the
    // right key.
    OVNProductInfo::resetIsOrvaneKinfoldTo(std::nullopt);
    EXPECT_EQ(OVNProductInfo::isOrvaneKinfold(), c.expected) << c.body;
  }
  tempRoot().writeFile(OVNProductInfo::kProductInfoPath, "not a property list");
  OVNProductInfo::resetIsOrvaneKinfoldTo(std::nullopt);
  EXPECT_FALSE(OVNProductInfo::isOrvaneKinfold());
}

TEST_F(ProductInfo, AnswerIsKeptUntilReset) {
  const std::string consumer =
      plist("<key>Product</key><string>4F6C1D2E-7A90-4B35-8E21-0C9D7F3A6B58</string>");
  tempRoot().writeFile(OVNProductInfo::kProductInfoPath, consumer);
  EXPECT_TRUE(OVNProductInfo::isOrvaneKinfold());

  // An empty dictionary would give false if it were read, so a true answer here proves that the
  // file was not consulted.
  tempRoot().writeFile(OVNProductInfo::kProductInfoPath, plist(""));
  EXPECT_TRUE(OVNProductInfo::isOrvaneKinfold());  // kept

  // Passing a value fixes the answer, while passing nullopt forgets it and lets the next call read
  // the file.
  OVNProductInfo::resetIsOrvaneKinfoldTo(false);
  EXPECT_FALSE(OVNProductInfoIsOrvaneKinfold());
  OVNProductInfo::resetIsOrvaneKinfoldTo(true);
  EXPECT_TRUE(OVNProductInfo::isOrvaneKinfold());  // whatever the file holds
  OVNProductInfo::resetIsOrvaneKinfoldTo(std::nullopt);
  EXPECT_FALSE(OVNProductInfo::isOrvaneKinfold());  // read again
}

TEST_F(ProductInfo, SubscriptionListDecidesTheEditionEachTime) {
  struct Case {
    std::string body;
    bool expected;
  } cases[] = {
      {"<key>GUIDs</key><array><string>{1}</string>"
       "<string>{7D3E9A10-2C6B-4F8D-A517-3E0B6C9D2F41}</string></array>",
       true},
      {"<key>GUIDs</key><array><string>7D3E9A10-2C6B-4F8D-A517-3E0B6C9D2F41</string></array>",
       false},  // braces are part of the identifier
      {"<key>GUIDs</key><string>{7D3E9A10-2C6B-4F8D-A517-3E0B6C9D2F41}</string>", false},
      {"<key>GUIDs</key><array/>", false},
  };
  for (const auto& c : cases) {
    // No reset here: the first case answers true, so a remembered result would fail the second.
    // The identifier must be an element of an array; the same text as a plain string does not
    // count.
    tempRoot().writeFile(OVNProductInfo::kAutoUpdatePath, plist(c.body));
    EXPECT_EQ(OVNProductInfo::isKinfoldEdition(), c.expected) << c.body;
  }
}

}  // namespace
