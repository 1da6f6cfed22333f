// A client of the helper tool for the tests of its peer check: optionally drops to the user
// nobody first, then asks the helper for a checked connection and prints "connected <pid>" or
// "error <text>".

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "Installer/HelperTool/OVNInstallerHelperToolClient.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--as-nobody") == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::cout << "error cannot become nobody" << std::endl;
      return 1;
    }
  }
  auto client = std::make_shared<OVNInstallerHelperToolClient>();
  std::promise<std::string> result;
  client->validHelperToolWithReply([&](OVNInstallerHelperToolClient::Connection connection,
                                       OVNInstallerHelperToolClient::Text error) {
    result.set_value(connection ? "connected " + std::to_string(connection->processIdentifier())
                                : "error " + error.value_or("(null)"));
  });
  std::cout << result.get_future().get() << std::endl;
  return 0;
}
