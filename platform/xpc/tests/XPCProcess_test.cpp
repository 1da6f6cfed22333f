// The layer between real processes: an endpoint handed through a third process still connects,
// a peer that dies answers every pending call once, through the error handler, and a process
// that returns from main amid live connections ends cleanly.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iostream>
#include <string_view>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "platform/codesign/testing/ChildProcess.h"
#include "platform/sys/Paths.h"
#include "platform/testing/OtherUsers.h"
#include "platform/testing/TempRootTest.h"
#include "platform/xpc/XPC.h"
#include "platform/xpc/tests/TestProtocol.h"

extern char** environ;

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using platform::codesign::testing::ChildProcess;
using platform::foundation::Error;
using testing::ExportingDelegate;
using testing::TestService;
using testing::XPCTestProtocol;

// The runtime directory exists, as on a running system: tests bind service sockets themselves.
class XPCProcessTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override { platform::sys::runtimeDirectory(); }
};

pid_t readyPid(ChildProcess& child) {
  std::istringstream in(child.readLine());
  std::string word;
  pid_t pid = 0;
  in >> word >> pid;
  EXPECT_EQ(word, "ready");
  return pid;
}

std::shared_ptr<XPCConnection> connectByName(const std::string& name) {
  auto c = XPCConnection::initWithMachServiceName(name);
  c->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
  c->resume();
  return c;
}

// Every program of the build is signed with the hardened runtime: it starts not dumpable and
// refuses to start with code injected through the dynamic loader's variables.
TEST_F(XPCProcessTest, SignedProgramsStartHardened) {
  {
    ChildProcess peer(XPC_TEST_PEER, {"dumpable", "-"});
    EXPECT_EQ(peer.readLine(), "0");
  }
  for (const char* variable :
       {"LD_PRELOAD=/nonexistent.so", "LD_AUDIT=/nonexistent.so", "LD_LIBRARY_PATH=/nonexistent"}) {
    SCOPED_TRACE(variable);
#if defined(__SANITIZE_THREAD__)
    if (std::string_view(variable).starts_with("LD_AUDIT")) {
      // The ThreadSanitizer runtime cannot be loaded beside an audit interface at all (no static
      // TLS left), so the program never reaches its own check; the other builds test this case.
      std::cout << "[ SKIPPED  ] LD_AUDIT under ThreadSanitizer: its runtime cannot load with an "
                   "audit interface\n";
      continue;
    }
#endif
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable));
    env.push_back(nullptr);
    const char* argv[] = {XPC_TEST_PEER, "dumpable", "-", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(
        posix_spawn(&pid, XPC_TEST_PEER, &actions, nullptr, const_cast<char**>(argv), env.data()),
        0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 126);
  }
}

TEST_F(XPCProcessTest, EndpointHandedThroughAThirdProcessStillConnects) {
  // This process listens anonymously; a keeper process holds the endpoint; a third process
  // fetches it from the keeper and connects to us through it.
  auto delegate = std::make_shared<ExportingDelegate>(std::make_shared<TestService>());
  auto listener = XPCListener::anonymousListener();
  listener->setDelegate(delegate);
  ASSERT_TRUE(listener->resume());

  ChildProcess keeper(XPC_TEST_PEER, {"serve", "com.orvane.test.keeper"});
  pid_t keeperPid = readyPid(keeper);
  auto toKeeper = connectByName("com.orvane.test.keeper");
  std::promise<void> kept;
  toKeeper->remoteObjectProxy<XPCTestProtocol>()->keepEndpoint(listener->endpoint(),
                                                               [&] { kept.set_value(); });
  ASSERT_EQ(kept.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(toKeeper->processIdentifier(), keeperPid);

  ChildProcess third(XPC_TEST_PEER, {"fetch", "com.orvane.test.keeper"});
  // The third process got our echo and saw this process as the endpoint's server.
  EXPECT_EQ(third.readLine(), "echo: through " + std::to_string(::getpid()));
  // And we saw the third process as the client.
  auto accepted = delegate->accepted();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]->processIdentifier(), third.pid());

  toKeeper->invalidate();
  delegate->invalidateAll();
  listener->invalidate();
}

