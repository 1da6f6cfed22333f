#include "platform/codesign/CheckLimits.h"

#include "platform/codesign/Code.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/testing/TestPKI.h"
#include "platform/testing/TempRootTest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace platform::codesign {
namespace {

using testing::TestPKI;

class CheckLimitsTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TestPKI::shared().installAnchors();
    codeHashCache::clear();
  }
  void TearDown() override { setCheckTimeLimit(std::chrono::seconds(10)); }

  Status check(const std::string& path, std::string* error = nullptr) {
    std::shared_ptr<StaticCode> code;
    Status status = StaticCode::createWithPath(path, &code);
    return status != kStatusSuccess ? status : checkValidity(*code, 0, nullptr, error);
  }

  std::string signedFile(const std::string& name, std::size_t size) {
    auto path = (tempRoot().root() / name).string();
    {
      std::ofstream out(path, std::ios::binary);
      std::string block(1 << 16, 'x');
      for (std::size_t written = 0; written < size; written += block.size()) {
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min(block.size(), size - written)));
      }
    }
    SigningOptions o;
    o.identifier = "com.orvane.test.limits";
    o.identity = TestPKI::shared().maker();
    EXPECT_EQ(sign(path, o), kStatusSuccess);
    return path;
  }
};

// Sparse files that claim gigabytes of code under a forged signature: refused from their
// signature blocks alone, without reading what they claim.
TEST_F(CheckLimitsTest, SparseGiantsAreRefusedBeforeHashing) {
  struct Case {
    std::uint64_t claimed;
    const char* reason;
  };
  for (const Case& c :
       {Case{64ull << 30, "larger than any program"}, Case{300ull << 20, "larger than any program"},
        Case{kMaximumCodeSize - 4096, "occupies on disk"}}) {
    SCOPED_TRACE(c.reason);
    auto path = (tempRoot().root() / "giant").string();
    CodeDirectory cd;
    cd.identifier = "com.orvane.giant";
    cd.codeSize = c.claimed;
    cd.codeHash = Bytes(32, 0);
    Bytes blocks = encodeSignatureBlocks(cd.encode(), Bytes(64, 0x30));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, blocks.data(), blocks.size(), static_cast<off_t>(c.claimed)),
              static_cast<ssize_t>(blocks.size()));
    ::close(fd);

    auto started = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_EQ(check(path, &error), kStatusSignatureFailed);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Hashing what they claim would take seconds to minutes; this bound is only a safety net.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(codeHashCache::misses(), 0u);
  }
}

TEST_F(CheckLimitsTest, HashingStopsAtTheTimeLimit) {
  auto path = signedFile("big", 40u << 20);
  setCheckTimeLimit(std::chrono::nanoseconds(0));
  std::string error;
  EXPECT_EQ(check(path, &error), kStatusIOError);
  EXPECT_NE(error.find("time limit"), std::string::npos) << error;
  setCheckTimeLimit(std::chrono::seconds(60));
  EXPECT_EQ(check(path), kStatusSuccess);
}

TEST_F(CheckLimitsTest, UnchangedFileIsHashedOnceAndAChangedOneAgain) {
  auto path = signedFile("cached", 1 << 20);
  ASSERT_EQ(check(path), kStatusSuccess);
  ASSERT_EQ(check(path), kStatusSuccess);
  EXPECT_EQ(codeHashCache::misses(), 1u);
  EXPECT_EQ(codeHashCache::hits(), 1u);

  // Same size and modification time, one byte changed: the change time still tells.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('y');
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::string error;
  EXPECT_EQ(check(path, &error), kStatusSignatureFailed);
  EXPECT_NE(error.find("bytes changed"), std::string::npos) << error;
  EXPECT_EQ(codeHashCache::misses(), 2u);
}

// What `action` returns when run as the user nobody in a child process; -1 when the child could
// not become nobody.
int asNobody(const std::function<int()>& action) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(255);
    _exit(action());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// One byte of the signed bytes changed in place, the modification time put back: what the owner
// of a file may do at any time.
int rewriteInPlace(const std::string& path) {
  struct stat before {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &before) != 0) return 1;
  const char y = 'y';
  const timespec times[2] = {before.st_atim, before.st_mtim};
  const bool ok = ::pwrite(fd, &y, 1, 100) == 1 && ::futimens(fd, times) == 0;
  ::close(fd);
  return ok ? 0 : 1;
}

