// test-pki tls <directory>: writes the test CA and the loopback server chains of the test PKI as
// PEM files, for scripts and peers run by hand (nginx, openssl s_server, the HTTP stand-ins).

#include "platform/codesign/testing/TestPKI.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "tls") {
    std::fprintf(stderr, "usage: test-pki tls <directory>\n");
    return 2;
  }
  try {
    platform::codesign::testing::TestTLS::shared().writeFiles(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test-pki: %s\n", e.what());
    return 1;
  }
  std::printf("%s/ca.pem\n%s/server.pem\n%s/server-key.pem\n", argv[2], argv[2], argv[2]);
  return 0;
}
