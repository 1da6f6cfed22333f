#include "platform/crypto/OpenSSL.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/PeerProcess.h"
#include "platform/testing/TempRootTest.h"

namespace platform::crypto {
namespace {

class OpenSSLTest : public platform::testing::TempRootTest {};

TEST_F(OpenSSLTest, DigestsOneShotStreamedAndOfAFilePrefix) {
  EXPECT_EQ(hex(digest(EVP_sha256(), {"abc"})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha1(Bytes{'a', 'b', 'c'})), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest(EVP_sha256(), {"a", "", "bc"}), sha256(Bytes{'a', 'b', 'c'}));

  Digest streamed(EVP_sha256());
  streamed.update("ab").update(Bytes{'c'});
  EXPECT_EQ(streamed.final(), sha256(Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(streamed.final());  // spent

  const auto file = tempRoot().path("/file");
  std::ofstream(file) << "abcdef";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(digestOfPrefix(EVP_sha256(), fd, 3), sha256(Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(digestOfPrefix(EVP_sha256(), fd, 7));  // the file is shorter
  ::close(fd);
}

TEST_F(OpenSSLTest, ErrorsAsTextAndOwnersOnThreadsThatEnd) {
  std::string inThread;
  std::thread([&] {
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    const unsigned char* p = garbage;
    X509Ptr certificate(d2i_X509(nullptr, &p, sizeof garbage));
    EXPECT_FALSE(certificate);
    inThread = openSSLError();
    EXPECT_EQ(ERR_peek_error(), 0u);  // cleared
    BIOPtr bio = memoryBIO(garbage, sizeof garbage);
    EXPECT_TRUE(bio);
  }).join();  // its OpenSSL state is freed as it ends (LeakSanitizer would tell)
  EXPECT_FALSE(inThread.empty());
  EXPECT_EQ(openSSLError(), "");
}

// A thread that still holds OpenSSL state while its process exits (connection threads and
// workers of the programs do) frees it when it ends: OpenSSL's own clean-up at exit, which took
// its thread keys away before such a thread ended and so lost its state, is off in every program
// that links this layer (LeakSanitizer reported it, and failed the program's exit status).
TEST_F(OpenSSLTest, AThreadEndingWhileTheProcessExitsFreesItsState) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs LeakSanitizer (an AddressSanitizer build) to see lost state";
#endif
  platform::testing::PeerProcess peer(CRYPTO_EXIT_PEER, {});
  EXPECT_EQ(peer.readLine(), "ready");
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace platform::crypto
