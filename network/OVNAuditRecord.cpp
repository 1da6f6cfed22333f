/*
 * Implements the reports, comparisons and keyed archiving of the audit records and of the user
 * they refer to. A subclass extends its base in both directions: its report starts from the base
 * dictionary, and its encodeWithCoder first lets the base write the timestamp. Decoding runs the
 * other way, with a static initWithCoder that reads the timestamp through decodeTimestamp, builds
 * the record, fills in the remaining fields and returns nullptr if the decoder has failed. The key
 * strings are the contract between the two sides, so a key changed in an encoder must change in
 * the matching initWithCoder as well.
 */
#include "network/OVNAuditRecord.h"

#include <cstdio>

#include "foundation/NSDictionary+Orvane.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NSUUID.h"
#include "platform/sys/Users.h"

using platform::foundation::Coder;
using platform::foundation::Date;
using platform::foundation::Decoder;
using platform::foundation::NSUUID;
using platform::foundation::Object;
using platform::foundation::Value;

namespace {

// The address tells apart two objects with the same content, so texts made here differ from run to
// run and are unfit for comparison.
std::string objectDescription(const Object& object, const std::string& rest) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&object));
  return "<" + object.className() + ": " + address + " " + rest + ">";
}

// Leaves the key out altogether when the value is absent, so a reader of the report can tell an
// absent value from an empty one.
template <class T>
void setIf(Value::Dictionary& d, const char* key, const std::optional<T>& v) {
  if (v) d.set(key, Value(*v));
}

// The archive counterpart of setIf: an absent string writes no key, while an empty string is still
// written.
void encodeString(Coder& coder, const std::optional<std::string>& v, const char* key) {
  if (v) coder.encodeObject(Value(*v), key);
}

}  // namespace

// OVNAuditMacUser

std::shared_ptr<OVNAuditMacUser> OVNAuditMacUser::initWithUserID(std::int64_t userID) {
  // The range is checked before the cast because uid_t would wrap: with a 32-bit uid_t, 4294967296
  // would become 0 and return the name of root. The upper bound is the largest uid_t, 4294967295
  // in that case.
  if (userID < 0 || userID > static_cast<std::int64_t>(static_cast<uid_t>(-1))) return nullptr;
  std::optional<std::string> name = platform::sys::userNameForID(static_cast<uid_t>(userID));
  if (!name) return nullptr;
  return std::make_shared<OVNAuditMacUser>(userID, std::move(name));
}

Value::Dictionary OVNAuditMacUser::dictionaryForReport() const {
  Value::Dictionary d;
  d.set("UserId", Value(userID_));
  setIf(d, "Username", username_);
  setIf(d, "Domain", domain_);
  // The plain UUID is wrapped in an NSUUID object, here as in the archive; initWithCoder unwraps
  // it again.
  if (uuid_) d.set("UUID", Value(std::make_shared<NSUUID>(*uuid_)));
  return d;
}

// Has no class name or address, unlike the description of a record, because record reports embed
// this text as their "MacUser" entry.
std::string OVNAuditMacUser::description() const {
  return NSDictionary::singleLineDescription(dictionaryForReport());
}

std::string OVNAuditMacUser::debugDescription() const {
  return objectDescription(*this, description());
}

bool OVNAuditMacUser::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const OVNAuditMacUser*>(&other);
  if (o == nullptr || o->className() != className()) return false;
  // The two kinds of optional are treated differently: names must both be present, so a user
  // without a name is not equal even to itself, while == on the domains and UUIDs takes two absent
  // values as equal.
  return userID_ == o->userID_ && username_ && o->username_ && *username_ == *o->username_ &&
         domain_ == o->domain_ && uuid_ == o->uuid_;
}

void OVNAuditMacUser::encodeWithCoder(Coder& coder) const {
  coder.encodeInteger(userID_, "UserId");
  encodeString(coder, username_, "Username");
  encodeString(coder, domain_, "Domain");
  if (uuid_) coder.encodeObject(std::make_shared<NSUUID>(*uuid_), "UUID");
}

