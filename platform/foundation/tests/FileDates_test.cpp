#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "platform/foundation/FileDates.h"
#include "platform/testing/TempRootTest.h"

namespace {

using platform::foundation::Date;

class FileDatesTest : public platform::testing::TempRootTest {};

TEST_F(FileDatesTest, CreationDateOfANewFileIsNowAndAMissingFileHasNone) {
  const std::string path = tempRoot().path("/f.txt").string();
  tempRoot().writeFile("/f.txt", "x");
  auto created = platform::foundation::fileCreationDate(path);
  ASSERT_TRUE(created);
  EXPECT_LT(std::fabs(created->timeIntervalSinceNow()), 60.0);
  EXPECT_FALSE(platform::foundation::fileCreationDate(path + ".missing"));

  // A later change of the modification time does not move the birth time where it is kept;
  // without one, the modification time stands in.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(platform::foundation::fileModificationDate(path)->timeIntervalSince1970(), 1e9);
  auto again = platform::foundation::fileCreationDate(path);
  EXPECT_TRUE(again->timeIntervalSince1970() == created->timeIntervalSince1970() ||
              again->timeIntervalSince1970() == 1e9);

  // A link is not followed.
  ASSERT_EQ(::symlink("/nowhere", tempRoot().path("/link").c_str()), 0);
  EXPECT_TRUE(platform::foundation::fileCreationDate(tempRoot().path("/link").string()));
}

}  // namespace
