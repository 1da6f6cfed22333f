/*
 * Declares a process record that threads can share, with accessors that each lock on their own.
 * Reading several fields one by one can therefore mix old and new values; dictionaryForReport
 * takes them all under one lock.
 */
#pragma once

// A record of one process: path, ids, user, signing facts and two key texts of its owner. Each
// accessor reads or writes its field under the record's lock.

#include "trust/OVNFileSigningInfo.h"

#include <mutex>

class OVNProcessInfo : public platform::foundation::Coded<OVNProcessInfo> {
 public:
  static constexpr const char* kClassName = "OVNProcessInfo";
  static constexpr bool supportsSecureCoding() { return true; }

  OVNProcessInfo() = default;

  std::optional<std::string> path() const;
  void setPath(std::optional<std::string> v);
  std::uint64_t pid() const;
  void setPid(std::uint64_t v);
  std::uint64_t ppid() const;
  void setPpid(std::uint64_t v);
  std::uint64_t uid() const;
  void setUid(std::uint64_t v);
  std::optional<std::string> posixUserName() const;
  void setPosixUserName(std::optional<std::string> v);
  std::shared_ptr<OVNFileSigningInfo> fileSignInfo() const;
  void setFileSignInfo(std::shared_ptr<OVNFileSigningInfo> v);
  std::optional<std::string> appKey() const;
  void setAppKey(std::optional<std::string> v);
  std::optional<std::string> catKey() const;
  void setCatKey(std::optional<std::string> v);

  platform::foundation::Value::Dictionary dictionaryForReport() const;
  std::string description() const override;

  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNProcessInfo> initWithCoder(platform::foundation::Decoder& decoder);

 private:
  // Mutable so that const getters can lock it. It also makes the record non-copyable, which is why
  // decoding hands it out by shared_ptr.
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
  // The ids have no unset state: 0 is the default and still appears in the report.
  std::uint64_t pid_ = 0;
  std::uint64_t ppid_ = 0;
  std::uint64_t uid_ = 0;
  std::optional<std::string> posixUserName_;
  // May be null, and is shared with whoever set or fetched it.
  std::shared_ptr<OVNFileSigningInfo> fileSignInfo_;
  std::optional<std::string> appKey_;
  std::optional<std::string> catKey_;
};
