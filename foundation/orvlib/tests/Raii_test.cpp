/*
 * Checks when the owning wrappers for descriptors and stdio streams close what they hold, and when
 * they must not. The tests open /dev/null, pass the descriptor through a handle and then ask the
 * kernel whether the number is still open. Destruction, moves, Release and Reset are covered
 * first, then the explicit Close, which reports errors by throwing.
 */
#include "foundation/orvlib/Raii.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

using orvlib::raii::FileHandle;

// F_GETFD fails for a closed number. The system hands out freed numbers again, so ask before
// opening anything else.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileHandle, DefaultIsEmptyAndClosesNothing) {
  FileHandle handle;
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(handle.Get(), -1);
  EXPECT_FALSE(FileHandle::IsValid(-1));
  EXPECT_TRUE(FileHandle::IsValid(0));
}

TEST(FileHandle, DestructorClosesTheDescriptor) {
  int fd = OpenNull();
  {
    FileHandle handle(fd);
    EXPECT_TRUE(handle.IsValid());
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(FileHandle, MoveAssignmentClosesTheTargetsDescriptorOnceAndEmptiesTheSource) {
  int first = OpenNull();
  int second = OpenNull();
  FileHandle target(first);
  FileHandle source(second);
  // The target already owns a descriptor, which would leak if the move just overwrote it.
  target = std::move(source);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(source.Get(), -1);
  EXPECT_EQ(target.Get(), second);
  EXPECT_TRUE(IsOpen(second));

  FileHandle moved(std::move(target));
  EXPECT_EQ(moved.Get(), second);
  EXPECT_FALSE(target.IsValid());
}

TEST(FileHandle, SelfMoveKeepsTheDescriptorOpen) {
  int fd = OpenNull();
  FileHandle handle(fd);
  FileHandle& alias = handle;
  // A move that closed the target before reading the source would lose the descriptor here.
  handle = std::move(alias);
  EXPECT_EQ(handle.Get(), fd);
  EXPECT_TRUE(IsOpen(fd));
}

TEST(FileHandle, ReleaseLeavesTheDescriptorOpenAndResetClosesTheOldOne) {
  int fd = OpenNull();
  {
    FileHandle handle(fd);
    EXPECT_EQ(handle.Release(), fd);
    EXPECT_FALSE(handle.IsValid());
  }
  EXPECT_TRUE(IsOpen(fd));
  // The released descriptor is still open, so this call gets a different number.
  int other = OpenNull();
  FileHandle handle(fd);
  handle.Reset(other);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(handle.Get(), other);
}

TEST(RaiiClose, ClosesAndEmptiesTheHandle) {
  int fd = OpenNull();
  FileHandle handle(fd);
  orvlib::raii::Close(handle);
  EXPECT_FALSE(handle.IsValid());
  EXPECT_FALSE(IsOpen(fd));
}

TEST(RaiiClose, ReportsAFailedCloseOnceAndLeavesTheHandleEmpty) {
  int fd = OpenNull();
  ::close(fd);  // the number no longer names an open descriptor
  FileHandle handle(fd);
  try {
    orvlib::raii::Close(handle);
    FAIL() << "expected a system error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EBADF);
    EXPECT_STREQ(error.code().category().name(), "OrvlibErrorCategory");
    EXPECT_EQ(std::string(error.what()).rfind("Close(FileHandle) failed: ", 0), 0u) << error.what();
  }
  // The handle is empty even after the failure, so its destructor cannot close a number that may
  // by then belong to another file.
  EXPECT_EQ(handle.Get(), -1);
}

TEST(RaiiClose, RefusesAnEmptyHandle) {
  FileHandle handle;
  EXPECT_THROW(orvlib::raii::Close(handle), std::invalid_argument);
  EXPECT_EQ(handle.Get(), -1);
}

TEST(FileStream, ClosesTheStdioStream) {
  std::FILE* file = std::fopen("/dev/null", "r");
  ASSERT_NE(file, nullptr);
  // The number is read now because the stream pointer is invalid after the close.
  int fd = ::fileno(file);
  {
    orvlib::raii::FileStream stream(file);
    EXPECT_TRUE(stream.IsValid());
  }
  EXPECT_FALSE(IsOpen(fd));
  orvlib::raii::FileStream empty;
  EXPECT_FALSE(empty.IsValid());
}

}  // namespace
