/*
 * Converts the record of a file's signature check to and from its two stored forms, and decides
 * whether its path belongs to the system. The report dictionary is read back by
 * initWithSerializedData, and the coder form by initWithCoder. Both forms use the same key names
 * and let the base class handle its own fields before the file's fields follow. A new field
 * therefore has to be added in four places, or it is lost on one of the ways.
 */
#include "trust/OVNFileSigningInfo.h"

#include "foundation/NSString+Orvane.h"

namespace pf = platform::foundation;

namespace {

// Each list is one comma-separated text, split before use.
const char* const kSystemPathsExact = "/usr/sbin/mDNSResponder";
// The closing slash limits the match to what lies inside the directory; without it, a sibling such
// as /System/LibraryOther would match too.
const char* const kSystemPathPrefixes = "/System/Library/";

// Cuts at each comma and keeps empty parts. For "a,bc" the first round finds the comma at 1,
// stores "a" and sets start to 2; the second finds none, stores "bc" and returns. There is always
// at least one part, and a path that itself contains a comma cannot be listed.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      return parts;
    }
    start = comma + 1;
  }
}

// Leaves the key out when there is no value, so a reader can tell a missing text from an empty
// one.
void setText(pf::Value::Dictionary& d, const char* key, const std::optional<std::string>& v) {
  if (v) {
    d.set(key, *v);
  }
}

}  // namespace

// Exact entries are compared byte for byte, prefixes through the case-insensitive helper. A record
// without a path is not a system path.
bool OVNFileSigningInfo::isSystemPath() const {
  if (!path_) {
    return false;
  }
  for (const auto& exact : split(kSystemPathsExact)) {
    if (*path_ == exact) {
      return true;
    }
  }
  for (const auto& prefix : split(kSystemPathPrefixes)) {
    if (NSString::hasPrefixCaseInsensitiveSearch(*path_, prefix)) {
      return true;
    }
  }
  return false;
}

// Numbers are written even when they are 0, while absent texts and an absent authorities list get
// no key. The modification time is split into seconds and nanoseconds so that no precision is
// lost.
pf::Value::Dictionary OVNFileSigningInfo::dictionaryForReport() const {
  auto d = OVNSigningInfo::dictionaryForReport();
  setText(d, "teamIdentifier", teamIdentifier_);
  setText(d, "identifier", identifier_);
  if (authorities_) {
    pf::Value::Array list(authorities_->begin(), authorities_->end());
    d.set("authorities", list);
  }
  setText(d, "path", path_);
  setText(d, "designatedRequirement", designatedRequirement_);
  d.set("fsid", fsid_);
  d.set("inode", inode_);
  d.set("codeSignOptions", codeSignOptions_);
  setText(d, "sha1", sha1_);
  d.set("fileSize", fileSize_);
  d.set("fileModTimeSec", static_cast<std::int64_t>(fileModTime_.tv_sec));
  d.set("fileModTimeNsec", static_cast<std::int64_t>(fileModTime_.tv_nsec));
  return d;
}

