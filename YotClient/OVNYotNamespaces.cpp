#include "YotClient/OVNYotNamespaces.h"

std::string OVNYotStatusesNamespace() { return "http://www." ORV_MAKER_DOMAIN "/xml/yot/statuses"; }
std::string OVNYotEventsNamespace() { return "http://www." ORV_MAKER_DOMAIN "/xml/yot/events"; }

std::string OVNYotXMLEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        out += "&#13;";  // kept as it is: a parser would turn a bare one into a line feed
        break;
      default:
        out += c;
    }
  }
  return out;
}
