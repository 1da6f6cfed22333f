// Which proxy a request takes: the exceptions list of a proxy dictionary.

#include "platform/net/TransferInternal.h"

#include <cctype>

namespace platform::net::detail {

std::string lowercased(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Host names compare without regard to case, as DNS names do.
bool proxyException(const std::string& hostName, const foundation::Value::Dictionary& proxies) {
  const auto* list = proxies.find(kCFNetworkProxiesExceptionsList);
  if (!list || !list->asArray()) {
    return false;
  }
  const std::string host = lowercased(hostName);
  for (const auto& item : *list->asArray()) {
    const std::string* pattern = item.asString();
    if (!pattern || pattern->empty()) {
      continue;
    }
    std::string p = lowercased(*pattern);
    if (p.rfind("*.", 0) == 0) {
      p = p.substr(1);
    }
    if (p.empty()) {
      continue;
    }
    if (p[0] == '.') {
      if (host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0) {
        return true;
      }
      if (host == p.substr(1)) {
        return true;
      }
    } else if (host == p) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::net::detail
