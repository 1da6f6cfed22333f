// The patch reader on any bytes: the header check, then the patch applied to an old buffer cut
// from the front of the input (its first byte says how much), into an output of the declared size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distribution/tarn3/bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t oldLength = data[0] < size - 1 ? data[0] : size - 1;
  const std::vector<char> old(data + 1, data + 1 + oldLength);
  const std::uint8_t* patch = data + 1 + oldLength;
  const std::size_t patchLength = size - 1 - oldLength;
  if (bspatch_verify(patch, patchLength) != 0) {
    return 0;
  }
  std::size_t newSize = 0;
  bspatch_postlen(patch, patchLength, &newSize);
  if (newSize > (1u << 24)) {
    return 0;  // keep the fuzzer's memory small; the bounds do not depend on the size
  }
  std::vector<char> out(newSize);
  (void)bspatch(old.data(), old.size(), patch, patchLength, out.data(), out.size());
  return 0;
}
