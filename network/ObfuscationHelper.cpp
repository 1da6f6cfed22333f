/*
 * Decides whether a URL is reported unchanged or replaced by a fixed mark; any one of three
 * case-insensitive tests is enough to replace it.
 */
#include "network/ObfuscationHelper.h"

#include <algorithm>
#include <cctype>

#include "network/NetworkUtility.h"

namespace {

// Goes through unsigned char because std::tolower is undefined for negative values other than EOF.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string ObfuscationHelper::obfuscatedIwfResult(std::string_view url, std::string_view threat) {
  if (isThreatIWF(threat) || isFaviconResource(url) || isValidHostName(url)) return kRedactionMark;
  return std::string(url);
}

bool ObfuscationHelper::isThreatIWF(std::string_view threat) {
  return lowered(threat) == lowered(kThreatCategory);
}

bool ObfuscationHelper::isFaviconResource(std::string_view url) {
  return lowered(url).find("/favicon.ico") != std::string::npos;
}

bool ObfuscationHelper::isValidHostName(std::string_view url) {
  // For "example.com/page" the extracted host is "example.com", so the texts differ.
  return lowered(url) == lowered(NetworkUtility::extractHost(url));
}
