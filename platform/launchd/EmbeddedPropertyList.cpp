/*
 * Finds a named section in a 64-bit little-endian ELF image and parses its contents as a property
 * list. The two functions that take their input from a file read it whole and hand the bytes to
 * the parser, which works on memory alone. Offsets and sizes from the image are checked against
 * its length before they are used, and a failure at any step gives nullopt.
 */
#include "platform/launchd/EmbeddedPropertyList.h"

#include <elf.h>

#include <cstring>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/PropertyList.h"

namespace platform::launchd {

using platform::foundation::Data;
using platform::foundation::Value;

namespace {

constexpr std::size_t kMaximumImageSize = 512u << 20;
constexpr std::size_t kMaximumPlistSize = 1u << 20;

// Written without offset + length, which could wrap around. For size 100, offset 90 and length 20,
// the test is 20 <= 10 and fails; an offset beyond the size fails before the subtraction.
bool within(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::optional<Value> embeddedPropertyListInImage(const std::uint8_t* bytes, std::size_t size,
                                                 const std::string& section) {
  Elf64_Ehdr header;
  if (size < sizeof(header)) return std::nullopt;
  // Copied out because the buffer need not be aligned for the ELF structures.
  std::memcpy(&header, bytes, sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum ||
      !within(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), size))
    return std::nullopt;
  auto sectionHeader = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(s));
    return s;
  };
  const Elf64_Shdr names = sectionHeader(header.e_shstrndx);
  if (!within(names.sh_offset, names.sh_size, size)) return std::nullopt;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s = sectionHeader(i);
    if (s.sh_name >= names.sh_size) continue;
    const char* name = reinterpret_cast<const char*>(bytes + names.sh_offset + s.sh_name);
    std::size_t room = names.sh_size - s.sh_name;
    // A name with no NUL before the end of the name table is skipped, so the comparison cannot
    // read past it.
    if (::strnlen(name, room) == room || section != name) continue;
    // SHT_NOBITS sections occupy no bytes in the file. The first section with the right name
    // decides: if it is unusable, the search ends.
    if (s.sh_type == SHT_NOBITS || s.sh_size > kMaximumPlistSize ||
        !within(s.sh_offset, s.sh_size, size))
      return std::nullopt;
    // A section made from a C string (a char array placed in the section) ends with NUL bytes.
    std::size_t length = s.sh_size;
    while (length > 0 && bytes[s.sh_offset + length - 1] == 0) --length;
    Data plist(bytes + s.sh_offset, bytes + s.sh_offset + length);
    auto value = platform::foundation::PropertyListSerialization::propertyListWithData(plist);
    if (!value || !value->isDictionary()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<Value> embeddedPropertyList(const std::string& path, const std::string& section) {
  platform::foundation::ReadLimits limits;
  limits.maxSize = kMaximumImageSize;
  limits.followLinks = false;
  auto data = platform::foundation::readDataFromFile(path, limits);
  if (!data) return std::nullopt;
  return embeddedPropertyListInImage(data->data(), data->size(), section);
}

std::optional<Value> mainExecutablePropertyList(const std::string& section) {
  // /proc/self/exe is itself a link, so the followLinks = false of embeddedPropertyList would not
  // work here.
  auto data = platform::foundation::readDataFromFile("/proc/self/exe");
  if (!data) return std::nullopt;
  return embeddedPropertyListInImage(data->data(), data->size(), section);
}

}  // namespace platform::launchd
