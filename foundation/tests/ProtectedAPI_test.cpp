/*
 * Exercises a guard that runs a block only if no marker file for its identifier is present, and
 * that also loads a library and looks up its symbols. A run creates the marker, calls the block
 * and removes the marker again, even when the block throws. The return value tells whether the
 * block was run, not whether the marker could be handled: trouble with creating or removing it is
 * only logged. Guards share state through the marker path alone, which is built from the
 * identifier and the process id.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "foundation/OVNProtectedAPI.h"
#include "platform/log/CaptureSink.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Error;

class ProtectedAPI : public platform::testing::TempRootTest {
 protected:
  // Marker files go into this directory of the temporary root, so it must exist before a guard
  // runs; one test below names a missing directory to see creation fail.
  void SetUp() override { tempRoot().makeDirectory("/tmp"); }
};

TEST_F(ProtectedAPI, MarkerPathNamesIdentifierAndProcess) {
  const auto guard = OVNProtectedAPI::protectedAPIForId("translocation");
  // For process 1234 the file name would be
  // com.orvane.foundation.protectedAPI.translocation.1234.txt.
  EXPECT_EQ(guard->apiProtectionMarkerPath(),
            (tempRoot().path("/tmp") / ("com.orvane.foundation.protectedAPI.translocation." +
                                        std::to_string(getpid()) + ".txt"))
                .string());
}

TEST_F(ProtectedAPI, LoadsLibrariesAndSymbols) {
  OVNProtectedAPI guard("loader");
  Error error("", 0);
  // Asking for a symbol before a library is loaded gives code 10000, the same code as a failed
  // load; a symbol missing from a loaded library gives 10001.
  EXPECT_EQ(guard.loadSymbol("cos", &error), nullptr);
  EXPECT_EQ(error.domain(), "com.orvane.endpoint.foundation");
  EXPECT_EQ(error.code(), 10000);
  EXPECT_EQ(error.localizedDescription(),
            "Symbol loading failed due to Framework not being loaded.");

  EXPECT_FALSE(guard.loadFramework(tempRoot().path("/Library/None.framework/None"), &error));
  EXPECT_EQ(error.code(), 10000);
  EXPECT_NE(error.localizedDescription().find("None"), std::string::npos);  // the loader's text

  ASSERT_TRUE(guard.loadFramework("libm.so.6", &error));
  void* handle = guard.handle();
  // Once a library is loaded, a further call succeeds without looking at the path, so this missing
  // file does no harm and the handle stays the same.
  EXPECT_TRUE(guard.loadFramework("/no/such/library.so"));  // already loaded: kept
  EXPECT_EQ(guard.handle(), handle);

  // The lookup carries no type, so the cast must match the real signature of cos, double to
  // double.
  auto* cosine = reinterpret_cast<double (*)(double)>(guard.loadSymbol("cos", &error));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  EXPECT_EQ(guard.loadSymbol("no_such_symbol_here", &error), nullptr);
  EXPECT_EQ(error.code(), 10001);
  EXPECT_NE(error.localizedDescription().find("no_such_symbol_here"), std::string::npos);
}

TEST_F(ProtectedAPI, MarkerExistsOnlyWhileTheBlockRuns) {
  OVNProtectedAPI guard("run");
  const fs::path marker = guard.apiProtectionMarkerPath();
  bool sawMarker = false;
  EXPECT_TRUE(guard.protectedExecutionUsingBlock([&] { sawMarker = fs::exists(marker); }));
  EXPECT_TRUE(sawMarker);
  EXPECT_FALSE(fs::exists(marker));
  // Only the marker is removed; its directory stays.
  EXPECT_EQ(fs::status(marker.parent_path()).type(), fs::file_type::directory);
}

TEST_F(ProtectedAPI, MarkerLeftBehindSkipsEveryRun) {
  OVNProtectedAPI guard("stale");
  tempRoot().writeFile(("/tmp/" + fs::path(guard.apiProtectionMarkerPath()).filename().string()),
                       "");
  int runs = 0;
  EXPECT_FALSE(guard.protectedExecutionUsingBlock([&] { ++runs; }));
  // A new guard object with the same identifier arrives at the same path and is refused too, while
  // "other" has a path of its own and runs.
  EXPECT_FALSE(OVNProtectedAPI("stale").protectedExecutionUsingBlock([&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(OVNProtectedAPI("other").protectedExecutionUsingBlock([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST_F(ProtectedAPI, GuardsOfOneIdentifierExcludeEachOther) {
  OVNProtectedAPI outer("shared");
  OVNProtectedAPI inner("shared");
  bool innerRan = false;
  // Starts as true so that the later check passes only if the inner call really ran and returned
  // false.
  bool innerAnswer = true;
  // The outer marker exists while its block runs, so the inner guard finds it and skips its own
  // block. Nesting guards of one identifier therefore never runs the inner work.
  EXPECT_TRUE(outer.protectedExecutionUsingBlock(
      [&] { innerAnswer = inner.protectedExecutionUsingBlock([&] { innerRan = true; }); }));
  EXPECT_FALSE(innerAnswer);
  EXPECT_FALSE(innerRan);
}

TEST_F(ProtectedAPI, MarkerThatCannotBeMadeStillRunsTheBlock) {
  platform::log::CaptureSink capture;
  OVNProtectedAPI guard("nofolder");
  // The parent directory does not exist, so creation fails. The block runs all the same, and since
  // no marker was made, no removal is attempted or logged.
  guard.setApiProtectionMarkerPath(tempRoot().path("/missing/marker.txt"));
  bool ran = false;
  EXPECT_TRUE(guard.protectedExecutionUsingBlock([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture.contains("Unable to create the file: " + guard.apiProtectionMarkerPath()));
  EXPECT_FALSE(capture.contains("Failed to remove the file"));
}

TEST_F(ProtectedAPI, PlantedLinkDoesNotRedirectTheMarker) {
  OVNProtectedAPI guard("link");
  const fs::path target = tempRoot().path("/etc/victim");
  // The link points at a file that does not exist. It does not count as a marker, so the run is
  // not skipped, yet it occupies the name and makes creation fail.
  fs::create_symlink(target, guard.apiProtectionMarkerPath());  // dangling: not a marker
  platform::log::CaptureSink capture;
  bool ran = false;
  EXPECT_TRUE(guard.protectedExecutionUsingBlock([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(guard.apiProtectionMarkerPath()));  // not ours to remove
  EXPECT_TRUE(capture.contains("Unable to create the file: " + guard.apiProtectionMarkerPath()));
}

TEST_F(ProtectedAPI, MarkerGoesAwayWhenTheBlockThrowsOrIsLoggedWhenItCannot) {
  OVNProtectedAPI guard("throws");
  // The exception passes through to the caller after the marker is gone. A marker left here would
  // make the run below return false.
  EXPECT_THROW(guard.protectedExecutionUsingBlock([] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(guard.apiProtectionMarkerPath()));

  platform::log::CaptureSink capture;
  // The block deletes the marker itself, so the guard's own removal finds nothing and logs ENOENT,
  // while the call still returns true.
  EXPECT_TRUE(
      guard.protectedExecutionUsingBlock([&] { fs::remove(guard.apiProtectionMarkerPath()); }));
  EXPECT_TRUE(capture.contains("Failed to remove the file: " + guard.apiProtectionMarkerPath() +
                               " internal issue: " + Error::posix(ENOENT).description()));
}

}  // namespace
