// The peer program of the brokered-XPC tests. One role per run, chosen by the first argument;
// it reports on standard output, one line per event, and takes commands on standard input.
//
//   service <name>              offers <name> (EchoTestProtocol); "stop" stops it
//   client <name>               connects to <name>: "connected <pid>" / "lost"; "echo <text>"
//   timing                      "timing <text form of ipc::timing()>", then exits
//   version                     asks the broker daemon for its version, then exits
//   endpoint-echo <text>        calls echo through the endpoint on descriptor 3, then exits
//   observe <name>...           "notification <name> <user info>" for each one received
//   post <name> [key value]     posts one notification, then exits
//   do-echo <name>              sends "echo:" to the object vended under <name> with the token
//                               it wants: "reply <answer>" or "error <exception>", then exits
//   direct-status               calls statusWithReply: on the broker daemon straight, with no check
//                               of the daemon: "status <text>" or "error <text>", then exits
//   direct-register <name>      registers two listeners of its own under <name> with the broker
//                               daemon straight (no check of the daemon; the control listener
//                               answers anyone): "registered" or "refused <text>", then exits
//   connect-exec                connects descriptor 3 to the broker daemon's socket, then runs
//                               this program again as raw-status (the same process)
//   raw-status                  on the connected descriptor 3: reads the hello, calls
//                               statusWithReply: and says "replied"; then, for each line on
//                               standard input, waits for the socket's end: "ended" (or "open")
//   flood <count>               keeps <count> connections to the broker daemon's socket waiting
//                               for their check: one that ends is replaced by a new one, after
//                               touching this program's file (so that no cached hash of it
//                               holds); "flooding" once all are open; "stop" (or the end of
//                               standard input): "stopped <connections that ended>", then exits
//
// "--as-nobody" before the role drops to the user nobody first (the program must run as root).
// Waits and retry delays are the ipc timing of ORV_IPC_TIMING (ipc/Timing.h).
// A role that runs until told ends when its standard input closes.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/OVNDistributedNotificationCenter.h"
#include "ipc/OVNOrvaneXPCBroker.h"
#include "ipc/OVNOrvaneXPCInterfaceProtocol.h"
#include "ipc/OVNServiceStatusProtocol.h"
#include "ipc/OVNXPCClientHelper.h"
#include "ipc/OVNXPCConstants.h"
#include "ipc/OVNXPCServiceHelper.h"
#include "ipc/OrvaneDistantObject.h"
#include "ipc/Timing.h"
#include "ipc/testing/EchoTestProtocol.h"
#include "ipc/testing/PeerOutput.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/sys/SystemInfo.h"
#include "platform/testing/RawSocket.h"
#include "platform/xpc/NSConnection.h"
#include "platform/xpc/Socket.h"
#include "platform/xpc/XPCMessage.h"

using platform::foundation::NSException;
using platform::xpc::DistantInvocation;
using platform::xpc::NSConnection;
using platform::xpc::NSConnectionDelegate;

namespace {

using peer_output::finish;
using peer_output::say;
using platform::foundation::NSException;
using platform::xpc::DistantInvocation;
using platform::xpc::NSConnection;
using platform::xpc::NSConnectionDelegate;

void runService(const std::vector<std::string>& args) {
  auto helper = OVNXPCServiceHelper::sharedHelper();
  helper->startService<EchoTestProtocol>(args[1], std::make_shared<EchoTestService>());
  say("started");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      helper->stopService(args[1]);
      helper->taskQueue()->sync([] {});
      say("stopped");
    }
  }
  finish(0);
}

void runClient(const std::vector<std::string>& args) {
  const std::string name = args[1];
  OVNXPCClientHelper helper;
  helper.connectService(
      name, platform::xpc::XPCInterface::interfaceWithProtocol<EchoTestProtocol>(),
      [](OVNXPCClientHelper::Proxy proxy) {
        if (proxy) {
          say("connected " + std::to_string(proxy->connection()->processIdentifier()));
        } else {
          say("lost");
        }
      });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("echo ", 0) != 0) continue;
    auto proxy = std::dynamic_pointer_cast<EchoTestProtocol>(helper.remoteObjectProxyForService(
        name, [](const std::string& error) { say("error " + error); }));
    if (proxy)
      proxy->echo(line.substr(5),
                  [](std::optional<std::string> r) { say("reply " + r.value_or("(nil)")); });
  }
  finish(0);
}

void runVersion() {
  platform::dispatch::Semaphore done;
  OVNOrvaneXPCBroker().versionWithReply(
      [&](std::optional<std::string> version, std::optional<std::string> error) {
        if (error) {
          say("error " + *error);
        } else {
          say("version " + version.value_or("(nil)"));
        }
        done.signal();
      });
  done.wait();
  finish(0);
}

