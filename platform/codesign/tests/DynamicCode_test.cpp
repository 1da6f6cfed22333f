/*
 * Runs signed copies of the system shell as real child processes and checks how running code is
 * judged: by the image it runs now, its signer, the libraries mapped into it, and whether it is
 * stopped, dumpable or traced. The fixture signs the shell, a child runs it and talks over two
 * pipes, and a token taken for its pid is turned into a Code and held against one compiled
 * requirement. A test reads the child's first output before taking the token, because that output
 * proves the signed image is running. The last two tests need no child; they cover system
 * libraries and the token's byte form.
 */
#include "platform/codesign/Code.h"

#include "platform/codesign/HardenedRuntime.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace fs = std::filesystem;

namespace platform::codesign {
namespace {

using testing::TestPKI;

const char* kProduction =
    "certificate leaf[subject.O] = \"Orvane\" and anchor apple generic and certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[subject.OU] = "
    "\"9XK2PL4RW6\"";

// A child shell that says "a", waits for a line, then replaces itself with an unsigned shell
// that says "b" and waits on its standard input until the test ends.
class Child {
 public:
  // The array holds borrowed pointers into environ and extraEnvironment, which is enough because
  // the spawn is done before the constructor returns.
  explicit Child(const std::string& shell, const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<const char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& e : extraEnvironment) env.push_back(e.c_str());
    env.push_back(nullptr);
    // Close-on-exec keeps the child from inheriting these four descriptors. The copies that dup2
    // puts on 0 and 1 lack the flag, so they survive both the spawn and the script's own exec.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // exec keeps the pid and the start time, so one token names the process both before and after
    // its image changes.
    const char* argv[] = {shell.c_str(), "-c", "echo a; read x; exec /bin/sh -c 'echo b; read y'",
                          nullptr};
    EXPECT_EQ(posix_spawn(&pid_, shell.c_str(), &actions, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(env.data())),
              0);
    // The child's pipe ends are closed here too: while this process still held out[1], readLine
    // would block instead of seeing end of file when the child dies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    ::close(toChild_);
    ::close(fromChild_);
    // The guard matters after reap() or a failed spawn: kill(-1, SIGKILL) would signal every
    // process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Reads byte by byte so that nothing after the newline is swallowed. End of file or an error
  // also ends the line, so a dead child gives an empty or partial string and the caller's
  // comparison fails instead of hanging.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  // Ends the script's first read and so triggers its exec. The change of image is complete once
  // readLine() answers "b".
  void writeLine() { EXPECT_EQ(::write(toChild_, "\n", 1), 1); }
  // Waits as well as kills, so the pid is gone and not a zombie when this returns.
  void reap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

class DynamicCodeTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TestPKI::shared().installAnchors();
    requirement_ = Requirement::compile(kProduction);
  }

  // Without an identity the signature is ad hoc. The path is the same for every call, so a child
  // of an earlier copy must have ended first: Linux refuses to open a running executable for
  // writing. The runtime flag is what makes the process a hardened one for the tests below.
  std::string signedShell(std::optional<Identity> identity) {
    auto path = (tempRoot().root() / "sh").string();
    fs::copy_file("/bin/sh", path, fs::copy_options::overwrite_existing);
    SigningOptions o;
    o.identifier = "com.orvane.test.shell";
    o.identity = std::move(identity);
    o.flags = kCodeFlagRuntime;
    EXPECT_EQ(sign(path, o), kStatusSuccess);
    return path;
  }

  // A failed lookup is returned as it is, so kStatusNoSuchCode can come from finding the process
  // as well as from checking it.
  Status checkToken(const AuditToken& token) {
    std::shared_ptr<Code> code;
    Status status = Code::copyGuestWithAuditToken(token, &code);
    return status != kStatusSuccess ? status
                                    : checkValidity(*code, kNoNetworkAccess, requirement_.get());
  }