// Never returns null: data that does not yield a dictionary gives a record with default values, so
// callers cannot detect bad input by testing the pointer. This differs from initWithCoder.
std::shared_ptr<OVNFileSigningInfo> OVNFileSigningInfo::initWithSerializedData(
    const pf::Data& data) {
  auto record = std::make_shared<OVNFileSigningInfo>();
  auto d = signingRecordDictionary(data);
  if (!d) {
    return record;
  }
  record->readSerialized(*d);
  auto text = [&](const char* key) -> std::optional<std::string> {
    const std::string* s = (*d)[key].asString();
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  record->teamIdentifier_ = text("teamIdentifier");
  record->identifier_ = text("identifier");
  // Without an array under this key the field stays unset, which is distinct from an empty list.
  // Entries that are not strings are skipped.
  if (const auto* list = (*d)["authorities"].asArray()) {
    std::vector<std::string> names;
    for (const auto& v : *list) {
      if (const std::string* s = v.asString()) {
        names.push_back(*s);
      }
    }
    record->authorities_ = names;
  }
  record->path_ = text("path");
  record->designatedRequirement_ = text("designatedRequirement");
  record->sha1_ = text("sha1");
  record->fsid_ = (*d)["fsid"].unsignedIntegerValue();
  record->inode_ = (*d)["inode"].unsignedIntegerValue();
  record->codeSignOptions_ = (*d)["codeSignOptions"].unsignedIntegerValue();
  record->fileSize_ = (*d)["fileSize"].unsignedIntegerValue();
  record->fileModTime_.tv_sec = (*d)["fileModTimeSec"].integerValue();
  record->fileModTime_.tv_nsec = (*d)["fileModTimeNsec"].integerValue();
  return record;
}

// The keys must match those read by initWithCoder.
void OVNFileSigningInfo::encodeWithCoder(pf::Coder& coder) const {
  OVNSigningInfo::encodeWithCoder(coder);
  auto text = [&](const std::optional<std::string>& v, const char* key) {
    coder.encodeObject(v ? std::optional<pf::Value>(*v) : std::nullopt, key);
  };
  text(teamIdentifier_, "teamIdentifier");
  text(identifier_, "identifier");
  if (authorities_) {
    coder.encodeObject(pf::Value(pf::Value::Array(authorities_->begin(), authorities_->end())),
                       "authorities");
  }
  text(path_, "path");
  text(designatedRequirement_, "designatedRequirement");
  // The coder takes signed 64-bit numbers, so unsigned fields are cast here and cast back on
  // decoding with the same bits. An fsid of 0xFFFFFFFF80000001, for instance, travels as
  // -2147483647 and returns unchanged.
  coder.encodeInt64(static_cast<std::int64_t>(fsid_), "fsid");
  coder.encodeInt64(static_cast<std::int64_t>(inode_), "inode");
  coder.encodeInt64(static_cast<std::int64_t>(codeSignOptions_), "codeSignOptions");
  text(sha1_, "sha1");
  coder.encodeInt64(static_cast<std::int64_t>(fileSize_), "fileSize");
  coder.encodeInt64(fileModTime_.tv_sec, "fileModTimeSec");
  coder.encodeInt64(fileModTime_.tv_nsec, "fileModTimeNsec");
}

std::shared_ptr<OVNFileSigningInfo> OVNFileSigningInfo::initWithCoder(pf::Decoder& decoder) {
  auto record = std::make_shared<OVNFileSigningInfo>();
  record->decodeFields(decoder);
  record->teamIdentifier_ = decoder.decodeString("teamIdentifier");
  record->identifier_ = decoder.decodeString("identifier");
  // Names the array and string classes as the ones allowed under this key; the loop below still
  // tests each element before using it.
  auto list = decoder.decodeObjectOfClasses(pf::AllowedClasses{pf::NSArrayClass, pf::NSStringClass},
                                            "authorities");
  if (list && list->asArray()) {
    std::vector<std::string> names;
    for (const auto& v : *list->asArray()) {
      if (const std::string* s = v.asString()) {
        names.push_back(*s);
      }
    }
    record->authorities_ = names;
  }
  record->path_ = decoder.decodeString("path");
  record->designatedRequirement_ = decoder.decodeString("designatedRequirement");
  record->fsid_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("fsid"));
  record->inode_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("inode"));
  record->codeSignOptions_ =
      static_cast<std::uint64_t>(decoder.decodeInt64ForKey("codeSignOptions"));
  record->sha1_ = decoder.decodeString("sha1");
  record->fileSize_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("fileSize"));
  record->fileModTime_.tv_sec = decoder.decodeInt64ForKey("fileModTimeSec");
  record->fileModTime_.tv_nsec = decoder.decodeInt64ForKey("fileModTimeNsec");
  // One test at the end covers all the reads above, so a partly decoded record is dropped and the
  // caller gets null.
  return decoder.failed() ? nullptr : record;
}
