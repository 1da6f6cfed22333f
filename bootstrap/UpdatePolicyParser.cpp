/*
 * Reads the policy XML through fixed XPath queries into the fields of ALCPolicyParser and, as a
 * second step, turns an update-cache dictionary into certificates and remote servers. The path
 * queries go through one helper, so a failed query has one error type, which each caller lets out,
 * swallows or turns into ParsingError. The subscription tag and two servers are required; the
 * fixed version, telemetry server, features and update caches may be absent.
 * getUpdateCacheDictionary writes the same four keys that UpdateCaches reads, so the two have to
 * change together.
 */
#include "bootstrap/UpdatePolicyParser.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstdint>

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "trust/VLKKeychain.h"

using platform::foundation::Value;

namespace {

constexpr const char* kTagPath = "//cloud_subscription/@Tag";
constexpr const char* kFixedTokenPath = "//fixed_version/token";
constexpr const char* kFixedNamePath = "//fixed_version/name";
constexpr const char* kRuxPath = "//server_names/tarn3/rux";
constexpr const char* kCdnPath = "//server_names/tarn3/content_servers/server";
constexpr const char* kTelemetryPath = "//server_names/telemetry";
constexpr const char* kFeaturesPath = "//Features/Feature/@id";
// Selects text nodes, not elements: a certificate without text adds none, and one whose text is
// split by a child element adds two, either of which can upset the pairing with the ids.
constexpr const char* kCertIdPath =
    "//update_cache/intermediate_certificates/intermediate_certificate/@id";
constexpr const char* kCertTextPath =
    "//update_cache/intermediate_certificates/intermediate_certificate/text()";
constexpr const char* kLocationIdPath = "//update_cache/locations/location/@id";
constexpr const char* kLocationHostPath = "//update_cache/locations/location/@hostname";
constexpr const char* kLocationPriorityPath = "//update_cache/locations/location/@priority";

// The nodes of a query in document order; a query that cannot run throws.
pugi::xpath_node_set query(const pugi::xml_document& document, const char* path) {
  try {
    pugi::xpath_node_set nodes = document.select_nodes(path);
    // Puts the nodes in document order, which pugixml does not promise for an unsorted set;
    // getUpdateCacheDictionary pairs separate sets by index and depends on it.
    nodes.sort();
    return nodes;
  } catch (const pugi::xpath_exception& e) {
    throw ALCPolicyDocumentError(std::string("XPath query failed: ") + e.what());
  }
}

// The string value of a node (an attribute's value, an element's text); nothing when empty.
std::optional<std::string> valueOf(const pugi::xpath_node& node) {
  const pugi::xpath_query stringValue("string(.)");
  std::string value = stringValue.evaluate_string(node);
  // An element that is there but empty counts as missing from here on.
  if (value.empty()) return std::nullopt;
  return value;
}

// Looks at the first node alone: when that one is empty the result is nothing, even if a later
// node has a value.
std::optional<std::string> firstValue(const pugi::xpath_node_set& nodes) {
  if (nodes.empty()) return std::nullopt;
  return valueOf(nodes.first());
}

// A host that is not allowed gives an empty string instead of an error, so a required server can
// pass the parser and still be empty.
std::string serverLocation(const std::string& host) {
  return NSString::isAllowedServer(host) ? "https://" + host : "";
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // Stops a second sign too: "+-5" loses its plus above, and the remaining "-5" would otherwise
    // parse as a number.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus but no plus, so only the minus is put back; with it in the text, the
  // lowest signed 64-bit value still parses.
  std::string normalized = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  if (ec != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
  return value;
}

}  // namespace

ALCPolicyParser::ALCPolicyParser(const platform::foundation::Data& xmlData) {
  const auto& log = OrvaneLogger::install();
  // The default parse reads no document type: a DTD in the policy can neither define entities
  // nor reach outside files.
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(
      xmlData.data(), xmlData.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) throw ALCPolicyDocumentError(result.description());

  auto tag = firstValue(query(document, kTagPath));
  if (!tag) throw ParsingError();
  subscriptionTag = *tag;

  auto token = firstValue(query(document, kFixedTokenPath));
  std::optional<std::string> name;
  if (token) name = firstValue(query(document, kFixedNamePath));
  // Both or neither: a token without a name leaves both fields empty and is logged as not found.
  if (token && name) {
    fixedVersionToken = *token;
    fixedVersionName = *name;
    log.log("fixed_version/token = %{public}s", fixedVersionToken);
    log.log("fixed_version/name = %{public}s", fixedVersionName);
  } else {
    log.log("Fixed version not found in ALC policy");
  }

  // A failed query of a required server counts as a missing server.
  auto required = [&](const char* path) {
    std::optional<std::string> value;
    try {
      value = firstValue(query(document, path));
    } catch (const ALCPolicyDocumentError&) {
    }
    if (!value) throw ParsingError();
    return serverLocation(*value);
  };
  ruxLocation = required(kRuxPath);
  cdnLocation = required(kCdnPath);

  try {
    // A host that is not allowed still sets the field, to an empty string; it stays unset when the
    // policy names none or the query fails.
    if (auto telemetry = firstValue(query(document, kTelemetryPath))) {
      telemetryServer = serverLocation(*telemetry);
    }
  } catch (const ALCPolicyDocumentError&) {
  }

  // No catch here: a failed query ends the constructor, while a feature with an empty id is just
  // skipped.
  for (const auto& node : query(document, kFeaturesPath)) {
    if (auto id = valueOf(node)) features.push_back(*id);
  }

  updateCacheDict = getUpdateCacheDictionary(document);
}

std::optional<UpdateCacheDictionary> ALCPolicyParser::getUpdateCacheDictionary(
    const pugi::xml_document& xmlDocument) {
  pugi::xpath_node_set certIds, certTexts, locationIds, hosts, priorities;
  try {
    certIds = query(xmlDocument, kCertIdPath);
    certTexts = query(xmlDocument, kCertTextPath);
    locationIds = query(xmlDocument, kLocationIdPath);
    hosts = query(xmlDocument, kLocationHostPath);
    priorities = query(xmlDocument, kLocationPriorityPath);
  } catch (const ALCPolicyDocumentError&) {
    return std::nullopt;
  }
  // Ids, texts, hosts and priorities are matched by position, so unequal counts make the pairing
  // meaningless and drop the whole dictionary. Two locations of which one has no priority give 2,
  // 2 and 1, and the result is nothing.
  if (certIds.size() != certTexts.size() || locationIds.size() != hosts.size() ||
      priorities.size() != locationIds.size()) {
    return std::nullopt;
  }

  Value::Dictionary certificates;
  for (std::size_t i = 0; i < certIds.size(); ++i) {
    auto id = valueOf(certIds[i]);
    auto text = valueOf(certTexts[i]);
    if (!id || !text) continue;
    certificates.set(*id, Value(*text));
  }
  if (certificates.empty()) return std::nullopt;

  Value::Dictionary locations;
  for (std::size_t i = 0; i < locationIds.size(); ++i) {
    auto id = valueOf(locationIds[i]);
    auto host = valueOf(hosts[i]);
    auto priorityText = valueOf(priorities[i]);
    if (!id || !host || !priorityText) continue;
    auto priority = decimalInteger(*priorityText);
    if (!priority) continue;
    locations.set(*id, Value(Value::Dictionary{{kLocationHostnameKey, Value(*host)},
                                               {kLocationPriorityKey, Value(*priority)}}));
  }
  if (locations.empty()) return std::nullopt;

  return UpdateCacheDictionary{{kUpdateCacheCertificatesKey, Value(certificates)},
                               {kUpdateCacheLocationsKey, Value(locations)}};
}

UpdateCaches::UpdateCaches(const UpdateCacheDictionary& dict)
    : UpdateCaches(dict, [](const std::string& hostname) {
        return OVNRemoteServerHelper::shared().ipAddressForLocation(hostname);
      }) {}

UpdateCaches::UpdateCaches(const UpdateCacheDictionary& dict, const Resolve& resolve) {
  if (const Value* entry = dict.find(kUpdateCacheCertificatesKey)) {
    if (const auto* certs = entry->asDictionary()) {
      for (const auto& [id, value] : *certs) {
        const std::string* pem = value.asString();
        auto certificate =
            VLKKeychain::createFromPEMCertificate(pem ? *pem : std::string(), nullptr);
        if (certificate) certificates.push_back(std::move(certificate));
      }
    }
  }
  if (const Value* entry = dict.find(kUpdateCacheLocationsKey)) {
    if (const auto* locations = entry->asDictionary()) {
      for (const auto& [id, value] : *locations) {
        const auto* location = value.asDictionary();
        if (!location) continue;
        const Value* host = location->find(kLocationHostnameKey);
        const Value* priority = location->find(kLocationPriorityKey);
        if (!host || !host->asString() || !priority || !priority->isInteger()) continue;
        // The parser lets a signed number such as -1 through; a location is kept only when its
        // priority can also be had as an unsigned value.
        auto unsignedPriority = priority->asUInt64();
        if (!unsignedPriority) continue;
        // Servers go in as the dictionary yields them, with no sorting by priority here; resolve
        // runs once for each location kept.
        remoteServers.push_back(OVNRemoteServer::initRemoteServerWithEndpointId(
            id, *unsignedPriority, *host->asString(), resolve(*host->asString())));
      }
    }
  }
}
