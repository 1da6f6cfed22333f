/*
 * Holds what a signature check learned about one file, and adds to the base record the facts that
 * apply only to files. The validator fills it through the setters; afterwards it can be queried,
 * turned into a report or encoded, and rebuilt from either form. The setters do no checking and no
 * locking, so a record should be complete before threads share it.
 */
#pragma once

// A signature check of a file: the verdict plus the signing facts and the file's identity on disk.

#include "trust/OVNSigningInfo.h"

#include <vector>

class OVNFileSigningInfo : public platform::foundation::Coded<OVNFileSigningInfo, OVNSigningInfo> {
 public:
  static constexpr const char* kClassName = "OVNFileSigningInfo";

  OVNFileSigningInfo() = default;

  const std::optional<std::string>& path() const { return path_; }
  void setPath(std::optional<std::string> v) { path_ = std::move(v); }
  const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }
  void setTeamIdentifier(std::optional<std::string> v) { teamIdentifier_ = std::move(v); }
  const std::optional<std::string>& identifier() const { return identifier_; }
  void setIdentifier(std::optional<std::string> v) { identifier_ = std::move(v); }
  // Unset means that no list was stored; an empty list means that no certificate gave a name.
  const std::optional<std::vector<std::string>>& authorities() const { return authorities_; }
  void setAuthorities(std::optional<std::vector<std::string>> v) { authorities_ = std::move(v); }
  const std::optional<std::string>& designatedRequirement() const { return designatedRequirement_; }
  void setDesignatedRequirement(std::optional<std::string> v) {
    designatedRequirement_ = std::move(v);
  }
  std::uint64_t fileSize() const { return fileSize_; }
  void setFileSize(std::uint64_t v) { fileSize_ = v; }
  std::uint64_t fsid() const { return fsid_; }
  void setFsid(std::uint64_t v) { fsid_ = v; }
  std::uint64_t inode() const { return inode_; }
  void setInode(std::uint64_t v) { inode_ = v; }
  // The options the check was asked to run with; bit 0 selects deep validation.
  std::uint64_t codeSignOptions() const { return codeSignOptions_; }
  void setCodeSignOptions(std::uint64_t v) { codeSignOptions_ = v; }
  const std::optional<std::string>& sha1() const { return sha1_; }
  void setSha1(std::optional<std::string> v) { sha1_ = std::move(v); }
  struct timespec fileModTime() const {
    return fileModTime_;
  }
  void setFileModTime(struct timespec t) { fileModTime_ = t; }

  // The platform's own daemons and system library.
  bool isSystemPath() const;
  // Needs both: an Apple signature outside the system paths is not enough, nor is a system path
  // without that signature.
  bool isSystemProcess() const { return signedByApple() && isSystemPath(); }

  platform::foundation::Value::Dictionary dictionaryForReport() const override;
  // Gives a default record for unreadable data, whereas initWithCoder below gives null when
  // decoding fails.
  static std::shared_ptr<OVNFileSigningInfo> initWithSerializedData(
      const platform::foundation::Data& data);
  void encodeWithCoder(platform::foundation::Coder& coder) const override;
  static std::shared_ptr<OVNFileSigningInfo> initWithCoder(platform::foundation::Decoder& decoder);

 private:
  std::optional<std::string> path_;
  std::optional<std::string> teamIdentifier_;
  std::optional<std::string> identifier_;
  std::optional<std::vector<std::string>> authorities_;
  std::optional<std::string> designatedRequirement_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t fsid_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t codeSignOptions_ = 0;
  std::optional<std::string> sha1_;
  // Zeroed so that a record whose file status could not be read still holds a defined time.
  struct timespec fileModTime_ {
    0, 0
  };
};
