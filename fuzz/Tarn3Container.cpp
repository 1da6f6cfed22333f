// The signed-container parser on any bytes, then the decoding of its payload with the signature
// check skipped (encoding 1 runs the AES and LZMA layers on whatever the payload holds).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "distribution/tarn3/SignedData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    tarn3::extract_signed_data_internal(bytes, [](const crypto::signed_blob&) {});
  } catch (const std::exception&) {
  }
  return 0;
}
