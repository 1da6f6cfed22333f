#include "platform/testing/Wait.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/TempRoot.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The change comes from another thread after the first check; the bound between checks is far
// beyond the safety net, so only the change can end the wait in time.
TEST(WaitTest, AChangeOfAWatchedPathWakesTheCheck) {
  struct Case {
    const char* what;
    bool fileAtStart;
  };
  for (const Case& c : {Case{"the file is written", true}, Case{"the file appears", false}}) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    const fs::path folder = root.root() / "logs", file = folder / "service.log";
    fs::create_directories(folder);
    if (c.fileAtStart) std::ofstream(file) << "starting\n";
    std::thread writer;
    const auto started = std::chrono::steady_clock::now();
    const bool held = waitUntil(
        {folder.string(), file.string()},
        [&] {
          if (!writer.joinable())
            writer = std::thread([&] { std::ofstream(file, std::ios::app) << "ready\n"; });
          return readText(file).find("ready") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::hours(1));
    writer.join();
    EXPECT_TRUE(held);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST(WaitTest, FalseWhenTheSafetyNetPassesFirst) {
  TempRoot root;
  EXPECT_FALSE(waitUntil(
      {root.root().string()}, [] { return false; }, std::chrono::milliseconds(50),
      std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace platform::testing
