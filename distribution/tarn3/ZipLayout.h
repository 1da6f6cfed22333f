#pragma once
// Little-endian fields and the time conversions of the zip layout. Reads are bounds-checked by
// the callers; these helpers only assemble bytes.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace utilities::zip::layout {

inline std::uint16_t Get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
inline std::uint32_t Get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(Get16(b, at)) |
         (static_cast<std::uint32_t>(Get16(b, at + 2)) << 16);
}
inline std::uint64_t Get64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(Get32(b, at)) |
         (static_cast<std::uint64_t>(Get32(b, at + 4)) << 32);
}

inline void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Seconds between 1601-01-01 and 1970-01-01; FILETIME counts 100 ns steps.
inline constexpr std::int64_t kFileTimeEpochOffset = 11644473600;

std::time_t FileTimeToUnix(std::uint64_t fileTime);
std::uint64_t UnixToFileTime(std::time_t t);
// DOS date and time read as UTC.
std::time_t DosToUnix(std::uint16_t date, std::uint16_t time);
// The UTC date and time of t, clamped to the DOS range 1980 to 2107.
void UnixToDos(std::time_t t, std::uint16_t& date, std::uint16_t& time);

}  // namespace utilities::zip::layout
