// The readers of signed code on any bytes: the trailer and signature blocks of a file, the full
// static check of that file (CMS signature, certificates, code hash), a code directory and a
// resource manifest on their own, and the requirement language. The first byte picks the reader.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/codesign/Bundle.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"

namespace cs = platform::codesign;

namespace {

// The bytes as an open file, so the readers use their own positioned reads.
int memoryFile(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("fuzz-code", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;
  const cs::Bytes bytes(data, data + size);
  switch (mode) {
    case 0: {
      int fd = memoryFile(data, size);
      if (fd < 0) return 0;
      cs::EmbeddedSignature signature;
      if (cs::readEmbeddedSignature(fd, &signature) == cs::ReadResult::Signed) {
        // A readable signature goes through the whole static check of its file.
        std::shared_ptr<cs::StaticCode> code;
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (cs::StaticCode::createWithPath(path, &code) == cs::kStatusSuccess) {
          std::string error;
          (void)cs::checkValidity(*code, 0, nullptr, &error);
        }
      }
      ::close(fd);
      break;
    }
    case 1:
      if (auto directory = cs::CodeDirectory::decode(bytes)) {
        (void)directory->encode();
      }
      break;
    case 2:
      if (auto manifest = cs::ResourceManifest::decode(bytes)) {
        (void)manifest->encode();
      }
      break;
    case 3: {
      std::string error;
      const std::string text(bytes.begin(), bytes.end());
      if (auto requirement = cs::Requirement::compile(text, &error)) {
        cs::RequirementContext context;
        context.identifier = "com.orvane.fuzz";
        context.cdHash = cs::Bytes(20, 0xAB);
        (void)requirement->evaluate(context);
        (void)requirement->text();
      }
      break;
    }
  }
  return 0;
}