void runEndpointEcho(const std::vector<std::string>& args) {
  auto endpoint =
      std::make_shared<platform::xpc::XPCListenerEndpoint>(platform::foundation::FileDescriptor(3));
  auto connection = platform::xpc::XPCConnection::initWithListenerEndpoint(endpoint);
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<EchoTestProtocol>());
  connection->resume();
  platform::dispatch::Semaphore done;
  auto proxy = connection->remoteObjectProxyWithErrorHandler<EchoTestProtocol>(
      [&](const platform::foundation::Error& error) {
        say("error " + error.localizedDescription());
        done.signal();
      });
  proxy->echo(args[1], [&](std::optional<std::string> r) {
    say("reply " + r.value_or("(nil)"));
    done.signal();
  });
  done.wait();
  finish(0);
}

void runObserve(const std::vector<std::string>& args) {
  static int observer;
  for (std::size_t i = 1; i < args.size(); ++i) {
    OVNDistributedNotificationCenter::addObserver(
        &observer,
        [](const OVNDistributedNotificationCenter::Notification& n) {
          std::string info = n.userInfo ? platform::foundation::Value(*n.userInfo).description()
                                        : std::string("(null)");
          for (auto& c : info) {
            if (c == '\n') c = ' ';
          }
          say("notification " + n.name + " " + info);
        },
        args[i]);
  }
  say("observing");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  finish(0);
}

void runPost(const std::vector<std::string>& args) {
  OVNDistributedNotificationCenter::UserInfo info;
  if (args.size() >= 4) info.set(args[2], platform::foundation::Value(args[3]));
  OVNDistributedNotificationCenter::postNotificationName(args[1], info);
  say("posted");
  finish(0);
}

using platform::foundation::NSException;
using platform::xpc::DistantInvocation;
using platform::xpc::NSConnection;
using platform::xpc::NSConnectionDelegate;

// Attaches the token the vending side wants.
class SystemTokenDelegate : public NSConnectionDelegate {
 public:
  std::optional<platform::foundation::Data> authenticationDataForComponents(
      const platform::foundation::Value::Array&) override {
    return systemProfileData();
  }
};

void runDistantEcho(const std::vector<std::string>& args) {
  auto authenticator = std::make_shared<SystemTokenDelegate>();
  auto connection = NSConnection::connectionWithRegisteredName(args[1], std::nullopt);
  if (!connection) {
    say("error no connection");
    finish(0);
  }
  connection->setDelegate(authenticator);
  connection->setReplyTimeout(20);
  DistantInvocation inv{"echo:", {platform::foundation::Value("x")}, std::nullopt};
  try {
    connection->rootProxy()->forwardInvocation(inv);
    say("reply " + (inv.returnValue ? inv.returnValue->stringValue() : std::string("(nil)")));
  } catch (const NSException& e) {
    say("error " + e.name());
  }
  connection->invalidate();
  finish(0);
}

void runDirectStatus() {
  auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
      kOVNXPCBrokerServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
  connection->resume();
  platform::dispatch::Semaphore done;
  connection
      ->remoteObjectProxyWithErrorHandler<OVNOrvaneXPCInterfaceProtocol>(
          [&](const platform::foundation::Error& error) {
            say("error " + error.localizedDescription());
            done.signal();
          })
      ->statusWithReply([&](std::optional<std::string> status) {
        say("status " + status.value_or("(nil)"));
        done.signal();
      });
  done.wait();
  connection->invalidate();
  finish(0);
}

// A control listener that answers the status call of whoever connects.
class AnswerAnyone final : public platform::xpc::XPCListenerDelegate,
                           public OVNServiceStatusProtocol {
 public:
  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::xpc::XPCListener>&,
      const std::shared_ptr<platform::xpc::XPCConnection>& connection) override {
    connection->setExportedInterface(
        platform::xpc::XPCInterface::interfaceWithProtocol<OVNServiceStatusProtocol>());
    connection->setExportedObject(
        platform::xpc::ExportedObject::of<OVNServiceStatusProtocol>(self_.lock()));
    connection->resume();
    return true;
  }
  void statusWithReply(platform::xpc::Reply<std::optional<std::string>> reply) override {
    reply(std::string(kOVNXPCStatusVersion));
  }
  std::weak_ptr<AnswerAnyone> self_;
};

void runDirectRegister(const std::vector<std::string>& args) {
  auto service = platform::xpc::XPCListener::anonymousListener();
  auto control = platform::xpc::XPCListener::anonymousListener();
  auto answer = std::make_shared<AnswerAnyone>();
  answer->self_ = answer;
  control->setDelegate(answer);
  service->resume();
  control->resume();
  auto connection = platform::xpc::XPCConnection::initWithMachServiceName(
      kOVNXPCBrokerServiceName, platform::xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(
      platform::xpc::XPCInterface::interfaceWithProtocol<OVNOrvaneXPCInterfaceProtocol>());
  connection->resume();
  platform::dispatch::Semaphore done;
  connection
      ->remoteObjectProxyWithErrorHandler<OVNOrvaneXPCInterfaceProtocol>(
          [&](const platform::foundation::Error& error) {
            say("error " + error.localizedDescription());
            done.signal();
          })
      ->registerXPCListenerEndpoint(service->endpoint(), control->endpoint(), args[1],
                                    [&](std::optional<std::string> error) {
                                      say(error ? "refused " + *error : "registered");
                                      done.signal();
                                    });
  done.wait();
  connection->invalidate();
  finish(0);
}

void runConnectExec(const char* self) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path =
      platform::xpc::XPCListener::socketPathForService(kOVNXPCBrokerServiceName);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(3, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    say("error connect");
    finish(1);
  }
  ::execl(self, self, "raw-status", static_cast<char*>(nullptr));
  say("error exec");
  finish(1);
}

