#pragma once
// Result numbers of the archive layer. They appear at the end of the archive classes' error texts
// and are what Read() and the stream layers return on failure; stored texts and logs of earlier
// releases carry the same numbers, so the values never change.

#include <cstdint>

namespace utilities::zip {

enum Code : std::int32_t {
  kOk = 0,
  kStreamError = -1,
  kDataError = -3,
  kMemError = -4,
  kBufError = -5,
  kEndOfList = -100,
  kEndOfStream = -101,
  kParamError = -102,
  kFormatError = -103,
  kInternalError = -104,
  kCrcError = -105,
  kCryptError = -106,
  kExistError = -107,
  kPasswordError = -108,
  kSupportError = -109,
  kHashError = -110,
  kOpenError = -111,
  kCloseError = -112,
  kSeekError = -113,
  kTellError = -114,
  kReadError = -115,
  kWriteError = -116,
};

}  // namespace utilities::zip
