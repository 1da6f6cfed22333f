#pragma once

#include <string>
#include <string_view>

// Redaction of web-filter results before they are reported.
class ObfuscationHelper {
 public:
  static constexpr const char* kRedactionMark = "xxxxxxxx";
  static constexpr const char* kThreatCategory = "Crim/CP";

  // kRedactionMark when the category is the threat category, the URL is a favicon, or the URL is
  // nothing but a host name (the empty text included); otherwise the URL unchanged.
  static std::string obfuscatedIwfResult(std::string_view url, std::string_view threat);
  static bool isThreatIWF(std::string_view threat);
  static bool isFaviconResource(std::string_view url);
  static bool isValidHostName(std::string_view url);
};