  RequirementRef requirement_;
};

TEST_F(DynamicCodeTest, RunningSignedChildPassesUntilItRunsOtherCode) {
  Child child(signedShell(TestPKI::shared().maker()));
  ASSERT_EQ(child.readLine(), "a");
  auto token = AuditToken::forPid(child.pid());
  ASSERT_TRUE(token);
  EXPECT_EQ(checkToken(*token), kStatusSuccess);

  // This Code is made while the signed image runs and is checked again after the exec, which shows
  // that an object already held does not keep an old verdict.
  std::shared_ptr<Code> byPid;
  ASSERT_EQ(Code::copyGuestWithPid(child.pid(), &byPid), kStatusSuccess);
  EXPECT_EQ(byPid->auditToken(), *token);
  SigningInformation info;
  ASSERT_EQ(copySigningInformation(*byPid, kDynamicInformation, &info), kStatusSuccess);
  EXPECT_EQ(info.identifier, "com.orvane.test.shell");
  EXPECT_EQ(info.flags & kCodeFlagRuntime, kCodeFlagRuntime);
  EXPECT_EQ(info.mainExecutable, (tempRoot().root() / "sh").string());

  // The same process, now running an unsigned image.
  child.writeLine();
  ASSERT_EQ(child.readLine(), "b");
  EXPECT_EQ(checkToken(*token), kStatusUnsigned);
  EXPECT_EQ(checkValidity(*byPid, 0, requirement_.get()), kStatusUnsigned);
}

TEST_F(DynamicCodeTest, ReusedOrVanishedPidIsNeverTakenForThePeer) {
  Child child(signedShell(TestPKI::shared().maker()));
  ASSERT_EQ(child.readLine(), "a");
  auto token = AuditToken::forPid(child.pid());
  ASSERT_TRUE(token);

  // A token taken from an earlier process that had this pid: another start time.
  AuditToken earlier = *token;
  // Same pid, different start time: this stands for a reused pid without waiting for the kernel to
  // hand the number out again.
  earlier.startTime -= 1;
  EXPECT_EQ(checkToken(earlier), kStatusNoSuchCode);

  // Taken while the child lives, so that after reap() a held Code, a fresh lookup by token and one
  // by pid are all tried against a process that is gone.
  std::shared_ptr<Code> code;
  ASSERT_EQ(Code::copyGuestWithAuditToken(*token, &code), kStatusSuccess);
  child.reap();
  EXPECT_EQ(checkValidity(*code, 0, requirement_.get()), kStatusNoSuchCode);
  EXPECT_EQ(checkToken(*token), kStatusNoSuchCode);
  std::shared_ptr<Code> gone;
  EXPECT_EQ(Code::copyGuestWithPid(token->pid, &gone), kStatusNoSuchCode);
}

TEST_F(DynamicCodeTest, ChildOfAnotherTeamOrAdHocFailsTheRequirement) {
  // The foreign identity brings a chain with another O and OU, the empty one no certificates at
  // all. Both signatures are intact, so the requirement is what fails.
  for (auto identity :
       {std::optional<Identity>(TestPKI::shared().foreign()), std::optional<Identity>()}) {
    Child child(signedShell(identity));
    ASSERT_EQ(child.readLine(), "a");
    auto token = AuditToken::forPid(child.pid());
    ASSERT_TRUE(token);
    EXPECT_EQ(checkToken(*token), kStatusRequirementFailed);
  }
}

// A signed hardened process is only valid while it runs nothing but its own image, system
// libraries and code of its own team, and while nobody traces it.
TEST_F(DynamicCodeTest, HardenedProcessWithInjectedCodeIsRefused) {
  auto shell = signedShell(TestPKI::shared().maker());
  auto library = (tempRoot().root() / "injected.so").string();
  fs::copy_file(testing::injectedLibraryPath(), library);
  {
    // The loader maps a preloaded library before the shell's main runs, so it is in the process by
    // the time "a" arrives. The inner scope ends this child before the library is signed under the
    // same path.
    Child injected(shell, {"LD_PRELOAD=" + library});
    ASSERT_EQ(injected.readLine(), "a");
    std::string error;
    std::shared_ptr<Code> code;
    ASSERT_EQ(Code::copyGuestWithPid(injected.pid(), &code), kStatusSuccess);
    EXPECT_EQ(checkValidity(*code, 0, requirement_.get(), &error), kStatusGuestInvalid);
    // The message must name the library, which ties the refusal to it and not to some other state
    // of the process.
    EXPECT_NE(error.find(library), std::string::npos) << error;
  }
  // The same library signed by the maker's team may run in the process; by another team not.
  SigningOptions o;
  o.identifier = "com.orvane.test.library";
  // The shell stays signed by the maker, so the library's signer is the one thing that differs
  // between the passes.
  for (bool maker : {true, false}) {
    o.identity = maker ? TestPKI::shared().maker() : TestPKI::shared().foreign();
    ASSERT_EQ(sign(library, o), kStatusSuccess);
    Child loaded(shell, {"LD_PRELOAD=" + library});
    ASSERT_EQ(loaded.readLine(), "a");
    auto token = AuditToken::forPid(loaded.pid());
    ASSERT_TRUE(token);
    EXPECT_EQ(checkToken(*token), maker ? kStatusSuccess : kStatusGuestInvalid);
  }
}

// Stopped, someone may be about to take it (a tracer that let go of it with SIGSTOP): refused
// until it runs again.
TEST_F(DynamicCodeTest, StoppedHardenedProcessIsRefusedUntilItRunsAgain) {
  Child child(signedShell(TestPKI::shared().maker()));
  ASSERT_EQ(child.readLine(), "a");
  auto token = AuditToken::forPid(child.pid());
  ASSERT_TRUE(token);
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  int status = 0;
  // Signals take effect asynchronously. Waiting for the reported stop, and below for the reported
  // continue, keeps the check from seeing the state before the signal.
  ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(checkToken(*token), kStatusGuestInvalid);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  ASSERT_EQ(::waitpid(child.pid(), &status, WCONTINUED), child.pid());
  EXPECT_EQ(checkToken(*token), kStatusSuccess);
}

// Still dumpable (a program whose start hook has not run; the signed shell has none): anyone of
// its user may attach to it, so a process of a user is refused. The same program run from a file
// its user may not read starts not dumpable, and passes. (Root's processes only root may attach
// to: dumpable is not judged for them.)
TEST_F(DynamicCodeTest, DumpableHardenedProcessOfAUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the process as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  const std::string shell = signedShell(TestPKI::shared().maker());
  struct Case {
    mode_t mode;
    Status expected;
  };
  // The file belongs to root, so nobody gets the last digit of the mode: 5 in 0755 allows reading
  // and running, 1 in 0711 running alone.
  for (const Case& c : {Case{0755, kStatusGuestInvalid}, Case{0711, kStatusSuccess}}) {
    SCOPED_TRACE(c.mode == 0755 ? "dumpable" : "not dumpable");
    ASSERT_EQ(::chmod(shell.c_str(), c.mode), 0);
    // The forked child holds in[1] too. Without close-on-exec its shell would keep its own input
    // open, never see end of file, and the waitpid at the end would hang.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Forked by hand because the user must change between fork and exec, which Child has no step
    // for.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Groups and gid go first: after setuid the process no longer has the privilege to change
      // them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::execl(shell.c_str(), shell.c_str(), "-c", "echo a; read x", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char ch = 0;
    // One byte proves the exec took place. If the child gave up earlier, its end of the pipe
    // closes and read returns 0.
    ASSERT_EQ(::read(out[0], &ch, 1), 1);
    auto token = AuditToken::forPid(pid);
    ASSERT_TRUE(token);
    EXPECT_EQ(checkToken(*token), c.expected);
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(DynamicCodeTest, TracedHardenedProcessIsRefused) {
  Child child(signedShell(TestPKI::shared().maker()));
  ASSERT_EQ(child.readLine(), "a");
  auto token = AuditToken::forPid(child.pid());
  ASSERT_TRUE(token);
  // Passing first shows that the refusal below comes from the tracer.
  ASSERT_EQ(checkToken(*token), kStatusSuccess);
  // PTRACE_SEIZE attaches without stopping the child, so this is not the stopped case again.
  if (::ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) != 0) {
    GTEST_SKIP() << "this process may not trace its child: " << std::strerror(errno);
  }
  // Linux ties tracing to a thread, hence gettid and not getpid.
  EXPECT_EQ(detail::tracerOf(child.pid()), static_cast<long>(::gettid()));
  EXPECT_EQ(checkToken(*token), kStatusGuestInvalid);
}

TEST(HardenedRuntime, SystemLibrariesAreRootOwnedFilesOfTheSystemFolders) {
  std::string libc;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The columns before the path hold no slash, so the first one starts the path.
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find("libc.so") != std::string::npos) {
      libc = line.substr(slash);
    }
  }
  ASSERT_FALSE(libc.empty());
  EXPECT_TRUE(isSystemLibrary(libc));
  // In turn: a system prefix that ".." leads out of, a system name in the wrong folder, and a file
  // that does not exist.
  EXPECT_FALSE(isSystemLibrary("/usr/lib/../../tmp/x.so"));
  EXPECT_FALSE(isSystemLibrary("/tmp/libc.so.6"));
  EXPECT_FALSE(isSystemLibrary("/usr/lib/does-not-exist.so"));
}

TEST(AuditToken, SocketPeerAndBytes) {
  int fds[2];
  // This process made both ends, so the peer's token must equal its own, start time included.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  auto peer = AuditToken::forSocketPeer(fds[0]);
  auto self = AuditToken::forPid(::getpid());
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(self);
  EXPECT_EQ(*peer, *self);
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_GT(self->startTime, 0u);

  auto bytes = self->bytes();
  EXPECT_EQ(AuditToken::fromBytes(bytes.data(), bytes.size()), *self);
  // Input that makes no token gives nullopt: 32 zero bytes, a real token cut to 31 bytes, and a
  // descriptor that is no socket.
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(AuditToken::fromBytes(zero.data(), zero.size()), std::nullopt);
  EXPECT_EQ(AuditToken::fromBytes(bytes.data(), 31), std::nullopt);
  EXPECT_EQ(AuditToken::forSocketPeer(-1), std::nullopt);
}

}  // namespace
}  // namespace platform::codesign
