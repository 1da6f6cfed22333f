/*
 * Builds the migration result as a pugixml tree and returns it serialised as a string. The order
 * of the append calls is the order of the output.
 */
#include "YotClient/OVNYotMigrationEvent.h"

#include <pugixml.hpp>

#include <sstream>

#include "foundation/NSDate+Orvane.h"

namespace OVNYotMigrationEvent {

std::string xmlString(bool success, const std::string& registrationToken,
                      const std::optional<std::string>& error,
                      const platform::foundation::Date& now) {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto event = document.append_child("event");
  event.append_attribute("type") = success ? kSucceededType : kFailedType;
  event.append_attribute("ts") = NSDate::rfc3339FormattedString(now).c_str();
  // An error text passed along with a success is ignored.
  if (!success) {
    event.append_child("errorMessage").text().set(error.value_or("").c_str());
  }
  event.append_child("token").text().set(registrationToken.c_str());
  std::ostringstream out;
  // format_raw adds no indentation or line breaks between the nodes.
  document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

}  // namespace OVNYotMigrationEvent
