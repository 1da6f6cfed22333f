/*
 * Answers questions about the operating system, the host and the running process. The version
 * functions share one property-list reader, the serial number comes from the first usable text
 * file under the root prefix or on the host, and others ask the kernel, the C library or the build
 * itself. A failed query comes back as nullopt or an empty value. The admin group id is the one
 * answer kept between calls.
 */
#include "platform/sys/SystemInfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <plist/plist.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/sys/Accounts.h"
#include "platform/sys/Paths.h"

namespace platform::sys {
namespace {

constexpr gid_t kDefaultAdminGroupID = 80;

std::optional<std::string> readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> systemVersionValue(const char* key) {
  auto data = readFile(path("/System/Library/CoreServices/SystemVersion.plist"));
  // plist_from_memory takes a 32-bit length, so a larger file is refused instead of being cut
  // short by the cast.
  if (!data || data->empty() || data->size() > UINT32_MAX) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  std::unique_ptr<void, void (*)(plist_t)> plist(raw, plist_free);
  if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) return std::nullopt;
  // The item is borrowed from the dictionary, so only the root is released. The string fetched
  // below is a separate copy and has to be freed by hand.
  plist_t item = plist_dict_get_item(plist.get(), key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string result(value);
  std::free(value);
  return result;
}

std::optional<std::string> trimmedContents(const std::string& file) {
  auto data = readFile(file);
  if (!data) return std::nullopt;
  const char* blanks = " \t\r\n";
  auto first = data->find_first_not_of(blanks);
  // A blank file counts as absent, which lets serialNumber go on to its next source. For "
  // AB12\n", first is 1 and last is 4, so 4 characters remain.
  if (first == std::string::npos) return std::nullopt;
  auto last = data->find_last_not_of(blanks);
  return data->substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> osVersion() { return systemVersionValue("ProductVersion"); }

std::optional<std::string> osName() { return systemVersionValue("ProductName"); }

std::optional<std::string> osBuildVersion() { return systemVersionValue("ProductBuildVersion"); }

std::string operatingSystemVersionString() {
  auto version = osVersion();
  if (!version || version->empty()) return {};
  auto build = osBuildVersion();
  if (!build || build->empty()) return "Version " + *version;
  return "Version " + *version + " (Build " + *build + ")";
}

uid_t effectiveUserID() { return ::geteuid(); }

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the name fills the
  // rest.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

gid_t adminGroupID() {
  // Initialized on the first call, once even with several threads; a later change to the group
  // goes unseen until the process restarts.
  static const gid_t gid = [] {
    const auto admin = groupForName("admin");
    return admin ? admin->gid : kDefaultAdminGroupID;
  }();
  return gid;
}

std::optional<std::string> serialNumber() {
  static constexpr const char* kSources[] = {"/sys/class/dmi/id/product_serial", "/etc/machine-id"};
  // Files supplied under the root win over the host's, so a test root fully decides the answer.
  if (root() != "/") {
    // Both sources are tried under the root before the host is asked, so a root holding only
    // /etc/machine-id wins over the host's product_serial.
    for (const char* source : kSources)
      if (auto value = trimmedContents(path(source))) return value;
  }
  for (const char* source : kSources)
    if (auto value = trimmedContents(source)) return value;
  return std::nullopt;
}

std::string machineName() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  std::string machine = names.machine;
  return machine == "aarch64" ? "arm64" : machine;
}

// Unlike machineName, this doesn't ask the kernel: a 32-bit x86 build on an x86_64 kernel gets 0
// here.
std::uint32_t processorTypeCode() {
#if defined(__x86_64__)
  return kProcessorTypeX86_64;
#elif defined(__aarch64__)
  return kProcessorTypeArm64;
#else
  return 0;
#endif
}

std::optional<std::uint64_t> freeBytes(const std::string& hostPath) {
  struct statvfs info {};
  if (::statvfs(hostPath.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and counts in f_frsize units. Widening
  // before the product keeps it from wrapping where those types have 32 bits: 2000000 * 4096 is
  // 8192000000.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<std::uint64_t> freeBytesOfRoot() { return freeBytes(root()); }

std::string executablePath() {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : target.string();
}

std::vector<std::string> resolveHost(const std::string& host) {
  std::vector<std::string> addresses;
  if (host.empty()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return addresses;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    char text[NI_MAXHOST] = {};
    // The numeric form needs no reverse lookup. An entry that can't be converted is skipped
    // without losing the others.
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0)
      continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  return addresses;
}

HostResolver defaultHostResolver() { return resolveHost; }

}  // namespace platform::sys
