// OpenSSL's state lives as long as the process: its own clean-up at exit is switched off before
// anything else of the program can use OpenSSL (OpenSSL.h tells why). Linked into every program
// that links this library (CMakeLists.txt names the symbol), whether or not the program calls
// the helpers.

#include <openssl/crypto.h>

#include <cstdio>

// Runs before the program's own constructors and static objects (priority 101, the first one
// open to programs), so that no other first use of OpenSSL has registered the clean-up already:
// the first initialisation decides.
extern "C" __attribute__((constructor(101))) void orv_crypto_process_start() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    std::fputs("platform::crypto: OpenSSL could not be initialised\n", stderr);
  }
}
