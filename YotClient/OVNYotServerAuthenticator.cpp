/*
 * Answers authentication challenges: it supplies a user and password for HTTP Basic and judges a
 * server's TLS chain against certificates loaded from a folder. Loaded DER data waits in memory
 * until the first challenge, when it is parsed once into anchors, leaving out revoked authorities,
 * and then dropped. Certificates and the revocation list must therefore be loaded before that
 * challenge to shape the anchors; a list loaded later still applies to the check of each server
 * chain. One non-recursive mutex guards the data, the anchors and the list.
 */
#include "YotClient/OVNYotServerAuthenticator.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "platform/trust/Trust.h"

namespace {

constexpr const char* kAuthTag = "auth";
// Limits the files accepted in one call of loadCertificates; a further call can add up to 20 more.
constexpr std::size_t kMaxFilesPerLoad = 20;
// 1,048,575 bytes, and the limit itself is allowed: a file of exactly 1 MiB (1,048,576) is
// refused.
constexpr off_t kMaxCertificateFileSize = 0xFFFFF;

// A missing key or a value that is not an array gives nullopt, while an array without strings
// gives an empty set; listed matches nothing in either case. Elements that are not strings are
// skipped and duplicates merge.
std::optional<std::set<std::string>> stringSet(const platform::foundation::Value::Dictionary& d,
                                               const char* key) {
  const platform::foundation::Value* value = d.find(key);
  if (!value || !value->asArray()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& e : *value->asArray()) {
    if (e.asString()) out.insert(*e.asString());
  }
  return out;
}

bool listed(const std::optional<std::set<std::string>>& set,
            const platform::trust::Certificate& certificate) {
  if (!set) return false;
  const auto signature = OVNYotCertificateUtilities::signatureStringFromCertRef(certificate);
  if (!signature) {
    OrvaneDiagnostics(kAuthTag, "Unable to determine signature");
    return false;
  }
  // The match is on exact text, so entries in the property list must be written as
  // hexRepresentation writes them: upper-case pairs with single spaces between.
  return set->count(*signature) > 0;
}

}  // namespace

// Identifies a certificate by the bytes of its signature, not by serial number or a hash of the
// file. Gives nullopt for a null certificate or an empty signature.
std::optional<std::string> OVNYotCertificateUtilities::signatureStringFromCertRef(
    const platform::trust::Certificate& certificate) {
  if (!certificate) return std::nullopt;
  const ASN1_BIT_STRING* signature = nullptr;
  // OpenSSL returns a pointer into the certificate: it must not be freed and is valid only as long
  // as the certificate. The null argument skips the algorithm, which is not needed.
  X509_get0_signature(&signature, nullptr, certificate.get());
  if (!signature) return std::nullopt;
  const unsigned char* bytes = ASN1_STRING_get0_data(signature);
  const int length = ASN1_STRING_length(signature);
  if (!bytes || length <= 0) return std::nullopt;
  return hexRepresentation(platform::foundation::Data(bytes, bytes + length));
}