void runRawStatus() {
  namespace detail = platform::xpc::detail;
  std::string why;
  detail::PacketBuffer packet;
  std::vector<platform::foundation::FileDescriptor> descriptors;
  if (detail::receivePacket(3, packet, descriptors, nullptr, &why, true) !=
      detail::ReceiveResult::Packet) {
    say("error no hello: " + why);
    finish(1);
  }
  platform::xpc::Message call;
  call.kind = platform::xpc::Message::Kind::Call;
  call.id = 1;
  call.selector = "statusWithReply:";
  call.arguments = *platform::foundation::Coder().encodedData();
  call.wantsReply = true;
  if (!detail::sendMessage(3, *platform::xpc::encodeMessage(call), {}, &why)) {
    say("error send: " + why);
    finish(1);
  }
  platform::xpc::MessageAssembler assembler;
  while (!assembler.complete()) {
    if (detail::receivePacket(3, packet, descriptors, nullptr, &why, true) !=
            detail::ReceiveResult::Packet ||
        !assembler.add(packet.data(), packet.size(), &why)) {
      say("error no reply: " + why);
      finish(1);
    }
  }
  auto reply = platform::xpc::decodeMessage(assembler.take(), &why);
  if (!reply || reply->kind != platform::xpc::Message::Kind::Reply || reply->id != 1) {
    say("error not a reply: " + why);
    finish(1);
  }
  say("replied");
  std::string line;
  while (std::getline(std::cin, line)) {
    pollfd p{3, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 30000) == 1 &&
                       detail::receivePacket(3, packet, descriptors, nullptr, &why, false) ==
                           detail::ReceiveResult::Closed;
    say(ended ? "ended" : "open");
  }
  finish(0);
}

void runFlood(const std::vector<std::string>& args) {
  const std::size_t count = std::stoul(args[1]);
  const std::string path =
      platform::xpc::XPCListener::socketPathForService(kOVNXPCBrokerServiceName);
  auto connect = [&] { return platform::testing::connectSeqPacket(path); };
  // Touched after each refused connection, so that no check of this program is ever served from
  // a cached hash.
  const auto image =
      platform::foundation::files::openFile(platform::sys::executablePath(), O_RDONLY | O_CLOEXEC);
  std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = connect();
    if (fd < 0) {
      say("error connect");
      finish(1);
    }
    watched.push_back({fd, POLLIN, 0});
  }
  say("flooding");
  std::uint64_t ended = 0;
  char buffer[1 << 16];
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents) {
      std::string line;
      if (!std::getline(std::cin, line) || line == "stop") break;
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      // The hello comes first; then the end, once the daemon has checked and refused it.
      const ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
      ::close(watched[i].fd);
      ++ended;
      platform::foundation::files::setDescriptorTimes(image.get(), nullptr);
      watched[i].fd = connect();  // a negative one is left out of poll
    }
  }
  say("stopped " + std::to_string(ended));
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--as-nobody") {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      say("error cannot become nobody");
      return 1;
    }
    args.erase(args.begin());
  }
  if (args.empty()) {
    std::fputs("usage: ipc-test-peer service|client|version|endpoint-echo|observe|post ...\n",
               stderr);
    return 2;
  }
  const std::string& role = args[0];
  if (role == "service" && args.size() >= 2) runService(args);
  if (role == "client" && args.size() >= 2) runClient(args);
  if (role == "version") runVersion();
  if (role == "endpoint-echo" && args.size() >= 2) runEndpointEcho(args);
  if (role == "observe" && args.size() >= 2) runObserve(args);
  if (role == "post" && args.size() >= 2) runPost(args);
  if (role == "do-echo" && args.size() >= 2) runDistantEcho(args);
  if (role == "direct-status") runDirectStatus();
  if (role == "direct-register" && args.size() >= 2) runDirectRegister(args);
  if (role == "connect-exec") runConnectExec(argv[0]);
  if (role == "raw-status") runRawStatus();
  if (role == "flood" && args.size() >= 2) runFlood(args);
  if (role == "timing") {
    say("timing " + ipc::timingText(ipc::timing()));
    finish(0);
  }
  std::fputs("ipc-test-peer: unknown role or missing arguments\n", stderr);
  return 2;
}
