/*
 * Keeps the fields of a process record behind one mutex and turns them into a report dictionary or
 * a coder archive. Both forms use the same key names, but the report leaves out unset fields while
 * the archive encodes them as empty objects. Decoding fills a fresh record that no other thread
 * can see, so it takes no lock.
 */
#include "trust/OVNProcessInfo.h"

#include "foundation/NSDictionary+Orvane.h"

namespace pf = platform::foundation;

// Getters return a copy made under the lock. For fileSignInfo only the pointer is copied, so the
// lock does not cover the object behind it.
#define OVN_LOCKED_ACCESSORS(Type, name, Setter) \
  Type OVNProcessInfo::name() const {            \
    std::lock_guard lock(mutex_);                \
    return name##_;                              \
  }                                              \
  void OVNProcessInfo::Setter(Type v) {          \
    std::lock_guard lock(mutex_);                \
    name##_ = std::move(v);                      \
  }

OVN_LOCKED_ACCESSORS(std::optional<std::string>, path, setPath)
OVN_LOCKED_ACCESSORS(std::uint64_t, pid, setPid)
OVN_LOCKED_ACCESSORS(std::uint64_t, ppid, setPpid)
OVN_LOCKED_ACCESSORS(std::uint64_t, uid, setUid)
OVN_LOCKED_ACCESSORS(std::optional<std::string>, posixUserName, setPosixUserName)
OVN_LOCKED_ACCESSORS(std::shared_ptr<OVNFileSigningInfo>, fileSignInfo, setFileSignInfo)
OVN_LOCKED_ACCESSORS(std::optional<std::string>, appKey, setAppKey)
OVN_LOCKED_ACCESSORS(std::optional<std::string>, catKey, setCatKey)

#undef OVN_LOCKED_ACCESSORS

pf::Value::Dictionary OVNProcessInfo::dictionaryForReport() const {
  // One lock spans all fields, giving a consistent snapshot. The mutex is not recursive, so the
  // public accessors must not be called from here.
  std::lock_guard lock(mutex_);
  pf::Value::Dictionary d;
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) {
      d.set(key, *v);
    }
  };
  text("path", path_);
  d.set("pid", pid_);
  d.set("ppid", ppid_);
  d.set("uid", uid_);
  text("posixUserName", posixUserName_);
  if (fileSignInfo_) {
    d.set("fileSignInfo", fileSignInfo_->dictionaryForReport());
  }
  text("appKey", appKey_);
  text("catKey", catKey_);
  return d;
}

std::string OVNProcessInfo::description() const {
  // Takes no lock itself, because dictionaryForReport does and a second one would deadlock.
  return NSDictionary::singleLineDescription(dictionaryForReport());
}

void OVNProcessInfo::encodeWithCoder(pf::Coder& coder) const {
  std::lock_guard lock(mutex_);
  auto text = [&](const std::optional<std::string>& v, const char* key) {
    coder.encodeObject(v ? std::optional<pf::Value>(*v) : std::nullopt, key);
  };
  text(path_, "path");
  // Ids above the signed range survive the round trip: 2^64-1 is stored as -1 and cast back on
  // decoding.
  coder.encodeInt64(static_cast<std::int64_t>(pid_), "pid");
  coder.encodeInt64(static_cast<std::int64_t>(ppid_), "ppid");
  coder.encodeInt64(static_cast<std::int64_t>(uid_), "uid");
  text(posixUserName_, "posixUserName");
  coder.encodeObject(fileSignInfo_, "fileSignInfo");
  text(appKey_, "appKey");
  text(catKey_, "catKey");
}

std::shared_ptr<OVNProcessInfo> OVNProcessInfo::initWithCoder(pf::Decoder& decoder) {
  auto record = std::make_shared<OVNProcessInfo>();
  record->path_ = decoder.decodeString("path");
  record->pid_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("pid"));
  record->ppid_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("ppid"));
  record->uid_ = static_cast<std::uint64_t>(decoder.decodeInt64ForKey("uid"));
  record->posixUserName_ = decoder.decodeString("posixUserName");
  // The signing-record class or any subclass of it; only a file record fits the field.
  auto info = decoder.decodeObjectOfClass<OVNSigningInfo>("fileSignInfo", true);
  // Another kind of signing record leaves the field null without failing the decode.
  record->fileSignInfo_ = std::dynamic_pointer_cast<OVNFileSigningInfo>(info);
  record->appKey_ = decoder.decodeString("appKey");
  record->catKey_ = decoder.decodeString("catKey");
  // Checked once at the end, so a partly decoded record is never returned.
  return decoder.failed() ? nullptr : record;
}
