/*
 * Checks how an error finds its texts, nests another error and survives an archive. The user info
 * decides first: a text or an underlying error stored there under its well-known key is used if it
 * has the right type. Otherwise the description falls back to one made from domain and code, and
 * the other lookups answer nothing.
 */
#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/foundation/KeyedArchiver.h"

namespace platform::foundation {
namespace {

TEST(Error, LocalizedTextsComeFromUserInfoOrTheDefaults) {
  EXPECT_EQ(Error("com.orvane.installer", 7).localizedDescription(),
            "The operation couldn\u2019t be completed. (com.orvane.installer error 7.)");
  EXPECT_EQ(Error::posix(ENOENT).localizedDescription(), "No such file or directory");
  Error e("d", -1,
          {{NSLocalizedDescriptionKey, "It broke"},
           {NSLocalizedFailureReasonErrorKey, "because"},
           {NSLocalizedRecoverySuggestionErrorKey, "try again"}});
  EXPECT_EQ(e.localizedDescription(), "It broke");
  EXPECT_EQ(e.localizedFailureReason(), "because");
  EXPECT_EQ(e.localizedRecoverySuggestion(), "try again");
  EXPECT_EQ(Error("d", 1).localizedFailureReason(), std::nullopt);
  // A description key that is not a string does not count.
  EXPECT_EQ(Error("d", 2, {{NSLocalizedDescriptionKey, 5}}).localizedDescription(),
            "The operation couldn\u2019t be completed. (d error 2.)");
}

TEST(Error, UnderlyingErrorsNestAndDescribe) {
  Error inner = Error::posix(EACCES);
  Error outer = Error(NSCocoaErrorDomain, NSFileWriteUnknownError, {{NSFilePathErrorKey, "/x"}})
                    .withUnderlyingError(inner);
  ASSERT_TRUE(outer.underlyingError());
  EXPECT_EQ(*outer.underlyingError(), inner);
  EXPECT_FALSE(inner.underlyingError());
  // "(null)" stands where the user info holds no description, although localizedDescription()
  // would supply a default. The entries appear in the order they were added, so the path precedes
  // the underlying error, which is printed in full inside its own braces.
  EXPECT_EQ(outer.description(),
            "Error Domain=NSCocoaErrorDomain Code=512 \"(null)\" UserInfo={NSFilePath=/x, "
            "NSUnderlyingError={Error Domain=NSPOSIXErrorDomain Code=13 \"Permission denied\"}}");
  EXPECT_EQ(Error("d", 1, {{NSUnderlyingErrorKey, "not an error"}}).underlyingError(),
            std::nullopt);
}

TEST(Error, CrossesProcessesInAnArchive) {
  // The user info mixes a string, an array, a null and a nested error with its own user info, so
  // the equality check below fails if the archive loses or changes one of these kinds.
  Error error = Error("com.orvane.filePermissions", 3,
                      {{NSLocalizedDescriptionKey, "bad owner"},
                       {"list", Value::Array{1, "two"}},
                       {"none", Value()}})
                    .withUnderlyingError(Error::posix(EPERM, {{NSFilePathErrorKey, "/Library/X"}}));
  std::optional<Data> archive = archivedDataWithRootObject(Value(std::make_shared<Error>(error)));
  ASSERT_TRUE(archive);
  std::shared_ptr<Error> back = unarchivedObjectOfClass<Error>(*archive);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, error);
  EXPECT_EQ(back->underlyingError()->userInfo().find(NSFilePathErrorKey)->stringValue(),
            "/Library/X");
}

}  // namespace
}  // namespace platform::foundation
