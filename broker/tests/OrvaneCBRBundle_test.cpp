// The built OrvaneCBR.bundle, installed as the helper tool installs it, started on demand by the
// job supervisor for the first brokered call.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/testing/BrokeredTest.h"
#include "platform/foundation/Task.h"

namespace {

namespace fs = std::filesystem;

// Stages the built bundle under a temporary root, starts a supervisor process on it and makes one
// brokered call. The supervisor is held in the fixture so that TearDown can end it even when an
// assertion leaves the test early.
class OrvaneCBRBundleTest : public BrokeredTest {
 protected:
  void TearDown() override {
    // Null when the test was skipped or failed before the supervisor was started.
    if (launchd_) {
      ::kill(launchd_->pid(), SIGTERM);  // the supervisor ends its jobs
      launchd_->wait();
    }
  }
  std::unique_ptr<PeerProcess> launchd_;
};

TEST_F(OrvaneCBRBundleTest, TheSupervisorStartsTheInstalledBrokerForTheFirstCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "the job supervisor runs as root: this test needs root";
  const fs::path installed = tempRoot().path("/Library/OrvaneCBR/OrvaneCBR.bundle");
  fs::create_directories(installed.parent_path());
  fs::copy(ORVANE_CBR_BUNDLE, installed, fs::copy_options::recursive);
  fs::create_directories(tempRoot().path("/Library/LaunchDaemons"));
  // The job's plist must be in place before the supervisor starts, since no later step here loads
  // it.
  fs::create_symlink(installed / "Contents/Resources/com.orvane.orvanecbr.plist",
                     tempRoot().path("/Library/LaunchDaemons/com.orvane.orvanecbr.plist"));
  launchd_ = std::make_unique<PeerProcess>(LAUNCHD_PROGRAM,
                                           std::vector<std::string>{"--throttle-ms", "0"});
  ASSERT_TRUE(launchd_->waitForLine("launchd: ready"));

  std::promise<std::pair<std::optional<std::string>, std::optional<std::string>>> answer;
  OVNOrvaneXPCBroker().versionWithReply(
      [&](std::optional<std::string> version, std::optional<std::string> error) {
        answer.set_value({version, error});
      });
  // Taking the future after the call loses nothing: a reply that has already arrived stays in the
  // promise's shared state.
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [version, error] = future.get();
  EXPECT_EQ(version, std::optional<std::string>("1.4")) << error.value_or("");

  // The broker runs from the installed bundle, as the supervisor's job.
  platform::foundation::Task list;
  list.setLaunchPath(LAUNCHCTL_PROGRAM);
  list.setArguments({"list"});
  auto out = platform::foundation::Pipe::make();
  list.setStandardOutput(platform::foundation::Task::Stream::pipe(out));
  ASSERT_TRUE(list.launch());
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(out->readDescriptor(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
  // Wait only once the pipe is drained to its end; a child blocked on a full pipe would never
  // exit.
  list.waitUntilExit();
  // The tab and newline around the label make it match as the whole last column, not as part of a
  // longer label.
  auto at = text.find("\tcom.orvane.orvanecbr\n");
  ASSERT_NE(at, std::string::npos) << text;
  // Takes the first column of the matched line. For "7\t0\tcom.orvane.orvanecbr\n" at the start of
  // the text, at is 3 and rfind gives npos, which wraps to start 0; the first tab is at 1, so the
  // length is 1 and the result "7".
  const std::string pid =
      text.substr(text.rfind('\n', at) + 1,
                  text.find('\t', text.rfind('\n', at) + 1) - text.rfind('\n', at) - 1);
  // A job that is loaded but has no running process is listed with "-".
  ASSERT_NE(pid, "-");
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), installed / "Contents/MacOS/OrvaneCBR");
}

}  // namespace
