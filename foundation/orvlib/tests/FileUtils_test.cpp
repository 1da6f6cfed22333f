/*
 * Checks the library's system errors, whole-file reading and writing, and the stream exception
 * guard. The file cases work in a TempRoot of their own. Expected messages are put together from
 * strerror(), so they follow the platform's wording, and FAIL() after a call that must throw turns
 * a normal return into a failure.
 */
#include "foundation/orvlib/FileUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/orvlib/StreamUtils.h"
#include "foundation/orvlib/StringUtils.h"
#include "platform/testing/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace orvlib::file;
using platform::testing::TempRoot;

TEST(SystemError, CarriesTheLibraryCategoryAndTheStandardDescription) {
  const auto& category = orvlib::string::OrvlibErrorCategory();
  EXPECT_STREQ(category.name(), "OrvlibErrorCategory");
  // Two calls must give the same object, because error codes are equal only when their categories
  // have the same address.
  EXPECT_EQ(&category, &orvlib::string::OrvlibErrorCategory());

  const std::string enoent = std::strerror(ENOENT);
  // ENOENT is 2 on Linux, hence the number in the literal.
  EXPECT_EQ(orvlib::string::FormatSystemError(ENOENT), enoent + "(2)");
  EXPECT_EQ(category.message(ENOENT), enoent + "(2)");

  try {
    orvlib::string::ThrowSystemError(ENOENT, "Reading x");
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(&error.code().category(), &category);
    EXPECT_EQ(std::string(error.what()), "Reading x: " + enoent + "(2)");
  }
}

TEST(SystemError, NumberZeroLeavesTheTextAlone) {
  try {
    orvlib::string::ThrowSystemError(0, "Nothing went wrong");
    FAIL();
  } catch (const std::system_error& error) {
    // A number other than 0 would add ": " and the platform's text here.
    EXPECT_STREQ(error.what(), "Nothing went wrong");
    EXPECT_EQ(error.code().value(), 0);
  }
}

TEST(SystemError, OneArgumentFormTakesErrno) {
  // The one-argument form reads errno when it is called, so the error is set by hand.
  errno = EACCES;
  try {
    orvlib::string::ThrowSystemError("denied");
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
  }
  EXPECT_TRUE(orvlib::string::IsNotFoundError(ENOENT));
  // ENOTDIR also means that a path could not be resolved, but it does not count as not found.
  EXPECT_FALSE(orvlib::string::IsNotFoundError(ENOTDIR));
}

TEST(FileUtils, WritesAndReadsBytesInBothModes) {
  TempRoot root;
  const fs::path file = root.root() / "data.bin";
  // The explicit length of 7 keeps the zero byte, where a plain C string would end. The CR LF pair
  // would show a line-end conversion, and 0xff, never valid in UTF-8, a change of encoding.
  const std::string bytes("a\0b\r\nc\xff", 7);
  FileUtils::WriteFile(file, bytes, FileUtils::OpenMode::Binary);
  EXPECT_EQ(FileUtils::ReadFile(file, FileUtils::OpenMode::Binary), bytes);
  EXPECT_EQ(FileUtils::ReadFileText(file), bytes);

  FileUtils::WriteFile(file, "", FileUtils::OpenMode::Text);  // empties an existing file
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(FileUtils::ReadFileText(file), "");

  const fs::path created = root.root() / "new.txt";
  FileUtils::WriteFile(created, "", FileUtils::OpenMode::Text);
  EXPECT_TRUE(fs::exists(created));
}

TEST(FileUtils, ReadsAFileLargerThanOneBlock) {
  TempRoot root;
  const fs::path file = root.root() / "big";
  std::string content(200000, '\0');
  // The cast keeps i * 7 modulo 256. As 7 is odd, any 256 bytes in a row hold each byte value
  // once, zero included.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  FileUtils::WriteFile(file, content, FileUtils::OpenMode::Binary);
  EXPECT_EQ(FileUtils::ReadFile(file, FileUtils::OpenMode::Binary), content);
}

TEST(FileUtils, MissingFileRaisesFailedToOpenWithTheErrorNumber) {
  TempRoot root;
  const fs::path missing = root.root() / "nope";
  try {
    FileUtils::ReadFileText(missing);
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(std::string(error.what()),
              "Failed to open " + missing.string() + ": " + std::strerror(ENOENT) + "(2)");
  }
  // Missing parent folders are not created on the way; the write fails.
  EXPECT_THROW(FileUtils::WriteFile(root.root() / "no/such/dir/f", "x", FileUtils::OpenMode::Text),
               std::system_error);
}

TEST(FileUtils, ReadingADirectoryFailsWithTheFileSystemError) {
  TempRoot root;
  // filesystem_error derives from system_error, so this asks for more than the missing-file case
  // does.
  EXPECT_THROW(FileUtils::ReadFileText(root.root()), fs::filesystem_error);
}

TEST(ExceptionsEnabler, EnablesFailuresForItsScopeAndRestoresTheMask) {
  std::ifstream stream;
  // goodbit as a mask means that no state raises an exception.
  stream.exceptions(std::ios_base::goodbit);
  {
    StreamUtils::ExceptionsEnabler<std::ifstream> guard(stream);
    EXPECT_EQ(stream.exceptions(), std::ios_base::badbit | std::ios_base::failbit);
    // The failed open leaves failbit set, so the guard's destructor meets a stream that is already
    // in error.
    EXPECT_THROW(stream.open("/nonexistent/for/sure"), std::ios_base::failure);
  }
  // Restoring the mask on a failed stream must not throw out of the guard.
  EXPECT_EQ(stream.exceptions(), std::ios_base::goodbit);
  // The guard gives back the mask and leaves the stream's state as it was.
  EXPECT_TRUE(stream.fail());
}

}  // namespace
