/*
 * Declares a timestamped base record, five kinds of record data in all with the plain base left
 * out being four final subclasses, and the user object that three of them share by pointer. A
 * record is created from its timestamp alone and then filled through setters, or rebuilt from an
 * archive by the static initWithCoder of its class. The subclasses pass themselves and
 * OVNAuditRecord to Coded and reach the common keys through the protected decode helpers of the
 * base. Nothing here locks, so a record or user that is changed while other threads use it needs
 * outside synchronization.
 */
#pragma once

// Records of the operating system's audit trail that the product's security components exchange
// and report: process forks, remote and local logins, user authentications and authentication
// errors, with the user they concern. All travel in keyed archives with secure coding.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Value.h"

// Describes one account by ID, with optional name, domain and UUID. Records hold it through a
// shared_ptr, so a change made through one holder is seen by the others.
class OVNAuditMacUser final : public platform::foundation::Coded<OVNAuditMacUser> {
 public:
  static constexpr const char* kClassName = "OVNAuditMacUser";

  // Takes both values as given, with no range check and no lookup; decoding relies on this to
  // restore what was archived.
  OVNAuditMacUser(std::int64_t userID, std::optional<std::string> username)
      : userID_(userID), username_(std::move(username)) {}
  // Unlike the one-argument form below, this one does not consult the user database and does not
  // return nullptr for an unknown ID.
  static std::shared_ptr<OVNAuditMacUser> initWithUserID(std::int64_t userID,
                                                         std::optional<std::string> username) {
    return std::make_shared<OVNAuditMacUser>(userID, std::move(username));
  }
  // The account name from the user database; nullptr when the lookup fails or finds no user.
  static std::shared_ptr<OVNAuditMacUser> initWithUserID(std::int64_t userID);

  std::int64_t userID() const { return userID_; }
  // Changes the number alone; the name, domain and UUID stay those of the former ID until they are
  // set too.
  void setUserID(std::int64_t v) { userID_ = v; }
  const std::optional<std::string>& username() const { return username_; }
  // Takes the text by value and moves it in, so passing a temporary costs no second copy of the
  // string. The other string setters do the same.
  void setUsername(std::optional<std::string> v) { username_ = std::move(v); }
  const std::optional<std::string>& domain() const { return domain_; }
  // Neither constructor nor lookup fills in the domain or the UUID; they come from these setters
  // or from an archive.
  void setDomain(std::optional<std::string> v) { domain_ = std::move(v); }
  const std::optional<platform::foundation::UUID>& uuid() const { return uuid_; }
  void setUuid(std::optional<platform::foundation::UUID> v) { uuid_ = v; }

  // The members are plain values, so the copy shares nothing with this object and can be changed
  // on its own. Useful before altering a user that several records point to.
  std::shared_ptr<OVNAuditMacUser> copy() const { return std::make_shared<OVNAuditMacUser>(*this); }

  // Up to four entries ("UserId", "Username", "Domain", "UUID"); absent values left out.
  platform::foundation::Value::Dictionary dictionaryForReport() const;
  // The single-line form of the report.
  std::string description() const override;
  // "<OVNAuditMacUser: 0x...> <description>".
  std::string debugDescription() const;
  // Same ID, equal names (two absent names are not equal), domains and UUIDs both absent or equal.
  bool isEqual(const platform::foundation::Object& other) const override;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  // Returns nullptr when the decoder has failed, so the result must be tested before use.
  static std::shared_ptr<OVNAuditMacUser> initWithCoder(platform::foundation::Decoder& decoder);

 private:
  // 64 bits hold the full range of a 32-bit unsigned uid_t without turning negative: 4294967295
  // stays 4294967295.
  std::int64_t userID_ = 0;
  std::optional<std::string> username_;
  std::optional<std::string> domain_;
  std::optional<platform::foundation::UUID> uuid_;
};

// Base of the records, usable by itself as a record with nothing but a time. A new subclass has to
// extend dictionaryForReport and encodeWithCoder by calling these versions first, and needs its
// own initWithCoder.
class OVNAuditRecord : public platform::foundation::Coded<OVNAuditRecord> {
 public:
  static constexpr const char* kClassName = "OVNAuditRecord";

  // There is no default constructor, so a record cannot exist without a timestamp; this is why
  // decoding gives up when the archive has none.
  explicit OVNAuditRecord(platform::foundation::Date timestamp) : eventTimestamp_(timestamp) {}