// Restores the ID and name as they were archived, without asking the user database, so a record
// decoded on another machine or after the account was removed keeps its user.
std::shared_ptr<OVNAuditMacUser> OVNAuditMacUser::initWithCoder(Decoder& decoder) {
  auto user = std::make_shared<OVNAuditMacUser>(decoder.decodeIntegerForKey("UserId"),
                                                decoder.decodeString("Username"));
  user->domain_ = decoder.decodeString("Domain");
  if (auto uuid = decoder.decodeObjectOfClass<NSUUID>("UUID")) user->uuid_ = uuid->uuid();
  // Asked after the last read so that it covers all of them; a half-filled user is dropped rather
  // than returned.
  return decoder.failed() ? nullptr : user;
}

// OVNAuditRecord

Value::Dictionary OVNAuditRecord::dictionaryForReport() const {
  Value::Dictionary d;
  d.set("Timestamp", Value(eventTimestamp_));
  return d;
}

// Serves the subclasses too: dictionaryForReport is virtual, so the text holds the keys of the
// actual record type without an override of description.
std::string OVNAuditRecord::description() const {
  return objectDescription(*this, NSDictionary::singleLineDescription(dictionaryForReport()));
}

void OVNAuditRecord::encodeWithCoder(Coder& coder) const {
  coder.encodeObject(Value(eventTimestamp_), "Timestamp");
}

std::optional<Date> OVNAuditRecord::decodeTimestamp(Decoder& decoder) {
  std::optional<Date> date = decoder.decodeDate("Timestamp");
  // An error the decoder already holds is kept, as it says more than "not found"; a new one is set
  // only when the date is missing without any error. Either way, a caller that gets nullopt can
  // return nullptr and leave the reason in the decoder.
  if (!date && !decoder.failed()) {
    decoder.failWithError(platform::foundation::Error(
        platform::foundation::NSCocoaErrorDomain, platform::foundation::NSCoderValueNotFoundError,
        {{platform::foundation::NSDebugDescriptionErrorKey, "audit record without a timestamp"}}));
  }
  return date;
}

// Asks for OVNAuditMacUser by class, as secure coding requires. The callers store a null result as
// a record without a user and reject the record only if the decoder has failed.
std::shared_ptr<OVNAuditMacUser> OVNAuditRecord::decodeUser(Decoder& decoder) {
  return decoder.decodeObjectOfClass<OVNAuditMacUser>("MacUser");
}

std::uint8_t OVNAuditRecord::decodeStatus(Decoder& decoder) {
  // The cast keeps the value modulo 256: 257 comes back as 1 and -1 as 255. Statuses written by
  // the encoders here come from 8-bit fields and so return unchanged.
  return static_cast<std::uint8_t>(decoder.decodeInt32ForKey("Status"));
}

std::shared_ptr<OVNAuditRecord> OVNAuditRecord::initWithCoder(Decoder& decoder) {
  std::optional<Date> date = decodeTimestamp(decoder);
  if (!date) return nullptr;
  // Needs no further failed() test, since the timestamp is the one value read.
  return std::make_shared<OVNAuditRecord>(*date);
}

// OVNAuditRecordFork

Value::Dictionary OVNAuditRecordFork::dictionaryForReport() const {
  Value::Dictionary d = OVNAuditRecord::dictionaryForReport();
  d.set("ParentPid", Value(parentPID_));
  d.set("ChildPid", Value(childPID_));
  return d;
}

void OVNAuditRecordFork::encodeWithCoder(Coder& coder) const {
  // Must stay: it writes "Timestamp", without which decodeTimestamp refuses the archive. The same
  // holds for the other subclasses.
  OVNAuditRecord::encodeWithCoder(coder);
  coder.encodeInt32(parentPID_, "ParentPid");
  coder.encodeInt32(childPID_, "ChildPid");
}

std::shared_ptr<OVNAuditRecordFork> OVNAuditRecordFork::initWithCoder(Decoder& decoder) {
  std::optional<Date> date = decodeTimestamp(decoder);
  if (!date) return nullptr;
  // The record starts with its timestamp and the default field values; the reads below replace
  // them one by one.
  auto r = std::make_shared<OVNAuditRecordFork>(*date);
  r->parentPID_ = decoder.decodeInt32ForKey("ParentPid");
  r->childPID_ = decoder.decodeInt32ForKey("ChildPid");
  return decoder.failed() ? nullptr : r;
}

