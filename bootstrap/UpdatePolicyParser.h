#pragma once

// The update policy that the management service assigns for the application id "ALC": an XML
// document read with XPath queries (pugixml; no document type is loaded, so no DTD or external
// entity ever is), and the update caches it names.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/OVNRemoteServer.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "platform/keychain/Certificate.h"

namespace pugi {
class xml_document;
}

// "UpdateCacheCertificates" -> {id: PEM text}, "UpdateCacheLocations" -> {id: {"LocationHostname":
// text, "LocationPriority": signed integer}}.
using UpdateCacheDictionary = platform::foundation::Value::Dictionary;

inline constexpr const char* kUpdateCacheCertificatesKey = "UpdateCacheCertificates";
inline constexpr const char* kUpdateCacheLocationsKey = "UpdateCacheLocations";
inline constexpr const char* kLocationHostnameKey = "LocationHostname";
inline constexpr const char* kLocationPriorityKey = "LocationPriority";

// A document that is not XML (the reader's error), or a query that cannot run.
class ALCPolicyDocumentError : public std::exception {
 public:
  explicit ALCPolicyDocumentError(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

struct ALCPolicyParser {
  // A required item is missing.
  class ParsingError : public std::exception {
   public:
    const char* what() const noexcept override { return "ALCPolicyParser.ParsingError"; }
  };

  // Parses the document; throws ALCPolicyDocumentError or ParsingError.
  explicit ALCPolicyParser(const platform::foundation::Data& xmlData);

  // The update caches of a parsed document, or nothing.
  static std::optional<UpdateCacheDictionary> getUpdateCacheDictionary(
      const pugi::xml_document& xmlDocument);

  std::string subscriptionTag;
  std::string fixedVersionToken;
  std::string fixedVersionName;
  std::vector<std::string> features;
  std::optional<UpdateCacheDictionary> updateCacheDict;
  std::string ruxLocation;
  std::string cdnLocation;
  std::optional<std::string> telemetryServer;
};

// The certificates and candidate servers of an update-cache dictionary.
struct UpdateCaches {
  // Host name -> first IPv4 address in dotted form ("000.000.000.000" when it does not resolve).
  using Resolve = std::function<std::string(const std::string& hostname)>;

  // Resolves with OVNRemoteServerHelper::shared().
  explicit UpdateCaches(const UpdateCacheDictionary& dict);
  UpdateCaches(const UpdateCacheDictionary& dict, const Resolve& resolve);

  std::vector<std::shared_ptr<platform::keychain::Certificate>> certificates;
  OVNRemoteServers remoteServers;
};
