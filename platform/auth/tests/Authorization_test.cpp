/*
 * Checks that a right follows the effective user and that malformed calls come back with distinct
 * statuses. The first test needs several users, so askAs forks a child that switches its effective
 * user, asks for the right and sends the status back through a pipe for the parent to compare. The
 * second test calls the functions directly, reusing one reference until it frees it at the end.
 */
#include "platform/auth/Authorization.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::auth {
namespace {

// Not const, because the items pointer of a set is a pointer to mutable items.
AuthorizationItem blessRight{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};

// The status of asking for the right, in a child that runs as `uid` (the effective user is what
// counts).
OSStatus askAs(uid_t uid, AuthorizationFlags flags) {
  // A status such as -60005 does not fit in the eight bits of an exit code, so the child writes it
  // to a pipe.
  int pipe[2];
  EXPECT_EQ(::pipe(pipe), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Leaving here writes nothing: the parent, having closed its own write end, reads end of file,
    // fails the length expectation and returns 99.
    if (uid != 0 && ::seteuid(uid) != 0) ::_exit(90);
    AuthorizationRef reference = nullptr;
    OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference);
    AuthorizationRights rights{1, &blessRight};
    if (status == errAuthorizationSuccess)
      status = AuthorizationCopyRights(reference, &rights, nullptr, flags, nullptr);
    // A grant must also be remembered by the reference; success without that is turned into 1,
    // which matches none of the expected statuses.
    if (status == errAuthorizationSuccess &&
        !AuthorizationHoldsRight(reference, kSMRightBlessPrivilegedHelper))
      status = 1;
    AuthorizationFree(reference, kAuthorizationFlagDefaults);
    (void)!::write(pipe[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(pipe[1]);
  OSStatus status = 99;
  EXPECT_EQ(::read(pipe[0], &status, sizeof status), static_cast<ssize_t>(sizeof status));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return status;
}

TEST(AuthorizationTest, RightsAreGrantedToRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as root and as another user";
  const AuthorizationFlags interactive =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
  EXPECT_EQ(askAs(0, interactive), errAuthorizationSuccess);
  EXPECT_EQ(askAs(65534, interactive), errAuthorizationDenied);
  EXPECT_EQ(askAs(65534, kAuthorizationFlagDefaults), errAuthorizationInteractionNotAllowed);
}

TEST(AuthorizationTest, BadArgumentsAreRefused) {
  AuthorizationRef reference = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference),
            errAuthorizationSuccess);
  AuthorizationItem unnamed{nullptr, 0, nullptr, 0};
  AuthorizationRights unnamedSet{1, &unnamed};
  AuthorizationRights missingItems{2, nullptr};
  EXPECT_EQ(AuthorizationCopyRights(reference, &unnamedSet, nullptr, 0, nullptr),
            errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(reference, &missingItems, nullptr, 0, nullptr),
            errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(nullptr, &unnamedSet, nullptr, 0, nullptr),
            errAuthorizationInvalidRef);
  // The set is faulty too, so this also pins the order: flags are judged before items. The null
  // reference above likewise wins over the bad set.
  EXPECT_EQ(AuthorizationCopyRights(reference, &unnamedSet, nullptr, 1u << 30, nullptr),
            errAuthorizationInvalidFlags);
  EXPECT_FALSE(AuthorizationHoldsRight(reference, kSMRightBlessPrivilegedHelper));
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationFree(reference, 0), errAuthorizationSuccess);
  EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
}

}  // namespace
}  // namespace platform::auth
