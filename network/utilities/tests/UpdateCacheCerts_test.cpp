/*
 * Exercises the process-wide certificate list through its setter and getter, first from one thread
 * and then with a reader running against a writer. The list outlives each test, so the check for
 * an initially empty list has to run before anything sets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/utilities/OVNUpdateCacheCerts.h"
#include "platform/testing/TempRootTest.h"
#include "platform/trust/testing/TrustTestPKI.h"

namespace {

using platform::trust::testing::makeAuthority;

class UpdateCacheCerts : public platform::testing::TempRootTest {};

TEST_F(UpdateCacheCerts, EmptyUntilSetThenReplacedWhole) {
  // The first test of the process: nothing was set yet.
  EXPECT_TRUE(OVNUpdateCacheCerts::getCurrentUpdateCacheCerts().empty());
  const auto a = makeAuthority("Cache A").certificate;
  const auto b = makeAuthority("Cache B").certificate;
  const auto c = makeAuthority("Cache C").certificate;
  OVNUpdateCacheCerts::setCurrentUpdateCacheCerts({a, b});
  EXPECT_EQ(OVNUpdateCacheCerts::getCurrentUpdateCacheCerts(), (std::vector{a, b}));
  OVNUpdateCacheCerts::setCurrentUpdateCacheCerts({c});
  EXPECT_EQ(OVNUpdateCacheCerts::getCurrentUpdateCacheCerts(), std::vector{c});
  OVNUpdateCacheCerts::setCurrentUpdateCacheCerts({});
  EXPECT_TRUE(OVNUpdateCacheCerts::getCurrentUpdateCacheCerts().empty());
}

TEST_F(UpdateCacheCerts, ReadersSeeOneWholeListWhileItIsReplaced) {
  const auto a = makeAuthority("Cache A").certificate;
  const auto b = makeAuthority("Cache B").certificate;
  // The lists differ in length and share their first entry, so a half-replaced copy would equal
  // neither.
  const std::vector<platform::trust::Certificate> one{a}, two{a, b};
  OVNUpdateCacheCerts::setCurrentUpdateCacheCerts(one);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const auto seen = OVNUpdateCacheCerts::getCurrentUpdateCacheCerts();
      if (seen != one && seen != two) ++torn;
    }
  });
  // Starts with `two`, since `one` is already set, and alternates, so each call changes the list.
  for (int i = 0; i < 2000; ++i) OVNUpdateCacheCerts::setCurrentUpdateCacheCerts(i % 2 ? one : two);
  // The reader loops until it sees this; joining first would wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