// OVNAuditRecordRemoteLogin

Value::Dictionary OVNAuditRecordRemoteLogin::dictionaryForReport() const {
  Value::Dictionary d = OVNAuditRecord::dictionaryForReport();
  d.set("Status", Value(status_));
  d.set("NetworkPort", Value(remotePort_));
  // The report holds the user as one line of text, while the archive holds the user as an object
  // that can be decoded again.
  if (macUser_) d.set("MacUser", Value(macUser_->description()));
  setIf(d, "NetworkAddress", remoteAddress_);
  d.set("AddressType", Value(addressType_));
  d.set("LoginType", Value(loginType_));
  return d;
}

void OVNAuditRecordRemoteLogin::encodeWithCoder(Coder& coder) const {
  OVNAuditRecord::encodeWithCoder(coder);
  coder.encodeObject(macUser_, "MacUser");
  encodeString(coder, remoteAddress_, "NetworkAddress");
  // Port and status go out as 32-bit integers, the two types as 64-bit ones; the reads in
  // initWithCoder use the same widths.
  coder.encodeInt32(remotePort_, "NetworkPort");
  coder.encodeInteger(addressType_, "AddressType");
  coder.encodeInteger(loginType_, "LoginType");
  coder.encodeInt32(status_, "Status");
}

std::shared_ptr<OVNAuditRecordRemoteLogin> OVNAuditRecordRemoteLogin::initWithCoder(
    Decoder& decoder) {
  std::optional<Date> date = decodeTimestamp(decoder);
  if (!date) return nullptr;
  auto r = std::make_shared<OVNAuditRecordRemoteLogin>(*date);
  r->macUser_ = decodeUser(decoder);
  r->remoteAddress_ = decoder.decodeString("NetworkAddress");
  r->remotePort_ = decoder.decodeInt32ForKey("NetworkPort");
  r->addressType_ = decoder.decodeIntegerForKey("AddressType");
  r->loginType_ = decoder.decodeIntegerForKey("LoginType");
  r->status_ = decodeStatus(decoder);
  return decoder.failed() ? nullptr : r;
}

// OVNAuditRecordLocalLogin

Value::Dictionary OVNAuditRecordLocalLogin::dictionaryForReport() const {
  Value::Dictionary d = OVNAuditRecord::dictionaryForReport();
  d.set("Status", Value(status_));
  if (macUser_) d.set("MacUser", Value(macUser_->description()));
  d.set("LoginType", Value(loginType_));
  return d;
}

// returnValue_ is not written, so it is 0 in a decoded record whatever it was before.
void OVNAuditRecordLocalLogin::encodeWithCoder(Coder& coder) const {
  OVNAuditRecord::encodeWithCoder(coder);
  coder.encodeObject(macUser_, "MacUser");
  coder.encodeInteger(loginType_, "LoginType");
  coder.encodeInt32(status_, "Status");
}

std::shared_ptr<OVNAuditRecordLocalLogin> OVNAuditRecordLocalLogin::initWithCoder(
    Decoder& decoder) {
  std::optional<Date> date = decodeTimestamp(decoder);
  if (!date) return nullptr;
  auto r = std::make_shared<OVNAuditRecordLocalLogin>(*date);
  r->macUser_ = decodeUser(decoder);
  r->loginType_ = decoder.decodeIntegerForKey("LoginType");
  r->status_ = decodeStatus(decoder);
  return decoder.failed() ? nullptr : r;
}

// OVNAuditRecordUserAuthentication

bool OVNAuditRecordUserAuthentication::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const OVNAuditRecordUserAuthentication*>(&other);
  if (o == nullptr) return false;
  // As with user names, two records without a user are not equal.
  const bool usersEqual = macUser_ && o->macUser_ && macUser_->isEqual(*o->macUser_);
  // Users are compared by content through OVNAuditMacUser::isEqual, not by pointer, so its name
  // rule carries over: records whose users have no name are unequal even when all else matches.
  return usersEqual && eventTimestamp() == o->eventTimestamp() && status_ == o->status_ &&
         returnValue_ == o->returnValue_;
}