  const platform::foundation::Date& eventTimestamp() const { return eventTimestamp_; }
  void setEventTimestamp(platform::foundation::Date v) { eventTimestamp_ = v; }

  // {"Timestamp": the date} and the keys of the subclass; absent values left out.
  virtual platform::foundation::Value::Dictionary dictionaryForReport() const;
  // "<ClassName: 0x...> {report on one line}".
  std::string description() const override;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  // Static and therefore not virtual: a subclass hides it with its own version, which cannot build
  // on this one, as this one creates a plain OVNAuditRecord. The shared part is in the helpers
  // below.
  static std::shared_ptr<OVNAuditRecord> initWithCoder(platform::foundation::Decoder& decoder);

 protected:
  // The timestamp of an archive; nullopt (and the decoder failed) when it has none.
  static std::optional<platform::foundation::Date> decodeTimestamp(
      platform::foundation::Decoder& decoder);
  // Kept in the base, like decodeStatus, so that the subclasses read the user and the status under
  // one key. The result may be null.
  static std::shared_ptr<OVNAuditMacUser> decodeUser(platform::foundation::Decoder& decoder);
  // A status travels as a 32-bit integer and comes back as its low 8 bits.
  static std::uint8_t decodeStatus(platform::foundation::Decoder& decoder);

 private:
  // Private, so subclasses read it through eventTimestamp(), as their isEqual methods do.
  platform::foundation::Date eventTimestamp_;
};

// Links a parent process to the child it created. It declares no isEqual of its own, and neither
// do the two login records; they keep the inherited one.
class OVNAuditRecordFork final
    : public platform::foundation::Coded<OVNAuditRecordFork, OVNAuditRecord> {
 public:
  static constexpr const char* kClassName = "OVNAuditRecordFork";
  using Coded::Coded;

  std::int32_t parentPID() const { return parentPID_; }
  void setParentPID(std::int32_t v) { parentPID_ = v; }
  std::int32_t childPID() const { return childPID_; }
  void setChildPID(std::int32_t v) { childPID_ = v; }

  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNAuditRecordFork> initWithCoder(platform::foundation::Decoder& decoder);

 private:
  // Both IDs are 0 until set and are reported in any case, so an unset ID cannot be told from a
  // real 0.
  std::int32_t parentPID_ = 0;
  std::int32_t childPID_ = 0;
};

// A login from another host, with the address and port it came from. The address is optional and
// is left out of report and archive when absent; the numbers are always present.
class OVNAuditRecordRemoteLogin final
    : public platform::foundation::Coded<OVNAuditRecordRemoteLogin, OVNAuditRecord> {
 public:
  static constexpr const char* kClassName = "OVNAuditRecordRemoteLogin";
  using Coded::Coded;

  std::uint8_t status() const { return status_; }
  void setStatus(std::uint8_t v) { status_ = v; }
  std::int32_t remotePort() const { return remotePort_; }
  void setRemotePort(std::int32_t v) { remotePort_ = v; }
  // Hands out the shared user itself, not a copy; a change made through it alters the record. Null
  // when no user was set or decoded.
  const std::shared_ptr<OVNAuditMacUser>& macUser() const { return macUser_; }
  void setMacUser(std::shared_ptr<OVNAuditMacUser> v) { macUser_ = std::move(v); }
  const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
  void setRemoteAddress(std::optional<std::string> v) { remoteAddress_ = std::move(v); }
  std::int64_t addressType() const { return addressType_; }
  void setAddressType(std::int64_t v) { addressType_ = v; }
  std::int64_t loginType() const { return loginType_; }
  void setLoginType(std::int64_t v) { loginType_ = v; }

  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNAuditRecordRemoteLogin> initWithCoder(
      platform::foundation::Decoder& decoder);

 private:
  std::uint8_t status_ = 0;
  // 32 signed bits cover all port numbers up to 65535; the setter does not check the range.
  std::int32_t remotePort_ = 0;
  std::shared_ptr<OVNAuditMacUser> macUser_;
  std::optional<std::string> remoteAddress_;
  // Address type and login type are kept as raw numbers and not checked against a list, so a value
  // unknown to this code passes through archive and report unchanged.
  std::int64_t addressType_ = 0;
  std::int64_t loginType_ = 0;
};

