// The zip reader over bytes in memory: walk the directory, read every entry to its end (with a
// password, so AES entries are decrypted and their codes checked), ask for each stored hash.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "distribution/tarn3/ZipReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    utilities::ZipReader reader(utilities::ZipReader::Memory{bytes}, std::string("password"));
    if (!reader.GoToFirstEntry()) {
      return 0;
    }
    int entries = 0;
    do {
      utilities::ZipFileRecord info;
      reader.GetCurrentEntryInfo(info);
      (void)utilities::ZipReader::GetHash(info);
      try {
        auto entry = reader.OpenCurrentEntry();
        char buffer[16384];
        std::int64_t total = 0;
        std::int32_t n;
        while ((n = entry.Read(buffer, sizeof buffer)) > 0) {
          total += n;
          if (total > info.uncompressed_size) __builtin_trap();  // output stops at the size
        }
      } catch (const std::exception&) {
      }
    } while (++entries < 10000 && reader.GoToNextEntry());
  } catch (const std::exception&) {
  }
  return 0;
}