Value::Dictionary OVNAuditRecordUserAuthentication::dictionaryForReport() const {
  Value::Dictionary d = OVNAuditRecord::dictionaryForReport();
  d.set("Status", Value(status_));
  if (macUser_) d.set("MacUser", Value(macUser_->description()));
  // The signer type is reported even when it was not set, as 0; the two IDs below appear only when
  // present.
  d.set("SignerType", Value(signerType_));
  setIf(d, "SigningID", signingID_);
  setIf(d, "TeamID", teamID_);
  d.set("ReturnValue", Value(returnValue_));
  return d;
}

void OVNAuditRecordUserAuthentication::encodeWithCoder(Coder& coder) const {
  OVNAuditRecord::encodeWithCoder(coder);
  coder.encodeObject(macUser_, "MacUser");
  coder.encodeInteger(signerType_, "SignerType");
  encodeString(coder, signingID_, "SigningID");
  encodeString(coder, teamID_, "TeamID");
  coder.encodeInt32(status_, "Status");
  // The archive call takes a signed integer, so the bits are carried over as int64:
  // 0xFFFFFFFFFFFFFFFF is stored as -1, and the cast back in initWithCoder gives the first value
  // again. The report keeps the unsigned number.
  coder.encodeInteger(static_cast<std::int64_t>(returnValue_), "ReturnValue");
}

std::shared_ptr<OVNAuditRecordUserAuthentication> OVNAuditRecordUserAuthentication::initWithCoder(
    Decoder& decoder) {
  std::optional<Date> date = decodeTimestamp(decoder);
  if (!date) return nullptr;
  auto r = std::make_shared<OVNAuditRecordUserAuthentication>(*date);
  r->macUser_ = decodeUser(decoder);
  r->signerType_ = decoder.decodeIntegerForKey("SignerType");
  r->signingID_ = decoder.decodeString("SigningID");
  r->teamID_ = decoder.decodeString("TeamID");
  r->status_ = decodeStatus(decoder);
  r->returnValue_ = static_cast<std::uint64_t>(decoder.decodeIntegerForKey("ReturnValue"));
  return decoder.failed() ? nullptr : r;
}

// OVNAuditRecordAuthenticationError

bool OVNAuditRecordAuthenticationError::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const OVNAuditRecordAuthenticationError*>(&other);
  if (o == nullptr) return false;
  // Follows the same rule as the user comparison: an absent name equals nothing, not even another
  // absent name.
  const bool namesEqual = username_ && o->username_ && *username_ == *o->username_;
  return eventTimestamp() == o->eventTimestamp() && namesEqual && status_ == o->status_ &&
         returnValue_ == o->returnValue_;
}

Value::Dictionary OVNAuditRecordAuthenticationError::dictionaryForReport() const {
  Value::Dictionary d = OVNAuditRecord::dictionaryForReport();
  d.set("Status", Value(status_));
  // This record has just the name as text and no user object, so the entry is "Username" at the
  // top level and not inside "MacUser".
  setIf(d, "Username", username_);
  d.set("ReturnValue", Value(returnValue_));
  return d;
}

void OVNAuditRecordAuthenticationError::encodeWithCoder(Coder& coder) const {
  OVNAuditRecord::encodeWithCoder(coder);
  encodeString(coder, username_, "Username");
  coder.encodeInt32(status_, "Status");
  coder.encodeInteger(static_cast<std::int64_t>(returnValue_), "ReturnValue");
}

std::shared_ptr<OVNAuditRecordAuthenticationError> OVNAuditRecordAuthenticationError::initWithCoder(
    Decoder& decoder) {
  std::optional<Date> date = decodeTimestamp(decoder);
  if (!date) return nullptr;
  auto r = std::make_shared<OVNAuditRecordAuthenticationError>(*date);
  r->username_ = decoder.decodeString("Username");
  r->status_ = decodeStatus(decoder);
  // Undoes the signed cast of encodeWithCoder; the conversion is modulo 2^64, so large values
  // survive.
  r->returnValue_ = static_cast<std::uint64_t>(decoder.decodeIntegerForKey("ReturnValue"));
  return decoder.failed() ? nullptr : r;
}
