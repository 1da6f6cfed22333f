/*
 * Tests a background service from two sides. For the signal test this program starts itself again
 * as a child, which runs the service's main function while the parent sends signals and reads its
 * standard output. The fixture tests drive the shared service object inside this process and look
 * at what the delegate recorded. The service is one object per process, so the fixture resets it
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/VLBackgroundService.h"
#include "platform/log/CaptureSink.h"
#include "platform/sys/Process.h"
#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

using platform::foundation::Notification;

namespace {

using namespace std::chrono_literals;

// Writes each notification it receives to standard output, so that a parent process sees them.
class RecordingDelegate : public VLBackgroundServiceDelegate {
 public:
  void backgroundServiceDidFinishLaunching(const Notification& n) override {
    record("did-finish-launching", n);
  }
  void backgroundServiceWillTerminate(const Notification& n) override {
    record("will-terminate", n);
  }
  std::vector<std::string> received;

 private:
  void record(const std::string& what, const Notification& n) {
    // The entry is kept for tests in this process and written out for a parent. A direct write
    // reaches the parent at once, while printf could hold the line in its buffer when the output
    // is not a terminal.
    received.push_back(what);
    const bool fromService = n.object == VLBackgroundService::sharedBackgroundService();
    // Comparing the sender with the shared service lets the parent tell from the text alone that
    // the service itself posted the notification.
    const std::string line = what + (fromService ? " from service\n" : " from elsewhere\n");
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }
};

// Registration happens during static initialisation, before a test runs, so the name can be looked
// up in the child as well as in this process.
const bool registered = [] {
  VLBackgroundServiceDelegateRegistry::registerClass<RecordingDelegate>("RecordingDelegate");
  return true;
}();

constexpr const char* kChildVariable = "ORV_BACKGROUND_SERVICE_CHILD";

// The daemon side of BackgroundServiceProcess: only runs in the child started below.
TEST(BackgroundServiceChild, DISABLED_Main) {
  // Without the variable, an ordinary run that includes disabled tests would start a service here
  // and wait for a signal nobody sends.
  if (!std::getenv(kChildVariable)) GTEST_SKIP();
  // The strings provide the writable, null-terminated buffers that argv needs. The single byte FF
  // is not valid UTF-8, so the parent expects the replacement character EF BF BD in its place,
  // while the accented letter must come through unchanged.
  std::string a0 = "service", a1 = "--flag", a2 = "caf\xC3\xA9", a3 = "bad\xFF";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const int rc = VLBackgroundServiceMain("RecordingDelegate", 4, argv);
  std::string args;
  for (const auto& a : VLBackgroundService::sharedBackgroundService()->commandLineArguments()) {
    args += "[" + a + "]";
  }
  std::printf("arguments %s\nreturned %d\n", args.c_str(), rc);
  // _Exit does not flush stdio buffers, so without this call the "returned" line that the parent
  // waits for could be lost.
  std::fflush(stdout);
  // Leaving here makes rc the exit status; going back into the test runner would replace it with
  // the runner's own result.
  std::_Exit(rc);
}

// This test program again, running only BackgroundServiceChild.DISABLED_Main, its standard output
// read line by line.
class Child {
 public:
  Child() {
    // The variable reaches the child through the environment it inherits; this process keeps it
    // only while the child starts.
    ::setenv(kChildVariable, "1", 1);
    // Catching the error here lets the unsetenv below run after a failed start too, so the
    // variable does not stay set in this process.
    try {
      peer_ = std::make_unique<platform::testing::PeerProcess>(
          platform::sys::executablePath(::getpid()).value_or(""),
          std::vector<std::string>{"--gtest_filter=BackgroundServiceChild.DISABLED_Main",
                                   "--gtest_also_run_disabled_tests"});
    } catch (const std::runtime_error&) {
    }
    ::unsetenv(kChildVariable);
  }

  // After a failed start this is -1. Check it before calling waitFor or wait, since both
  // dereference peer_.
  pid_t pid() const { return peer_ ? peer_->pid() : -1; }
  const std::string& output() const { return output_; }

  // Reads until the output holds `text` or the child closes its end; the time-out is a safety net.
  bool waitFor(const std::string& text, std::chrono::seconds safetyNet = 60s) {
    // One deadline covers all the lines: readLine is given just the time still left, so a child
    // that keeps printing cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + safetyNet;
    // The whole output so far is searched, so text that has already arrived is found without
    // reading again. The newline is put back after each line, which lets callers match a complete
    // line ending.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = peer_->readLine(left);
      if (!line) return false;
      output_ += *line + "\n";
    }
    return true;
  }

  // Its exit status, -1 when a signal ended it.
  int wait() { return peer_->wait(); }

 private:
  std::unique_ptr<platform::testing::PeerProcess> peer_;
  std::string output_;
};

TEST(BackgroundServiceProcess, EndsCleanlyOnSIGTERMWithBothNotifications) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  // The signals below must wait for this line. Before the service has set up its signal handling,
  // the default action of SIGHUP would end the child.
  ASSERT_TRUE(child.waitFor("did-finish-launching from service\n")) << child.output();
  EXPECT_NE(child.output().find("Starting up: VLBackgroundServiceMain,252\n"), std::string::npos);

  // Ignored: the daemon goes on and still ends normally below.
  ::kill(child.pid(), SIGHUP);
  ::kill(child.pid(), SIGPIPE);

  // Taken before the signal is sent, so a slow machine can only lengthen the measured time and
  // cannot break the check for a minimum.
  const auto sent = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGTERM);
  // The child prints this after VLBackgroundServiceMain has come back, so SIGTERM must lead to a
  // normal return. The notifications were written earlier and are in the output by now.
  ASSERT_TRUE(child.waitFor("returned 0\n")) << child.output();
  const auto finished = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait(), 0) << "-1: a signal ended it";

  const std::string& out = child.output();
  const auto terminate = out.find("will-terminate from service\n");
  ASSERT_NE(terminate, std::string::npos) << out;
  EXPECT_LT(out.find("did-finish-launching"), terminate);
  EXPECT_GE(finished - sent, 450ms);  // half a second of further run-loop time
  EXPECT_NE(out.find("arguments [service][--flag][caf\xC3\xA9][bad\xEF\xBF\xBD]\n"),
            std::string::npos)
      << out;
}

class BackgroundService : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { VLBackgroundService::resetSharedForTesting(); }
  void TearDown() override { VLBackgroundService::resetSharedForTesting(); }
};

TEST_F(BackgroundService, IsASingletonWithOneDelegate) {
  // init must throw before the shared service exists and, at the end of this test, also
  // afterwards. The handler below takes std::logic_error, so the exception type has to derive from
  // it.
  EXPECT_THROW(VLBackgroundService::init(), VLBackgroundService::InternalInconsistencyException);
  try {
    VLBackgroundService::init();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "VLBackgroundService is a Singleton and as such cannot be initialized using "
                 "init. Use sharebackgroundService instead ");
  }

  const auto service =
      VLBackgroundService::sharedBackgroundServiceWithDelegateClass("RecordingDelegate");
  EXPECT_EQ(service, VLBackgroundService::sharedBackgroundService());
  // A copy has to be the same object, or there would be two services in one process.
  EXPECT_EQ(service->copy(), service);
  const auto delegate = service->delegate();
  ASSERT_TRUE(std::dynamic_pointer_cast<RecordingDelegate>(delegate));
  EXPECT_FALSE(service->shouldTerminate());
  // The class name counts only while there is no delegate: a later call with another name neither
  // throws nor replaces the first one.
  EXPECT_EQ(VLBackgroundService::sharedBackgroundServiceWithDelegateClass("Other")->delegate(),
            delegate);
  EXPECT_THROW(VLBackgroundService::init(), VLBackgroundService::InternalInconsistencyException);
}

TEST_F(BackgroundService, UnknownDelegateClassIsRefused) {
  try {
    VLBackgroundService::sharedBackgroundServiceWithDelegateClass("NoSuchDelegate");
    FAIL() << "no exception";
  } catch (const VLBackgroundService::InternalInconsistencyException& e) {
    EXPECT_STREQ(e.what(), "Could not construct a class from NoSuchDelegate");
  }
  // A refused class name must not leave a half-made delegate behind.
  EXPECT_FALSE(VLBackgroundService::sharedBackgroundService()->delegate());
}

TEST_F(BackgroundService, RunLoopWithoutSourcesEndsAtOnceAndStillAnnouncesTheEnd) {
  platform::log::CaptureSink capture;
  const auto service =
      VLBackgroundService::sharedBackgroundServiceWithDelegateClass("RecordingDelegate");
  auto delegate = std::dynamic_pointer_cast<RecordingDelegate>(service->delegate());
  std::string name = "daemon";
  char* argv[] = {name.data(), nullptr};
  const auto started = std::chrono::steady_clock::now();
  service->_runWithArgs(VLBackgroundService::packArguments(1, argv));
  // A run loop that waited for sources would never return; the bound only keeps a slow machine
  // from mattering.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The flag is set although nobody called terminate, and the delegate still gets both
  // notifications, in the same order as after a signal.
  EXPECT_TRUE(service->shouldTerminate());
  EXPECT_TRUE(capture.contains("Error! Could not run the main runloop"));
  EXPECT_EQ(delegate->received,
            (std::vector<std::string>{"did-finish-launching", "will-terminate"}));
  EXPECT_EQ(service->commandLineArguments(), std::vector<std::string>{"daemon"});
  // Two pointers, the argument and the null that ends argv: 16 bytes where a pointer takes 8.
  EXPECT_EQ(service->nativeCommandLineArguments().size(), 2 * sizeof(void*));
}

TEST_F(BackgroundService, TerminationIsAnnouncedOnlyWhenAsked) {
  const auto service =
      VLBackgroundService::sharedBackgroundServiceWithDelegateClass("RecordingDelegate");
  auto delegate = std::dynamic_pointer_cast<RecordingDelegate>(service->delegate());
  // Without a request this must notify nobody. After terminate, the two calls together announce
  // the end once.
  service->_finalizeTermination();
  EXPECT_TRUE(delegate->received.empty());
  service->terminate(nullptr);
  EXPECT_TRUE(service->shouldTerminate());
  service->_finalizeTermination();
  EXPECT_EQ(delegate->received, std::vector<std::string>{"will-terminate"});
}

}  // namespace
