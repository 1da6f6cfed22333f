#pragma once

// Facts about the machine and the process, as the product asks for them. Files are read under the
// root prefix (platform/sys/Paths.h), so tests supply their own.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::sys {

// ProductVersion / ProductName of <root>/System/Library/CoreServices/SystemVersion.plist (XML or
// binary). Empty when the file, the key or a text value is missing.
std::optional<std::string> osVersion();
std::optional<std::string> osName();
// ProductBuildVersion of the same file.
std::optional<std::string> osBuildVersion();
// "Version <ProductVersion> (Build <ProductBuildVersion>)", as the platform's process information
// writes it; without a build "Version <ProductVersion>"; empty without a version.
std::string operatingSystemVersionString();

uid_t effectiveUserID();

// The host name; empty when the system cannot tell.
std::string hostName();

// Group id of the administrators: the group "admin" where it exists, else 80. Resolved once.
gid_t adminGroupID();

// The machine serial number: the DMI product serial, else the machine id. Each file is looked for
// under the root prefix first and then on the host; unreadable or blank files are skipped.
std::optional<std::string> serialNumber();

// The machine name of uname(2) ("x86_64"; Linux's "aarch64" is named "arm64", as the product
// knows it). Empty when uname fails.
std::string machineName();

// The processor-type code of the running program's own architecture, fixed when it was built:
// 16777223 for x86_64, 16777228 for arm64, 0 for any other.
inline constexpr std::uint32_t kProcessorTypeX86_64 = 16777223;
inline constexpr std::uint32_t kProcessorTypeArm64 = 16777228;
std::uint32_t processorTypeCode();

// Free bytes available to the caller on the file system that holds `hostPath` (statvfs:
// f_bavail * f_frsize); nullopt when it cannot be read.
std::optional<std::uint64_t> freeBytes(const std::string& hostPath);
// freeBytes of the root prefix (the product's "/").
std::optional<std::uint64_t> freeBytesOfRoot();

// The running program's own executable, absolute and with links resolved (/proc/self/exe); a
// host path, never under the root prefix. Empty when it cannot be read.
std::string executablePath();

// Host-name look-up: the names or addresses that a host name resolves to; none for a name that
// does not resolve. Parsers take one, so tests hand in a table and never ask DNS.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
// getaddrinfo(3): the numeric addresses of the host (IPv4 and IPv6), in the resolver's order.
std::vector<std::string> resolveHost(const std::string& host);
HostResolver defaultHostResolver();

}  // namespace platform::sys