TEST_F(XPCProcessTest, PeerThatDiesFailsPendingCallsOnceAndInterrupts) {
  ChildProcess server(XPC_TEST_PEER, {"serve", "com.orvane.test.dying"});
  readyPid(server);
  auto c = connectByName("com.orvane.test.dying");
  auto interrupted = std::make_shared<std::promise<void>>();
  auto interruptions = std::make_shared<std::atomic<int>>(0);
  c->setInterruptionHandler([interrupted, interruptions] {
    if ((*interruptions)++ == 0) interrupted->set_value();
  });
  auto errors = std::make_shared<std::atomic<int>>(0);
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::promise<std::int64_t>>();
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([errors, failed](const Error& e) {
     if ((*errors)++ == 0) failed->set_value(e.code());
   })->hold([replies] { (*replies)++; });
  // The hold has arrived once a later call is answered.
  std::promise<void> synced;
  c->remoteObjectProxy<XPCTestProtocol>()->echo(
      "sync", [&](std::optional<std::string>) { synced.set_value(); });
  ASSERT_EQ(synced.get_future().wait_for(20s), std::future_status::ready);

  server.reap();
  auto f = failed->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), NSXPCConnectionInterrupted);
  ASSERT_EQ(interrupted->get_future().wait_for(20s), std::future_status::ready);

  // Nothing serves the name now: the next call invalidates the connection.
  std::promise<std::int64_t> after;
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&](const Error& e) {
     after.set_value(e.code());
   })->echo("x", [&](std::optional<std::string>) { after.set_value(0); });
  auto af = after.get_future();
  ASSERT_EQ(af.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(af.get(), NSXPCConnectionInvalid);
  EXPECT_EQ(errors->load(), 1);
  EXPECT_EQ(replies->load(), 0);
  EXPECT_EQ(interruptions->load(), 1);
  c->invalidate();
}

// A service started on demand: this process binds and listens, a child adopts the socket (as
// from a job supervisor) and accepts. The client's peer is the child that accepted, never the
// process that listens; with the privileged option both must be root.
TEST_F(XPCProcessTest, HandedOverSocketsNameTheAcceptingProcessAsThePeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  const std::string name = "com.orvane.test.handed";
  // The server that is not root runs a copy in the root (the build folder may be closed to it),
  // and reaches its socket's folder there.
  std::string why;
  const auto peer = platform::testing::copyProgramForOtherUsers(tempRoot(), XPC_TEST_PEER,
                                                                "/usr/libexec/xpc_test_peer", &why);
  if (!peer) GTEST_SKIP() << why;
  const std::string path = XPCListener::socketPathForService(name);
  int listening = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // inherited: no close-on-exec
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::chmod(path.c_str(), 0666);
  ASSERT_EQ(::listen(listening, 8), 0);

  for (uid_t uid : {uid_t{0}, uid_t{65534}}) {
    SCOPED_TRACE("server uid " + std::to_string(uid));
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const std::string handed = name + "=" + std::to_string(listening);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::setenv(XPCListener::kInheritedSocketsVariable, handed.c_str(), 1);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
      ::execl(peer->c_str(), peer->c_str(), "serve", name.c_str(), static_cast<char*>(nullptr));
      ::_exit(91);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string line;
    char ch;
    while (::read(fromChild[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ASSERT_EQ(line, "ready " + std::to_string(child));

    auto plain = connectByName(name);
    std::promise<std::optional<std::string>> reply;
    plain
        ->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
            [&](const Error&) { reply.set_value(std::nullopt); })
        ->echo("who", [&](std::optional<std::string> r) { reply.set_value(r); });
    auto f = reply.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::optional<std::string>("echo: who"));
    EXPECT_EQ(plain->processIdentifier(), child);
    EXPECT_EQ(plain->effectiveUserIdentifier(), uid);
    plain->invalidate();

    auto privileged = XPCConnection::initWithMachServiceName(name, NSXPCConnectionPrivileged);
    privileged->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
    privileged->resume();
    std::promise<std::int64_t> answer;
    privileged
        ->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
            [&](const Error& e) { answer.set_value(e.code()); })
        ->echo("root?", [&](std::optional<std::string>) { answer.set_value(0); });
    auto a = answer.get_future();
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get(), uid == 0 ? 0 : NSXPCConnectionInvalid);
    privileged->invalidate();

    ::close(toChild[1]);  // the peer ends when its input closes
    ::close(fromChild[0]);
    ::waitpid(child, nullptr, 0);
  }
  ::close(listening);
}

// A process that returns from main with listeners, connections and calls in flight ends with
// status 0 and without a sanitizer report (ASan and LSan fail the status, their report goes to
// the log checked here). Runs in rounds of a few processes at once.
TEST_F(XPCProcessTest, ProcessReturningFromMainAmidCallsEndsCleanly) {
  constexpr int kRuns = 30;
  constexpr int kAtOnce = 10;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::pair<pid_t, std::string>> children;
    for (int i = first; i < first + kAtOnce; ++i) {
      const std::string log = (tempRoot().root() / ("busy-" + std::to_string(i) + ".log")).string();
      const std::string name = "com.orvane.test.busy." + std::to_string(i);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      std::vector<std::string> args{XPC_TEST_PEER, "busy", name};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      const int rc = ::posix_spawn(&pid, XPC_TEST_PEER, &actions, nullptr, argv.data(), ::environ);
      posix_spawn_file_actions_destroy(&actions);
      ASSERT_EQ(rc, 0);
      children.emplace_back(pid, log);
    }
    for (auto& [pid, log] : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      std::ifstream in(log);
      std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                 << output;
      EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace platform::xpc
