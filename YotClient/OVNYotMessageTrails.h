#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"

// Scrubbed copies of the messages the management client exchanges with the service, one file per
// message under "/Library/Caches/com.orvane.yot/trails/<kind>/", for diagnosis. Credentials, key
// data and (unless asked to keep them) certificates are masked with "******" before anything is
// written. Writing never reports a failure: no folder or no file simply means no trail.
//
// Trails hold host facts and texts the scrubbers may miss, so their folders are private to the
// owner (0700) and their files too (0600); a link in place of a trail folder is refused.
class OVNYotMessageTrails {
 public:
  // The folder that holds one subfolder per kind of message.
  static std::string trailsFolder();

  void persistMessage(const platform::foundation::Data& message, const std::string& subDirectory);
  void persistMessage(const platform::foundation::Data& message, const std::string& subDirectory,
                      bool showCerts);
  // Named "<local time as yyyyMMddHHmmssSSSS><extension>" in the subfolder.
  void persistMessage(const platform::foundation::Data& message, const std::string& subDirectory,
                      bool showCerts, const std::string& extension);

  // YES when a folder (not a link) stands at path, or one could be made there with its parents.
  bool createMessageTrailDir(const std::string& path);

  // Credentials, then key data.
  std::string scrubSensitiveDataFromString(std::string text);
  // The attributes "UserPassword" and "UserName".
  std::string scrubUsernameAndPasswordFromString(std::string text);
  // The element "keyData".
  std::string scrubSensitiveElementsFromString(std::string text);
  // The bodies of PEM certificates and certificate requests; the marker lines stay.
  std::string scrubCertificatesFromString(std::string text);

  // Masks every value of the attribute (between its quotes) or element (from after its name up to
  // the slash of its closing tag) named field. A value without its terminator is masked to the end.
  void scrubAllOccurencesOfField(std::string_view field, std::string& text, bool isAttribute);
  // Masks what lies between each begin marker and the next end marker; markers must be exactly
  // two (begin, end), else nothing is done.
  void scrubAllOccurencesOf(const std::vector<std::string>& markers, std::string& text);

  static constexpr std::string_view kMask = "******";
};