// A hash is kept only for a file that no user but root and the checking process's own can change:
// another user who may write a file could change its bytes where the change time does not show it
// (within one tick of the kernel's coarse clock), and what that user touches costs that user's
// checks only. Checked twice, each file is hashed once when kept and twice when not.
TEST_F(CheckLimitsTest, OnlyFilesNoOtherUserCanChangeKeepTheirHash) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool kept;
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c :
       {Case{"the checker's own", ::geteuid(), 0755, true}, Case{"root's", 0, 0755, true},
        Case{"writable by its group", 0, 0775, false}, Case{"writable by others", 0, 0757, false},
        Case{"another user's", 65534, 0755, false}}) {
    if (!root && c.owner != ::geteuid()) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    codeHashCache::clear();
    auto path = signedFile("owned", 1 << 20);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(check(path), kStatusSuccess);
    EXPECT_EQ(check(path), kStatusSuccess);
    EXPECT_EQ(codeHashCache::hits(), c.kept ? 1u : 0u);
    EXPECT_EQ(codeHashCache::misses(), c.kept ? 1u : 2u);
  }
}

// As another user (nobody): a file it owns is never served a hash, so its rewrite in place is
// refused however the times are set; root's file it can neither touch nor write, and root's file
// keeps its hash.
TEST_F(CheckLimitsTest, AnotherUserCannotMakeAKeptHashStaleOrMissed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
  ASSERT_EQ(::chmod(tempRoot().root().c_str(), 0755), 0);  // mkdtemp made it the owner's only
  auto nobodys = signedFile("nobodys", 1 << 20);
  ASSERT_EQ(::chown(nobodys.c_str(), 65534, 65534), 0);
  ASSERT_EQ(check(nobodys), kStatusSuccess);
  ASSERT_EQ(asNobody([&] { return rewriteInPlace(nobodys); }), 0);
  std::string error;
  EXPECT_EQ(check(nobodys, &error), kStatusSignatureFailed);
  EXPECT_NE(error.find("bytes changed"), std::string::npos) << error;

  auto roots = signedFile("roots", 1 << 20);
  ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
  codeHashCache::clear();
  ASSERT_EQ(check(roots), kStatusSuccess);
  EXPECT_EQ(asNobody([&] {
              const bool touched = ::utimensat(AT_FDCWD, roots.c_str(), nullptr, 0) == 0;
              const bool opened = ::open(roots.c_str(), O_WRONLY | O_CLOEXEC) >= 0;
              return touched || opened ? 1 : 0;
            }),
            0);
  EXPECT_EQ(check(roots), kStatusSuccess);
  EXPECT_EQ(codeHashCache::hits(), 1u);
  EXPECT_EQ(codeHashCache::misses(), 1u);
}

// Signatures that name a digest algorithm nobody knows, in the SignedData's digest list (which
// made the CMS verification leak memory on every check) or everywhere: refused before verifying.
TEST_F(CheckLimitsTest, UnknownDigestAlgorithmsAreRefusedBeforeVerifying) {
  auto path = signedFile("digest", 4096);
  EmbeddedSignature sig;
  Bytes content;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(readEmbeddedSignature(fd, &sig), ReadResult::Signed);
    content.resize(sig.contentSize);
    ASSERT_EQ(::pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // SHA-256's identifier becomes one of an unassigned arc of the same length.
  const Bytes sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "every digest algorithm" : "the SignedData's digest list");
    Bytes cms = sig.cms;
    auto it = std::search(cms.begin(), cms.end(), sha256Oid.begin(), sha256Oid.end());
    ASSERT_NE(it, cms.end());
    for (; it != cms.end();
         it = std::search(it + 1, cms.end(), sha256Oid.begin(), sha256Oid.end())) {
      it[8] = 0x01;
      it[9] = 0x01;
      it[10] = 0x2a;
      if (!all) break;
    }
    Bytes file = content;
    auto blocks = encodeSignatureBlocks(sig.codeDirectoryBytes, cms);
    file.insert(file.end(), blocks.begin(), blocks.end());
    auto forged = (tempRoot().root() / "forged").string();
    {
      std::ofstream out(forged, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()),
                static_cast<std::streamsize>(file.size()));
    }
    std::string error;
    EXPECT_EQ(check(forged, &error), kStatusSignatureFailed);
    EXPECT_NE(error.find("other than SHA-256"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace platform::codesign
