/*
 * Checks that log accessors hand out one lasting handle per category, created on demand. Two
 * tables pair accessor functions with expected category names, and the tests walk them to compare
 * names, subsystem and handle addresses. Identity matters as much as naming: repeated calls, calls
 * from several threads, and matching accessors of OrvaneLogger and OrvaneKit::Logger must give the
 * same address. The last test looks at creation itself and therefore runs in a separate process,
 * where the handles made by the other tests do not exist.
 */
#include "foundation/OrvaneLogger.h"

#include <cstdlib>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/OrvaneKit/Logger.h"
#include "platform/log/CaptureSink.h"

namespace {

using platform::log::Log;
using Accessor = const Log& (*)();

// Holds the accessor's address and not its handle, so building the tables during static
// initialisation creates no log handles. The test of on-demand creation depends on that.
struct Category {
  Accessor accessor;
  const char* name;
};

// Declaration order, with the category each accessor must yield.
const std::vector<Category> kCategories = {
    {&OrvaneLogger::pointofinterest, "PointsOfInterest"},
    {&OrvaneLogger::automation, "automation"},
    {&OrvaneLogger::appcontrol, "appcontrol"},
    {&OrvaneLogger::auth, "auth"},
    {&OrvaneLogger::cache, "cache"},
    {&OrvaneLogger::captive, "captive"},
    {&OrvaneLogger::cbr, "cbr"},
    {&OrvaneLogger::cleancache, "cleancache"},
    {&OrvaneLogger::config, "config"},
    {&OrvaneLogger::engine, "engine"},
    {&OrvaneLogger::esclient, "esclient"},
    {&OrvaneLogger::esh, "esh"},
    {&OrvaneLogger::esserver, "esserver"},
    {&OrvaneLogger::health, "health"},
    {&OrvaneLogger::thrumline, "thrumline"},
    {&OrvaneLogger::helper, "helper"},
    {&OrvaneLogger::install, "install"},
    {&OrvaneLogger::journal, "journal"},
    {&OrvaneLogger::keychain, "keychain"},
    {&OrvaneLogger::veriridiv, "veriridiv"},
    {&OrvaneLogger::yot, "yot"},
    {&OrvaneLogger::migration, "migration"},
    {&OrvaneLogger::quillmere, "quillmere"},
    {&OrvaneLogger::notification, "notification"},
    {&OrvaneLogger::privilege, "privilege"},
    {&OrvaneLogger::proxy, "proxy"},
    {&OrvaneLogger::push, "push"},
    {&OrvaneLogger::queue, "queue"},
    {&OrvaneLogger::scan, "scan"},
    {&OrvaneLogger::registration, "registration"},
    {&OrvaneLogger::orvaneupdater, "updater"},
    {&OrvaneLogger::mirlo, "mirlo"},
    {&OrvaneLogger::vexu, "vexu"},
    {&OrvaneLogger::sensor, "sensor"},
    {&OrvaneLogger::session, "session"},
    {&OrvaneLogger::session_dup, "session_dup"},
    {&OrvaneLogger::signing, "signing"},
    {&OrvaneLogger::pelko, "pelko"},
    {&OrvaneLogger::qyl, "qyl"},
    {&OrvaneLogger::sysext, "sysext"},
    {&OrvaneLogger::telemetry, "telemetry"},
    {&OrvaneLogger::useragent, "useragent"},
    {&OrvaneLogger::websocket, "websocket"},
    {&OrvaneLogger::xpc, "xpc"},
    {&OrvaneLogger::ztna, "ztna"},
    {&OrvaneLogger::configkinfold, "configkinfold"},
    {&OrvaneLogger::kinfolddlf, "kinfolddlf"},
    {&OrvaneLogger::diagnostics, "diagnostics"},
    {&OrvaneLogger::gantu, "gantu"},
};

// Five of these names, config, install, veriridiv, qyl and xpc, also stand in the table above and
// must share its handles. The "update" category here is separate from "updater" there.
const std::vector<Category> kKitCategories = {
    {&OrvaneKit::Logger::alcAdapter, "alcadapter"},
    {&OrvaneKit::Logger::config, "config"},
    {&OrvaneKit::Logger::install, "install"},
    {&OrvaneKit::Logger::veriridiv, "veriridiv"},
    {&OrvaneKit::Logger::qyl, "qyl"},
    {&OrvaneKit::Logger::update, "update"},
    {&OrvaneKit::Logger::xpc, "xpc"},
    {&OrvaneKit::Logger::osquery, "osquery"},
};

TEST(OrvaneLoggerTest, EachAccessorYieldsItsCategoryInTheProductSubsystem) {
  std::set<const Log*> distinct;
  for (const auto& c : kCategories) {
    const Log& handle = c.accessor();
    EXPECT_EQ(handle.subsystem(), "com.orvane.quarnel") << c.name;
    EXPECT_EQ(handle.category(), c.name);
    // Compares addresses: a second call must return the same object, not an equal copy.
    EXPECT_EQ(&c.accessor(), &handle) << c.name;
    distinct.insert(&handle);
  }
  // The set drops repeated addresses, so the sizes match only if no two accessors share a handle.
  // A duplicated row in the table would fail here too.
  EXPECT_EQ(distinct.size(), kCategories.size());
}

TEST(OrvaneLoggerTest, KitPropertiesShareHandlesWithOrvaneLogger) {
  for (const auto& c : kKitCategories) {
    EXPECT_EQ(c.accessor().subsystem(), "com.orvane.quarnel");
    EXPECT_EQ(c.accessor().category(), c.name);
  }
  EXPECT_EQ(&OrvaneKit::Logger::config(), &OrvaneLogger::config());
  EXPECT_EQ(&OrvaneKit::Logger::install(), &OrvaneLogger::install());
  EXPECT_EQ(&OrvaneKit::Logger::veriridiv(), &OrvaneLogger::veriridiv());
  EXPECT_EQ(&OrvaneKit::Logger::qyl(), &OrvaneLogger::qyl());
  EXPECT_EQ(&OrvaneKit::Logger::xpc(), &OrvaneLogger::xpc());

  platform::log::CaptureSink capture;
  OrvaneKit::Logger::update().debug("Attempt to bundle \"%{public}s\"", "/Library/x");
  // A handle reached through either class logs to the same sink, and the records come back in call
  // order, which the indexes below rely on.
  OrvaneLogger::xpc().log("Start service '%{public}@'", std::string("a"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].category, "update");
  EXPECT_EQ(records[0].message, "Attempt to bundle \"/Library/x\"");
  EXPECT_EQ(records[1].category, "xpc");
}

TEST(OrvaneLoggerTest, ConcurrentFirstCallsGetOneHandle) {
  constexpr int kThreads = 8;
  for (Accessor accessor : {&OrvaneLogger::yot, &OrvaneKit::Logger::osquery}) {
    // The latch holds the threads until all eight have arrived, so that the accessor calls overlap
    // as much as possible. It is declared before the threads and outlives them because they are
    // joined within this loop pass.
    std::latch start(kThreads);
    std::vector<const Log*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed; the joins make the results visible to the checks. The index is captured by value
        // because the loop goes on changing it.
        seen[i] = &accessor();
      });
    for (auto& t : threads) t.join();
    for (const Log* h : seen) EXPECT_EQ(h, seen[0]);
  }
}

// Runs in a fresh process, so no other test has made handles before.
TEST(OrvaneLoggerDeathTest, AnAccessorMakesOnlyItsOwnHandle) {
  // This style runs the test binary again for the child. A plain fork would inherit the handles
  // already made in this process, and the lookups below would find them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto onlyCacheExists = [] {
    OrvaneLogger::cache();
    // The lookup must not create a handle itself, or the loops below would find every category
    // present.
    bool ok = Log::existing(OrvaneLogger::kSubsystem, "cache") != nullptr;
    for (const auto& c : kCategories)
      if (std::string(c.name) != "cache")
        ok = ok && !Log::existing(OrvaneLogger::kSubsystem, c.name);
    // No exception is needed in this loop, since "cache" is not among the kit categories.
    for (const auto& c : kKitCategories)
      ok = ok && !Log::existing(OrvaneLogger::kSubsystem, c.name);
    return ok;
  };
  // The child can report only through its exit code, so the result becomes 0 or 1. _Exit leaves at
  // once, without running static destructors.
  EXPECT_EXIT(std::_Exit(onlyCacheExists() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
