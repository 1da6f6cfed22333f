/*
 * Checks the process-wide list of update-cache certificates: a set replaces the whole list, and a
 * reader on another thread gets one complete list. The list outlives each test, so the first test
 * has to run before anything else sets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "distribution/OVNTARN3.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/testing/TrustTestPKI.h"

namespace {

using platform::trust::testing::makeAuthority;

class UpdateCacheCerts : public platform::testing::TempRootTest {};

TEST_F(UpdateCacheCerts, EmptyUntilSetThenReplacedWhole) {
  // The first test of the process: nothing was set yet.
  EXPECT_TRUE(OVNTARN3::getCurrentUpdateCacheCerts().empty());
  const auto a = makeAuthority("Cache A").certificate;
  const auto b = makeAuthority("Cache B").certificate;
  const auto c = makeAuthority("Cache C").certificate;
  OVNTARN3::setCurrentUpdateCacheCerts({a, b});
  EXPECT_EQ(OVNTARN3::getCurrentUpdateCacheCerts(), (std::vector{a, b}));
  OVNTARN3::setCurrentUpdateCacheCerts({c});
  EXPECT_EQ(OVNTARN3::getCurrentUpdateCacheCerts(), std::vector{c});
  OVNTARN3::setCurrentUpdateCacheCerts({});
  EXPECT_TRUE(OVNTARN3::getCurrentUpdateCacheCerts().empty());
}

TEST_F(UpdateCacheCerts, ReadersSeeOneWholeListWhileItIsReplaced) {
  const auto a = makeAuthority("Cache A").certificate;
  const auto b = makeAuthority("Cache B").certificate;
  // The lists differ in length and share their first entry, so a half-replaced list would equal
  // neither.
  const std::vector<platform::trust::Certificate> one{a}, two{a, b};
  OVNTARN3::setCurrentUpdateCacheCerts(one);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const auto seen = OVNTARN3::getCurrentUpdateCacheCerts();
      if (seen != one && seen != two) ++torn;
    }
  });
  // Even rounds set two certificates and odd rounds one, so each call changes the list.
  for (int i = 0; i < 2000; ++i) OVNTARN3::setCurrentUpdateCacheCerts(i % 2 ? one : two);
  // Has to come before the join, or the reader would loop forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
