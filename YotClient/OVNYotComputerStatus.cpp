/*
 * Decides whether the record of one computer is full enough to send and renders it as a single XML
 * text. Two rules exist, one for registration and one for deployment information; each has a
 * getter that runs its rule first and builds the text when the rule holds. The checks and the
 * rendering leave the fields untouched, so the owner must fill them beforehand and can ask again
 * after changing one. Calling the XML builder directly skips both rules, and fields without a
 * value then go out as empty elements.
 */
#include "YotClient/OVNYotComputerStatus.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "YotClient/OVNYotNamespaces.h"
#include "foundation/NSDate+Orvane.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/Date.h"

namespace {

// Nil, empty, or only white space and line breaks.
bool isBlank(const std::string& text) {
  // An empty text counts as blank too, because all_of is true for an empty range. The lambda takes
  // an unsigned char since isspace is undefined for negative values, which the bytes of non-ASCII
  // UTF-8 can be where char is signed.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Appends one element to xml. The value is escaped, but the name is written as it stands, so it
// must already be a legal XML name. An empty value still leaves a mark in the document, as the
// short self-closing form.
void element(std::string& xml, const char* name, const std::string& value) {
  if (value.empty()) {
    xml += std::string("<") + name + "/>";
  } else {
    xml += std::string("<") + name + ">" + OVNYotXMLEscape(value) + "</" + name + ">";
  }
}

// Log form of a list: "a" and "b" give [a, b], and no values give []. The separator is left out at
// index 0.
std::string list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
  return out + "]";
}

}  // namespace

std::string OVNYotComputerStatus::computerStatusNamespace() {
  // The macro must expand to a string literal, because the compiler joins it with the literals on
  // either side.
  return "http://www." ORV_MAKER_DOMAIN "/xml/yot/computerstatus";
}

std::optional<std::string> OVNYotComputerStatus::computerStatus() const {
  if (!statusIsComplete()) return std::nullopt;
  return createStatusXML();
}

std::string OVNYotComputerStatus::computerStatusForDeploymentInfo() const {
  return statusIsCompleteForDeploymentInfo() ? createStatusXML() : std::string();
}

bool OVNYotComputerStatus::statusIsComplete() const {
  // The last two tests are weaker than the others: the MAC list and osName need only be non-empty.
  // An osName of one space passes, while a domainName of one space fails.
  const bool complete = !isBlank(domainName) && !isBlank(computerName) &&
                        !isBlank(computerDescription) && !isBlank(operatingSystem) &&
                        !isBlank(ipv4) && !isBlank(fqdn) && !isBlank(processorArchitecture) &&
                        !isBlank(osMajorVersion) && !isBlank(osMinorVersion) &&
                        !isBlank(bugFixVersion) && !macAddresses.empty() && !osName.empty();
  OrvaneDiagnostics("status", "Computer status %@ complete",
                    std::string(complete ? "is" : "is not"));
  if (!complete) {
    const char* tag = "status error";
    OrvaneDiagnostics(tag, "Computer status - domain name :          %@", domainName);
    OrvaneDiagnostics(tag, "Computer status - computer name :        %@", computerName);
    // The last user is logged for context; the rule above does not test it, so its absence cannot
    // be why the record was refused.
    OrvaneDiagnostics(tag, "Computer status - last logged on user :  %@", lastLoggedOnUser);
    OrvaneDiagnostics(tag, "Computer status - computer description : %@", computerDescription);
    OrvaneDiagnostics(tag, "Computer status - operating system :     %@", operatingSystem);
    OrvaneDiagnostics(tag, "Computer status - IPv4 :                 %@", ipv4);
    OrvaneDiagnostics(tag, "Computer status - FQDN :                 %@", fqdn);
    OrvaneDiagnostics(tag, "Computer status - processor :            %@", processorArchitecture);
    OrvaneDiagnostics(tag, "Computer status - OS major version :     %@", osMajorVersion);
    OrvaneDiagnostics(tag, "Computer status - OS minor version :     %@", osMinorVersion);
    OrvaneDiagnostics(tag, "Computer status - OS bugfix version :    %@", bugFixVersion);
    OrvaneDiagnostics(tag, "Computer status - OS name :              %@", osName);
    OrvaneDiagnostics(tag, "Computer status - mac addresses :        %@", list(macAddresses));
  }
  return complete;
}