// Writes two digits for each byte, high half first: 0x0A gives 0 (0x0A >> 4) and A (0x0A & 15), so
// the bytes 0A FF become "0A FF". The space goes before each byte but the first, so none trails;
// empty input gives an empty string.
std::string OVNYotCertificateUtilities::hexRepresentation(const platform::foundation::Data& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// If the path yields no dictionary, the returned list has both sets unset.
OVNYotRevocationList OVNYotRevocationList::initWithPath(const std::string& path) {
  OVNYotRevocationList list;
  const auto plist = platform::foundation::readPropertyListFile(path);
  if (!plist || !plist->asDictionary()) return list;
  list.revokedCAs = stringSet(*plist->asDictionary(), "CertificateAuthorities");
  list.revokedCerts = stringSet(*plist->asDictionary(), "Certificates");
  return list;
}

bool OVNYotRevocationList::isCertificateAuthorityRevoked(
    const platform::trust::Certificate& certificate) const {
  return listed(revokedCAs, certificate);
}

bool OVNYotRevocationList::isCertificateRevoked(
    const platform::trust::Certificate& certificate) const {
  return listed(revokedCerts, certificate);
}

bool OVNYotServerAuthenticator::fileAttributesValid(const std::string& path) const {
  struct stat st {};
  if (!platform::foundation::files::itemStatus(path, &st)) return false;
  const std::string name = std::filesystem::path(path).filename();
  const auto dot = name.rfind('.');
  // The part after the last dot must be exactly "der": "ca.der" and "ca.old.der" pass, "ca.DER"
  // does not, and ".der" fails because its dot is at position 0.
  const bool der = dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "der";
  if (S_ISREG(st.st_mode) && st.st_size <= kMaxCertificateFileSize && der) return true;
  OrvaneDiagnostics(kAuthTag, "Unable to aquire attributes of %@ : %@", path,
                    std::string(!S_ISREG(st.st_mode) ? "not a regular file"
                                : !der               ? "not a .der file"
                                                     : "file too large"));
  return false;
}

void OVNYotServerAuthenticator::loadCertificates(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::vector<std::string> names;
  // With an error code, a folder that cannot be opened gives an end iterator instead of throwing,
  // so the loop sees no names.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename());
  }
  // The listing order of the file system is arbitrary; sorted names make the 20-file cut stable.
  std::sort(names.begin(), names.end());
  std::vector<platform::foundation::Data> taken;
  for (const std::string& name : names) {
    // Counts files taken, not names seen: of 25 names with 5 refused, the other 20 all load; of 30
    // good files, the last 10 by name are left out.
    if (taken.size() == kMaxFilesPerLoad) break;
    const std::string path = (std::filesystem::path(folder) / name).string();
    if (!fileAttributesValid(path)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    platform::foundation::Data data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) continue;
    taken.push_back(std::move(data));
  }
  // Locks only after the files are read, so challenges do not wait on the disk. New data is added
  // behind what earlier calls loaded.
  std::lock_guard lock(mutex_);
  if (!certificateData_) certificateData_.emplace();
  for (auto& d : taken) certificateData_->push_back(std::move(d));
}

// Replaces the whole list rather than merging. The file is read before the lock is taken.
void OVNYotServerAuthenticator::loadRevocationList(const std::string& path) {
  OVNYotRevocationList list = OVNYotRevocationList::initWithPath(path);
  std::lock_guard lock(mutex_);
  revocationList_ = std::move(list);
}

// Returns a copy and takes the mutex, so it must not be called by code that already holds it.
OVNYotRevocationList OVNYotServerAuthenticator::revocationList() const {
  std::lock_guard lock(mutex_);
  return revocationList_;
}

bool OVNYotServerAuthenticator::isRevoked(const platform::trust::Certificate& certificate) const {
  return revocationList().isCertificateAuthorityRevoked(certificate);
}

std::vector<platform::trust::Certificate> OVNYotServerAuthenticator::certificates() const {
  std::lock_guard lock(mutex_);
  return certificates_.value_or(std::vector<platform::trust::Certificate>{});
}

// Counts data not yet turned into anchors, so it is 0 both before loading and after
// createCertificateAnchors has used it.
std::size_t OVNYotServerAuthenticator::certificateDataCount() const {
  std::lock_guard lock(mutex_);
  return certificateData_ ? certificateData_->size() : 0;
}

void OVNYotServerAuthenticator::createCertificateAnchors() {
  // Threads that arrive during the first run wait for it to end, so none evaluates a server before
  // the anchors exist. Later calls do nothing.
  std::call_once(anchorsBuilt_, [this] {
    std::vector<platform::foundation::Data> data;
    {
      std::lock_guard lock(mutex_);
      if (certificates_) return;
      // Copies the data so that parsing runs unlocked; the block must also end before
      // revocationList() below, which locks the same mutex.
      if (certificateData_) data = *certificateData_;
    }
    OrvaneDiagnostics(kAuthTag, "Create certificate anchros.");
    const OVNYotRevocationList revoked = revocationList();
    std::vector<platform::trust::Certificate> anchors;
    for (const auto& der : data) {
      platform::trust::Certificate certificate = platform::trust::certificateFromDER(der);
      // Data that does not parse as a certificate is skipped without stopping the rest. With 5
      // items, one unreadable and one revoked, the log below reports 3 certificates from 5.
      if (!certificate) continue;
      if (revoked.isCertificateAuthorityRevoked(certificate)) {
        OrvaneDiagnostics(kAuthTag, "Excluding revoked CA");
        continue;
      }
      anchors.push_back(std::move(certificate));
    }
    OrvaneDiagnostics(kAuthTag, "%lu certificate(s) are loaded from %lu certificate data.",
                      static_cast<unsigned long>(anchors.size()),
                      static_cast<unsigned long>(data.size()));
    std::lock_guard lock(mutex_);
    // Stored even when empty, which marks the anchors as built; the raw data has no further use.
    certificates_ = std::move(anchors);
    certificateData_.reset();
  });
}

