/*
 * Writes three kinds of record to a keyed archive and reads them back. Each encodeWithCoder has an
 * initWithCoder that uses the same key texts and the same kinds of value, so a key or kind changed
 * on one side must change on the other. Decoding fills a fresh object field by field and hands it
 * out only if the decoder reports no failure at the end; otherwise the caller gets null, not a
 * half-filled record.
 */
#include "network/OVNNetworkExtensionEvent.h"

#include "platform/foundation/Value.h"

using platform::foundation::AllowedClasses;
using platform::foundation::Coder;
using platform::foundation::Decoder;
using platform::foundation::Value;

namespace {

// Leaves the key out for nullopt, whereas an empty text is written, so the archive keeps the two
// apart.
void encodeString(Coder& coder, const std::optional<std::string>& v, const char* key) {
  if (v) coder.encodeObject(Value(*v), key);
}

}  // namespace

void OVNNetworkExtensionEvent::encodeWithCoder(Coder& coder) const {
  encodeString(coder, destIP, "destIP");
  coder.encodeInteger(destPort, "destPort");
  encodeString(coder, sourceIP, "sourceIP");
  coder.encodeInteger(sourcePort, "sourcePort");
  coder.encodeInteger(ipVersion, "ipVersion");
  encodeString(coder, protocol, "protocol");
  encodeString(coder, URL, "URL");
  // The coder takes signed 64-bit integers, so the unsigned value is cast here and cast back in
  // initWithCoder.
  coder.encodeInteger(static_cast<std::int64_t>(pid), "pid");
  coder.encodeBool(isProxyConnection, "isProxyConnection");
  coder.encodeBool(isBrowser, "isBrowser");
  coder.encodeBool(isDelayed, "isDelayed");
  coder.encodeBool(isURLValid, "isURLValid");
}

std::shared_ptr<OVNNetworkExtensionEvent> OVNNetworkExtensionEvent::initWithCoder(Decoder& d) {
  auto e = std::make_shared<OVNNetworkExtensionEvent>();
  e->destIP = d.decodeString("destIP");
  e->destPort = d.decodeIntegerForKey("destPort");
  e->sourceIP = d.decodeString("sourceIP");
  e->sourcePort = d.decodeIntegerForKey("sourcePort");
  e->ipVersion = d.decodeIntegerForKey("ipVersion");
  e->protocol = d.decodeString("protocol");
  e->URL = d.decodeString("URL");
  e->pid = static_cast<std::uint64_t>(d.decodeIntegerForKey("pid"));
  e->isProxyConnection = d.decodeBoolForKey("isProxyConnection");
  e->isBrowser = d.decodeBoolForKey("isBrowser");
  e->isDelayed = d.decodeBoolForKey("isDelayed");
  e->isURLValid = d.decodeBoolForKey("isURLValid");
  // One check covers the reads above, which are not tested singly.
  return d.failed() ? nullptr : e;
}

void ThreatInfoForURL::encodeWithCoder(Coder& coder) const {
  encodeString(coder, url, "url");
  encodeString(coder, threatName, "threatName");
  coder.encodeInteger(static_cast<std::int64_t>(labsUriID), "labsUriID");
  encodeString(coder, riskLevel, "riskLevel");
  encodeString(coder, universalCategory, "universalCategory");
}

std::shared_ptr<ThreatInfoForURL> ThreatInfoForURL::initWithCoder(Decoder& d) {
  auto t = std::make_shared<ThreatInfoForURL>();
  t->url = d.decodeString("url");
  t->threatName = d.decodeString("threatName");
  t->labsUriID = static_cast<std::uint64_t>(d.decodeIntegerForKey("labsUriID"));
  t->riskLevel = d.decodeString("riskLevel");
  t->universalCategory = d.decodeString("universalCategory");
  return d.failed() ? nullptr : t;
}

void ThreatInfoForIP::encodeWithCoder(Coder& coder) const {
  encodeString(coder, ip, "ip");
  encodeString(coder, threatName, "threatName");
  // An empty list is still written; only nullopt leaves the key out.
  if (threatCategory) {
    Value::Array list;
    for (const auto& s : *threatCategory) list.emplace_back(s);
    coder.encodeObject(Value(std::move(list)), "threatCategory");
  }
}

std::shared_ptr<ThreatInfoForIP> ThreatInfoForIP::initWithCoder(Decoder& d) {
  auto t = std::make_shared<ThreatInfoForIP>();
  t->ip = d.decodeString("ip");
  t->threatName = d.decodeString("threatName");
  // The text class is listed for the items inside the array, but that also admits a bare text at
  // the top level, so the kind of the value is checked again below.
  const AllowedClasses allowed{platform::foundation::NSArrayClass,
                               platform::foundation::NSStringClass};
  if (std::optional<Value> v = d.decodeObjectOfClasses(allowed, "threatCategory")) {
    const Value::Array* list = v->asArray();
    if (list == nullptr) return nullptr;  // a single text where a list belongs
    std::vector<std::string> categories;
    for (const Value& item : *list) {
      const std::string* s = item.asString();
      // One item of another kind rejects the whole record instead of being dropped from the list.
      if (s == nullptr) return nullptr;
      categories.push_back(*s);
    }
    // Set only after each item has passed; without the key the field stays nullopt.
    t->threatCategory = std::move(categories);
  }
  return d.failed() ? nullptr : t;
}