// The local counterpart of the remote login: user, status and login type, without an address or
// port.
class OVNAuditRecordLocalLogin final
    : public platform::foundation::Coded<OVNAuditRecordLocalLogin, OVNAuditRecord> {
 public:
  static constexpr const char* kClassName = "OVNAuditRecordLocalLogin";
  using Coded::Coded;

  std::uint8_t status() const { return status_; }
  void setStatus(std::uint8_t v) { status_ = v; }
  const std::shared_ptr<OVNAuditMacUser>& macUser() const { return macUser_; }
  void setMacUser(std::shared_ptr<OVNAuditMacUser> v) { macUser_ = std::move(v); }
  std::int64_t loginType() const { return loginType_; }
  void setLoginType(std::int64_t v) { loginType_ = v; }
  // Neither archived nor reported.
  std::uint64_t returnValue() const { return returnValue_; }
  void setReturnValue(std::uint64_t v) { returnValue_ = v; }

  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNAuditRecordLocalLogin> initWithCoder(
      platform::foundation::Decoder& decoder);

 private:
  std::uint8_t status_ = 0;
  std::shared_ptr<OVNAuditMacUser> macUser_;
  std::int64_t loginType_ = 0;
  // Lives in memory only; a record that went through an archive has 0 here.
  std::uint64_t returnValue_ = 0;
};

// An authentication of a known user, together with the signing identity recorded for it. Two
// records that differ only in their signer count as equal, so code that removes duplicates by
// isEqual keeps just one of them.
class OVNAuditRecordUserAuthentication final
    : public platform::foundation::Coded<OVNAuditRecordUserAuthentication, OVNAuditRecord> {
 public:
  static constexpr const char* kClassName = "OVNAuditRecordUserAuthentication";
  using Coded::Coded;

  std::uint8_t status() const { return status_; }
  void setStatus(std::uint8_t v) { status_ = v; }
  const std::shared_ptr<OVNAuditMacUser>& macUser() const { return macUser_; }
  void setMacUser(std::shared_ptr<OVNAuditMacUser> v) { macUser_ = std::move(v); }
  std::int64_t signerType() const { return signerType_; }
  void setSignerType(std::int64_t v) { signerType_ = v; }
  const std::optional<std::string>& signingID() const { return signingID_; }
  void setSigningID(std::optional<std::string> v) { signingID_ = std::move(v); }
  const std::optional<std::string>& teamID() const { return teamID_; }
  void setTeamID(std::optional<std::string> v) { teamID_ = std::move(v); }
  std::uint64_t returnValue() const { return returnValue_; }
  void setReturnValue(std::uint64_t v) { returnValue_ = v; }

  // Users (two absent users are not equal), timestamps, status and return value; signer type,
  // signing ID and team ID are not compared.
  bool isEqual(const platform::foundation::Object& other) const override;
  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNAuditRecordUserAuthentication> initWithCoder(
      platform::foundation::Decoder& decoder);

 private:
  std::uint8_t status_ = 0;
  std::shared_ptr<OVNAuditMacUser> macUser_;
  // Signer type, signing ID and team ID travel in the archive and the report although isEqual
  // ignores them.
  std::int64_t signerType_ = 0;
  std::optional<std::string> signingID_;
  std::optional<std::string> teamID_;
  // Unsigned in memory but archived as a signed 64-bit integer with the same bits, so no value is
  // lost.
  std::uint64_t returnValue_ = 0;
};

// An authentication error, tied to a user name rather than to an OVNAuditMacUser; there is thus no
// user ID to compare or report.
class OVNAuditRecordAuthenticationError final
    : public platform::foundation::Coded<OVNAuditRecordAuthenticationError, OVNAuditRecord> {
 public:
  static constexpr const char* kClassName = "OVNAuditRecordAuthenticationError";
  using Coded::Coded;

  std::uint8_t status() const { return status_; }
  void setStatus(std::uint8_t v) { status_ = v; }
  const std::optional<std::string>& username() const { return username_; }
  void setUsername(std::optional<std::string> v) { username_ = std::move(v); }
  std::uint64_t returnValue() const { return returnValue_; }
  void setReturnValue(std::uint64_t v) { returnValue_ = v; }

  // Timestamps, user names (text equality), status and return value.
  bool isEqual(const platform::foundation::Object& other) const override;
  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNAuditRecordAuthenticationError> initWithCoder(
      platform::foundation::Decoder& decoder);

 private:
  std::uint8_t status_ = 0;
  // May be absent, in which case the report and the archive have no "Username" key and isEqual
  // returns false, even against the record itself.
  std::optional<std::string> username_;
  std::uint64_t returnValue_ = 0;
};