std::optional<platform::net::URLCredential> OVNYotServerAuthenticator::verifyServerAuthForChallenge(
    const platform::net::URLAuthenticationChallenge& challenge, const std::string& user,
    const std::string& password) {
  createCertificateAnchors();
  const auto& space = challenge.protectionSpace;
  if (space.authenticationMethod == platform::net::NSURLAuthenticationMethodHTTPBasic) {
    // The password is offered once: a previous failure means it was refused, and sending it again
    // would only repeat that. This branch returns without touching the trust state logged at the
    // end.
    if (challenge.previousFailureCount != 0) return std::nullopt;
    return platform::net::URLCredential::withUser(user, password,
                                                  platform::net::URLCredentialPersistence::None);
  }
  if (space.authenticationMethod != platform::net::NSURLAuthenticationMethodServerTrust) {
    return std::nullopt;
  }
  std::optional<platform::net::URLCredential> credential;
  if (space.serverTrust) {
    // Held to the end of this block so that the anchors and the revocation list stay the same
    // throughout one evaluation. For that reason revocationList_ is read directly below: calling
    // revocationList() here would deadlock.
    std::lock_guard lock(mutex_);
    platform::trust::Trust& trust = *space.serverTrust;
    trust.setAnchorCertificates(
        certificates_.value_or(std::vector<platform::trust::Certificate>{}));
    // Limits the evaluation to the anchors just set, so the platform's own root certificates do
    // not count.
    trust.setAnchorCertificatesOnly(true);
    // Starting at Invalid means that an evaluation which leaves the result unset ends in
    // rejection.
    platform::trust::TrustResultType result = platform::trust::TrustResultType::Invalid;
    trust.evaluate(&result);
    const auto type = static_cast<std::uint32_t>(result);
    OrvaneDiagnostics(kAuthTag, "Trust result: %u", type);
    for (const auto& [key, value] : trust.copyResult()) {
      OrvaneDiagnostics(kAuthTag, "Trust result SecTrustCopyResult[%@] = %@", key,
                        value.description());
    }
    for (const auto& property : trust.copyProperties()) {
      OrvaneDiagnostics(kAuthTag, "Trust result property: %@", property.description());
    }
    // Both values mean success: Unspecified is the usual one, where the chain is valid and the
    // user has set no explicit trust choice.
    if (result == platform::trust::TrustResultType::Proceed ||
        result == platform::trust::TrustResultType::Unspecified) {
      const auto chain = trust.certificateChain();
      bool revoked = false;
      // Looks at the whole chain, not just the server's own certificate; a single match withholds
      // the credential.
      for (std::size_t i = 0; i < chain.size(); ++i) {
        if (revocationList_.isCertificateRevoked(chain[i])) {
          OrvaneDiagnostics(kAuthTag, "Certificate No. %d is revoked.", static_cast<int>(i));
          revoked = true;
          break;
        }
      }
      if (!revoked) {
        credential = platform::net::URLCredential::forTrust(space.serverTrust);
        serverAuthFailed_ = false;
      }
    } else {
      OrvaneDiagnostics(kAuthTag, "Rejected server trust. Trust result: %u", type);
      // Only a recoverable failure sets the flag and only an accepted chain clears it; other
      // outcomes, including a revoked certificate, leave it unchanged.
      if (result == platform::trust::TrustResultType::RecoverableTrustFailure) {
        serverAuthFailed_ = true;
      }
    }
  }
  // A challenge that carries no server trust also arrives here without a credential and counts as
  // failed.
  logAuthenticationChallengeResult(credential.has_value());
  return credential;
}

void OVNYotServerAuthenticator::logAuthenticationChallengeResult(bool trusted) {
  // exchange stores the new result and returns the old one, so only a change is logged: starting
  // from false, the results true, true, false, false log the first and the third.
  if (isTrusted_.exchange(trusted) == trusted) return;
  if (trusted) {
    OrvaneDiagnostics(kAuthTag, "Server connection successfully validated");
  } else {
    OrvaneDiagnostics(kAuthTag, "Server connection failed validation");
  }
}