bool OVNYotComputerStatus::statusIsCompleteForDeploymentInfo() const {
  // Compared with statusIsComplete, this rule adds the product list and drops the IPv4 and MAC
  // addresses. A computer with no network address can therefore pass here and still fail the
  // registration rule.
  const bool complete = !products.empty() && !isBlank(domainName) && !isBlank(computerName) &&
                        !isBlank(computerDescription) && !isBlank(operatingSystem) &&
                        !isBlank(fqdn) && !isBlank(processorArchitecture) &&
                        !isBlank(osMajorVersion) && !isBlank(osMinorVersion) &&
                        !isBlank(bugFixVersion) && !osName.empty();
  OrvaneDiagnostics("status deploymentInfo", "Computer status for deployment token %@ complete",
                    std::string(complete ? "is" : "is not"));
  if (!complete) {
    const char* tag = "status error deploymentInfo";
    OrvaneDiagnostics(tag, "Computer status - computer name :        %@", computerName);
    OrvaneDiagnostics(tag, "Computer status - domain name :          %@", domainName);
    OrvaneDiagnostics(tag, "Computer status - computer description : %@", computerDescription);
    OrvaneDiagnostics(tag, "Computer status - operating system :     %@", operatingSystem);
    OrvaneDiagnostics(tag, "Computer status - FQDN :                 %@", fqdn);
    OrvaneDiagnostics(tag, "Computer status - products :             %@", list(products));
    OrvaneDiagnostics(tag, "Computer status - processor :            %@", processorArchitecture);
    OrvaneDiagnostics(tag, "Computer status - OS major version :     %@", osMajorVersion);
    OrvaneDiagnostics(tag, "Computer status - OS minor version :     %@", osMinorVersion);
    OrvaneDiagnostics(tag, "Computer status - OS bugfix version :    %@", bugFixVersion);
    OrvaneDiagnostics(tag, "Computer status - OS name :              %@", osName);
  }
  return complete;
}

std::string OVNYotComputerStatus::createStatusXML() const {
  // Whole milliseconds: six fraction digits, the last three zero, the zone written "Z".
  const std::string stamp = NSDate::rfc3339FormattedString(platform::foundation::Date::now());
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ns:computerStatus xmlns:ns=\"" +
                    computerStatusNamespace() + "\"><meta protocolVersion=\"1.0\" timestamp=\"" +
                    OVNYotXMLEscape(stamp) + "\"/><commonComputerStatus>";
  // The same product list is written twice, under both names. With no products both containers are
  // left out, unlike the single fields, which appear even when empty.
  if (!products.empty()) {
    for (const char* listName : {"productsToInstall", "products"}) {
      xml += std::string("<") + listName + ">";
      for (const auto& p : products) element(xml, "product", p);
      xml += std::string("</") + listName + ">";
    }
  }
  if (!macAddresses.empty()) {
    xml += "<macAddresses>";
    for (const auto& a : macAddresses) element(xml, "macAddress", a);
    xml += "</macAddresses>";
  }
  element(xml, "domainName", domainName);
  // The two flags are spelled differently, 1 or 0 here and true or false for isServer, so sharing
  // one conversion between them would change the document.
  element(xml, "isInDomain", isInDomain ? "1" : "0");
  element(xml, "computerName", computerName);
  element(xml, "computerDescription", computerDescription);
  element(xml, "operatingSystem", operatingSystem);
  element(xml, "fqdn", fqdn);
  element(xml, "processorArchitecture", processorArchitecture);
  element(xml, "isServer", isServer ? "true" : "false");
  // Neither rule tests the last user, ipv6 or the three identifiers after it, so an empty element
  // is a normal result for them.
  element(xml, "lastLoggedOnUser", lastLoggedOnUser);
  element(xml, "ipv4", ipv4);
  element(xml, "ipv6", ipv6);
  element(xml, "deviceGroup", deviceGroup);
  element(xml, "deviceId", deviceId);
  element(xml, "tenantId", tenantId);
  xml += "</commonComputerStatus><macPlatformDetails>";
  element(xml, "osMajorVersion", osMajorVersion);
  element(xml, "osMinorVersion", osMinorVersion);
  element(xml, "bugFixVersion", bugFixVersion);
  element(xml, "serialNumber", hardwareSerialNumber);
  element(xml, "osName", osName);
  return xml + "</macPlatformDetails></ns:computerStatus>";
}
