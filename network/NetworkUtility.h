#pragma once

#include <optional>
#include <string>
#include <string_view>

// Host extraction and the classification of IPv4 addresses and domains. IPv4 texts are read by
// inet_aton's rules (shortened, octal and hexadecimal forms too); a text that does not parse
// belongs to no range.
class NetworkUtility {
 public:
  // The host of the text read as a URL ("testScheme://" put in front when it holds no "//");
  // the empty text when it does not parse or has no scheme or host.
  static std::string extractHost(std::string_view text);

  static bool isLoopbackIPv4(std::string_view text);  // 127.0.0.0/8
  static bool isPrivateIPv4(std::string_view text);   // 10/8, 172.16/12, 192.168/16
  static bool isLoopbackOrPrivateIPv4(std::string_view text);
  static bool isLinkLocalIPv4(std::string_view text);  // 169.254.0.0/16
  static bool isCGNIPv4(std::string_view text);        // 100.64.0.0/10

  // True for nil or empty: false; else for a host without ".", one of the maker's two domains,
  // or a host ending in ".local", ".localhost", ".localdomain" or "." + the cloud-lookup domain.
  static bool isLocalOrOrvaneDomain(const std::optional<std::string>& text);

  // The domains of the build configuration.
  static std::string_view makerDomain();
  static std::string_view cloudLookupDomain();
};
