// A peer process for the layer's tests. Modes:
//   serve <name>       serves the test protocol on the named service; says "ready <pid>"
//   fetch <name>       asks the named service for the endpoint it keeps, connects through it,
//                      calls echo "through"; prints "<echo reply> <pid of the endpoint's server>"
// Both run until their standard input closes.

#include <unistd.h>

#include <future>
#include <iostream>
#include <string>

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
  keeper->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&](const auto&) {
    endpoint.set_value(nullptr);
  })->fetchEndpoint([&](std::shared_ptr<XPCListenerEndpoint> e) { endpoint.set_value(e); });
  auto e = endpoint.get_future().get();
  if (!e) {
    std::cout << "no endpoint" << std::endl;
    return 1;
  }
  auto c = XPCConnection::initWithListenerEndpoint(e);
  c->setRemoteObjectInterface(XPCInterface::interfaceWithProtocol<XPCTestProtocol>());
  c->resume();
  std::promise<std::string> reply;
  c->remoteObjectProxyWithErrorHandler<XPCTestProtocol>([&](const platform::foundation::Error& err) {
    reply.set_value("error " + std::to_string(err.code()));
  })->echo("through", [&](std::optional<std::string> s) { reply.set_value(s.value_or("nil")); });
  std::string text = reply.get_future().get();
  std::cout << text << " " << c->processIdentifier() << std::endl;
  waitForInputEnd();
  c->invalidate();
  keeper->invalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "serve") return serve(argv[2]);
  if (mode == "fetch") return fetch(argv[2]);
  return 2;
}
