// A peer process for the layer's tests. Modes:
//   serve <name>       serves the test protocol on the named service; says "ready <pid>"
//   fetch <name>       asks the named service for the endpoint it keeps, connects through it,
//                      calls echo "through"; prints "<echo reply> <pid of the endpoint's server>"
// Both run until their standard input closes.
//   busy <name>        serves <name> and an anonymous listener, connects to both, leaves calls
//                      in flight (some the server holds unanswered) and returns from main

#include <sys/prctl.h>

#include <cstdio>

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/XPC.h"
#include "platform/xpc/tests/TestProtocol.h"

using namespace platform::xpc;
using namespace platform::xpc::testing;

namespace {

void waitForInputEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int serve(const std::string& name) {
  auto delegate = std::make_shared<ExportingDelegate>(std::make_shared<TestService>());
  auto listener = XPCListener::initWithMachServiceName(name);
  listener->setDelegate(delegate);
  if (!listener->resume()) return 1;
  std::cout << "ready " << ::getpid() << std::endl;
  waitForInputEnd();
  listener->invalidate();
  return 0;
}

int fetch(const std::string& name) {
  auto keeper = XPCConnection::initWithMachServiceName(name);
  keeper->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
  keeper->resume();
  std::promise<std::shared_ptr<XPCListenerEndpoint>> endpoint;
  keeper
      ->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
          [&](const auto&) { endpoint.set_value(nullptr); })
      ->fetchEndpoint([&](std::shared_ptr<XPCListenerEndpoint> e) { endpoint.set_value(e); });
  auto e = endpoint.get_future().get();
  if (!e) {
    std::cout << "no endpoint" << std::endl;
    return 1;
  }
  auto c = XPCConnection::initWithListenerEndpoint(e);
  c->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
  c->resume();
  std::promise<std::string> reply;
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
       [&](const platform::foundation::Error& err) {
         reply.set_value("error " + std::to_string(err.code()));
       })
      ->echo("through", [&](std::optional<std::string> s) { reply.set_value(s.value_or("nil")); });
  std::string text = reply.get_future().get();
  std::cout << text << " " << c->processIdentifier() << std::endl;
  waitForInputEnd();
  c->invalidate();
  keeper->invalidate();
  return 0;
}

// Returns with listeners and connections live and calls under way both ways. Handlers hold
// shared state only: main's own locals are gone before the process has ended.
int busy(const std::string& name) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
  };
  auto state = std::make_shared<State>();
  auto delegate = std::make_shared<ExportingDelegate>(std::make_shared<TestService>());
  auto named = XPCListener::initWithMachServiceName(name);
  named->setDelegate(delegate);
  if (!named->resume()) return 1;
  auto anonymous = XPCListener::anonymousListener();
  anonymous->setDelegate(delegate);
  if (!anonymous->resume()) return 1;

  std::vector<std::shared_ptr<XPCConnection>> connections;
  for (int i = 0; i < 4; ++i) {
    auto c = i % 2 == 0 ? XPCConnection::initWithMachServiceName(name)
                        : XPCConnection::initWithListenerEndpoint(anonymous->endpoint());
    c->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
    c->setInvalidationHandler([state] { std::lock_guard lock(state->m); });
    c->setInterruptionHandler([state] { std::lock_guard lock(state->m); });
    c->resume();
    auto proxy = c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>(
        [state](const platform::foundation::Error&) { std::lock_guard lock(state->m); });
    proxy->hold([state] { std::lock_guard lock(state->m); });
    proxy->echo("ready", [state](std::optional<std::string>) {
      std::lock_guard lock(state->m);
      ++state->answered;
      state->cv.notify_all();
    });
    connections.push_back(c);
  }
  {
    // Every link is up and its server holds a call.
    std::unique_lock lock(state->m);
    if (!state->cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return state->answered == int(connections.size()); }))
      return 1;
  }
  for (auto& c : connections) {
    auto proxy = c->remoteObjectProxy<XPCTestProtocol>();
    for (int i = 0; i < 5; ++i) {
      proxy->echo(std::string(512, 'x'), [state](std::optional<std::string>) {
        std::lock_guard lock(state->m);
        ++state->answered;
      });
      proxy->oneWay("unanswered");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "serve") return serve(argv[2]);
  if (mode == "fetch") return fetch(argv[2]);
  if (mode == "busy") return busy(argv[2]);
  if (mode == "dumpable") {
    // What the hardened runtime's start hook left: 0 when the process is not dumpable.
    std::printf("%d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    return 0;
  }
  return 2;
}
