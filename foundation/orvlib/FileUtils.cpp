/*
 * Reads and writes whole files and tidies paths. ReadFile and WriteFile both open through
 * OpenFileStream, which throws when the open fails, and then hold a guard on the stream while they
 * work. The path functions work on the text alone and never touch the disk.
 */
#include "foundation/orvlib/FileUtils.h"

#include "foundation/orvlib/StreamUtils.h"
#include "foundation/orvlib/StringUtils.h"

namespace orvlib::file::FileUtils {
namespace {

// Bits() casts OpenMode straight to the stream's flags, so the build must fail on a library whose
// binary flag has another value.
static_assert(static_cast<unsigned>(OpenMode::Binary) ==
              static_cast<unsigned>(std::ios_base::binary));

std::ios_base::openmode Bits(OpenMode mode) { return static_cast<std::ios_base::openmode>(mode); }

}  // namespace

std::fstream OpenFileStream(const std::filesystem::path& path, std::ios_base::openmode mode) {
  std::fstream stream(path, mode);
  if (!stream.is_open()) {
    orvlib::string::ThrowSystemError("Failed to open " + orvlib::string::PathToUtf8(path));
  }
  return stream;
}

std::string ReadFile(const std::filesystem::path& path, OpenMode mode) {
  std::fstream stream = OpenFileStream(path, Bits(mode) | std::ios_base::in);
  StreamUtils::ExceptionsEnabler<std::fstream> guard(stream);
  std::string content;
  content.reserve(std::filesystem::file_size(path));
  // Read to the end whatever the size said: the file may have grown meanwhile.
  char block[65536];
  std::streambuf* buffer = stream.rdbuf();
  for (;;) {
    // Reads from the buffer directly, so reaching the end is just a count of 0 and sets no end or
    // fail bit on the stream.
    std::streamsize n = buffer->sgetn(block, sizeof block);
    if (n <= 0) {
      break;
    }
    content.append(block, static_cast<std::size_t>(n));
  }
  stream.close();
  return content;
}

std::string ReadFileText(const std::filesystem::path& path) {
  return ReadFile(path, OpenMode::Text);
}

std::filesystem::path SanitizePathSegments(const std::filesystem::path& path) {
  std::filesystem::path result;
  for (const auto& element : path) {
    const std::string& text = element.native();
    if (text.empty() || text == ".") {
      continue;
    }
    // "/a/./b//c/" becomes "/a/b/c": the trailing slash shows up as an empty element and is
    // dropped.
    result /= element;
  }
  return result;
}

std::filesystem::path SanitizePathSegmentsToUpper(const std::filesystem::path& path) {
  std::string text = SanitizePathSegments(path).native();
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return std::filesystem::path(text);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes, OpenMode mode) {
  std::fstream stream =
      OpenFileStream(path, Bits(mode) | std::ios_base::out | std::ios_base::trunc);
  StreamUtils::ExceptionsEnabler<std::fstream> guard(stream);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed explicitly because buffered bytes may fail only now, and a stream's destructor would
  // drop that error.
  stream.close();
}

}  // namespace orvlib::file::FileUtils
