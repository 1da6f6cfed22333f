#pragma once
// Whole-file reading and writing through streams that throw.

#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <string_view>

namespace orvlib::file::FileUtils {

// Extra bits or-ed into a stream's open mode.
enum class OpenMode : unsigned { Text = 0, Binary = 4 };

// Opens with exactly the given bits; a stream that did not open raises a system error
// "Failed to open <path>" with the current error number.
std::fstream OpenFileStream(const std::filesystem::path& path, std::ios_base::openmode mode);

std::string ReadFile(const std::filesystem::path& path, OpenMode mode);
std::string ReadFileText(const std::filesystem::path& path);

// The path rebuilt without its "." and empty elements; ".." and a leading root stay.
std::filesystem::path SanitizePathSegments(const std::filesystem::path& path);
// The same with ASCII letters upper-cased (other bytes unchanged): the key under which two
// spellings of one path that differ in case meet.
std::filesystem::path SanitizePathSegmentsToUpper(const std::filesystem::path& path);

// Replaces the file's content (creating the file when missing).
void WriteFile(const std::filesystem::path& path, std::string_view bytes, OpenMode mode);

}  // namespace orvlib::file::FileUtils
