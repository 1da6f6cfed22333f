/*
 * Converts zip timestamps between Unix seconds, FILETIME and packed DOS words, in UTC throughout.
 */
#include "distribution/tarn3/ZipLayout.h"

namespace utilities::zip::layout {

std::time_t FileTimeToUnix(std::uint64_t fileTime) {
  // Fractions of a second are dropped; 116444736000000000 gives 11644473600 seconds and so Unix
  // time 0.
  const std::int64_t seconds = static_cast<std::int64_t>(fileTime / 10000000);
  return static_cast<std::time_t>(seconds - kFileTimeEpochOffset);
}

std::uint64_t UnixToFileTime(std::time_t t) {
  const std::int64_t seconds = static_cast<std::int64_t>(t) + kFileTimeEpochOffset;
  // Times before 1601 become 0, since FILETIME is unsigned here.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) * 10000000u;
}

std::time_t DosToUnix(std::uint16_t date, std::uint16_t time) {
  std::tm tm{};
  // Date 0x5821 holds year 44, month 1, day 1: tm_year 124, thus 2024-01-01.
  tm.tm_year = ((date >> 9) & 0x7f) + 80;
  tm.tm_mon = ((date >> 5) & 0x0f) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = (time >> 11) & 0x1f;
  tm.tm_min = (time >> 5) & 0x3f;
  tm.tm_sec = (time & 0x1f) * 2;
  return ::timegm(&tm);
}

void UnixToDos(std::time_t t, std::uint16_t& date, std::uint16_t& time) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    date = (1 << 5) | 1;  // 1980-01-01 00:00:00
    time = 0;
    return;
  }
  // tm_year counts from 1900, so 207 is 2107, the last year seven bits hold.
  if (tm.tm_year > 207) {
    date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // DOS stores two-second steps: 59 seconds is stored as 29 and read back as 58.
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace utilities::zip::layout
