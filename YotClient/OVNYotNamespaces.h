#pragma once

// The management service's XML namespaces of the version 1 documents the client sends, shared
// by the client and the service's stand-in. Built from the maker's domain of the build.

#include <string>

// "http://www.<maker domain>/xml/yot/statuses"
std::string OVNYotStatusesNamespace();
// "http://www.<maker domain>/xml/yot/events"
std::string OVNYotEventsNamespace();

// Text escaped for an XML element's content or a double-quoted attribute.
std::string OVNYotXMLEscape(const std::string& text);
