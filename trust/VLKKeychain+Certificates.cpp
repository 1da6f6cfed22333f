// Certificates in the private keychain.

#include <openssl/evp.h>

#include "foundation/NSString+Orvane.h"
#include "foundation/OrvaneLogger.h"
#include "trust/KeychainErrors.h"
#include "trust/VLKCertificateInfo.h"
#include "trust/VLKKeychain.h"

namespace kc = platform::keychain;
using platform::foundation::Value;

namespace {

// Compared with the text after its markers are removed and before it is decoded. It also keeps the
// length well within the int that EVP_DecodeBlock takes.
constexpr std::size_t kMaxPEMLength = 1048576;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match at every position and
// the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Erases the first occurrence only; a text without the marker stays as it is.
void removeFirst(std::string& text, const std::string& marker) {
  if (auto at = text.find(marker); at != std::string::npos) text.erase(at, marker.size());
}

// Base64 that skips every character outside the alphabet; nullopt when what is left is not Base64.
std::optional<kc::Data> decodeBase64Leniently(const std::string& text) {
  std::string clean;
  for (char c : text) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  // Base64 comes in groups of four characters, and EVP_DecodeBlock refuses other lengths. Checking
  // for empty text here also makes the later call of back() valid.
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  kc::Data out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three and the
  // surplus has to be cut off. "QUI=" decodes to 3 bytes, one "=" is counted, and the 2 bytes of
  // "AB" remain.
  std::size_t padding = 0;
  if (clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string describe(const VLKKeychain::Dictionary& info) { return subjectInfoDescription(info); }

}  // namespace

// Accepts the text with or without its marker lines, strips them, and decodes the rest leniently.
// A missing text is treated like an empty one and fails at the blank check.
std::shared_ptr<kc::Certificate> VLKKeychain::createFromPEMCertificate(
    const std::optional<std::string>& pem, Error* error) {
  std::string text = pem.value_or("");
  // Must come first, since the markers below are matched with a plain "\n".
  replaceAll(text, "\r\n", "\n");
  // The markers have to go before decoding: their letters belong to the Base64 alphabet, so the
  // decoder would keep them as data. The forms with a neighbouring blank or newline are tried
  // before the bare ones, which would otherwise leave those characters behind.
  removeFirst(text, "-----BEGIN CERTIFICATE----- ");
  removeFirst(text, "-----BEGIN CERTIFICATE-----\n");
  removeFirst(text, " -----END CERTIFICATE-----");
  removeFirst(text, "\n\n-----END CERTIFICATE-----");
  // Whatever marker is left (an end line right after the Base64) is not Base64 either.
  removeFirst(text, "-----BEGIN CERTIFICATE-----");
  removeFirst(text, "-----END CERTIFICATE-----");
  if (NSString::isNilOrWhiteSpace(text)) {
    fail(error, VLKKeychainErrorCertificateCreation, "Certificate missing.");
    return nullptr;
  }
  if (text.size() > kMaxPEMLength) {
    fail(error, VLKKeychainErrorCertificateCreation, "Certificate exceeded maximum length.");
    return nullptr;
  }
  auto der = decodeBase64Leniently(text);
  // Bad Base64 and bytes that are no certificate both end as nullptr here and share one error.
  auto certificate = der ? kc::Certificate::createWithData(*der) : nullptr;
  if (!certificate) {
    fail(error, VLKKeychainErrorCertificateCreation, "Decoding certificate failed.");
    return nullptr;
  }
  OrvaneLogger::keychain().info("Successfully created certificate");
  return certificate;
}

bool VLKKeychain::addToKeychainCertificate(const std::shared_ptr<Certificate>& certificate,
                                           Error* error) {
  if (!isKeychainAccessible(error)) return false;
  // A null certificate becomes errSecParam, so it takes the same error path as a keychain failure
  // and toItem() is not called on it.
  const kc::Status status =
      certificate ? getKeychain()->addItem(certificate->toItem()) : kc::errSecParam;
  // A duplicate counts as success, because the certificate is in the keychain either way; callers
  // may add the same one repeatedly.
  if (status != kc::errSecSuccess && status != kc::errSecDuplicateItem) {
    fail(error, status, "Failed to add the specified certificate to the specified keychain.");
    return false;
  }
  OrvaneLogger::keychain().info(
      "Successfully added the specified certificate to the specified keychain");
  return true;
}

// Common last step for DER and PEM input, whose decoders hand over nullptr on failure. The
// certificate goes into the shared VLKKeychain.
bool VLKKeychain::addMadeCertificate(const std::shared_ptr<Certificate>& certificate,
                                     Error* error) {
  if (!certificate) {
    fail(error, VLKKeychainErrorCertificateCreation, "Failed to create certificate.");
    return false;
  }
  // The detailed error is not requested; the caller gets the general "add" error in its place.
  if (!VLKKeychain::shared().addToKeychainCertificate(certificate, nullptr)) {
    fail(error, VLKKeychainErrorCertificateAdd, "Adding the certificate to the keychain failed");
    return false;
  }
  OrvaneLogger::keychain().info("Successfully added the certificate to the keychain");
  return true;
}

bool VLKKeychain::addToKeychainDERCertificate(const Data& der, Error* error) {
  return addMadeCertificate(Certificate::createWithData(der), error);
}

bool VLKKeychain::addToKeychainPEMCertificate(const std::optional<std::string>& pem, Error* error) {
  // The decoder's own error is dropped, so a missing, an oversized and an undecodable text all
  // reach the caller as "Failed to create certificate."
  return addMadeCertificate(createFromPEMCertificate(pem, nullptr), error);
}

// The bytes returned are the key's PEM text, not its DER form. A null certificate gives nullopt
// without setting an error, while the later failures do set one.
std::optional<VLKKeychain::Data> VLKKeychain::getPublicKeyDataFromCertificate(
    const std::shared_ptr<Certificate>& certificate, Error* error) {
  if (!certificate) return std::nullopt;
  auto key = certificate->publicKey();
  if (!key) {
    fail(error, VLKKeychainErrorPublicKeyExtraction, "Getting public key from certificate failed");
    return std::nullopt;
  }
  const std::string pem = key->publicKeyPEM();
  if (pem.empty()) {
    fail(error, kc::errSecDecode,
         "Failed to retrieve the data of the public key from the specified certificate");
    return std::nullopt;
  }
  OrvaneLogger::keychain().info(
      "Successfully retrieved the public key from the specified certificate");
  return Data(pem.begin(), pem.end());
}

std::optional<std::vector<std::shared_ptr<kc::Certificate>>>
VLKKeychain::findCertificatesWithSubjectInfo(const Dictionary& subjectInfo, Error* error) {
  if (subjectInfo.empty() || !isKeychainAccessible(error)) return std::nullopt;
  std::vector<kc::Item> items;
  if (getKeychain()->findItems({kc::ItemClass::Certificate}, &items) != kc::errSecSuccess)
    return std::nullopt;
  std::vector<std::shared_ptr<Certificate>> found;
  for (const auto& item : items) {
    auto certificate = Certificate::fromItem(item);
    // Items that cannot be read as certificates are passed over and do not end the search.
    if (certificate &&
        Value(VLKCertificateInfo::subjectInfoFromCertificate(certificate)) == Value(subjectInfo)) {
      found.push_back(std::move(certificate));
    }
  }
  // Makes sure that a returned vector holds at least one certificate, which callers rely on when
  // they take front().
  if (found.empty()) return std::nullopt;
  return found;
}

// When several certificates share the subject, the first one in the order of the search is
// returned.
std::shared_ptr<kc::Certificate> VLKKeychain::findCertificateWithSubjectInfo(
    const Dictionary& subjectInfo, Error* error) {
  auto found = findCertificatesWithSubjectInfo(subjectInfo, error);
  return found ? found->front() : nullptr;
}

// Joins the matches for several subjects. A subject without a match is skipped, and the error is
// set only when none of them matched. The results are not compared with one another, so a subject
// listed twice contributes its certificates twice.
std::optional<std::vector<std::shared_ptr<kc::Certificate>>>
VLKKeychain::findCertificatesWithSubjectsInfo(const std::vector<Dictionary>& subjectsInfo,
                                              Error* error) {
  std::vector<std::shared_ptr<Certificate>> all;
  for (const auto& info : subjectsInfo) {
    if (auto found = VLKKeychain::shared().findCertificatesWithSubjectInfo(info, nullptr)) {
      all.insert(all.end(), found->begin(), found->end());
    }
  }
  if (all.empty()) {
    fail(error, VLKKeychainErrorCertificateNotFound,
         "Failed to find the certificate with specified common names in the Orvane keychain");
    return std::nullopt;
  }
  OrvaneLogger::keychain().info(
      "Successfully found the certificate with specified common names in the Orvane keychain");
  return all;
}

// Searches the shared keychain by subject first and then picks the first match with the given
// serial number.
std::shared_ptr<kc::Certificate> VLKKeychain::findCertificateWithSubjectInfoAndSerialNumber(
    const Dictionary& subjectInfo, const std::optional<std::string>& serial, Error* error) {
  auto found = VLKKeychain::shared().findCertificatesWithSubjectInfo(subjectInfo, nullptr);
  if (!found) {
    fail(error, VLKKeychainErrorCertificateNotFound,
         "Failed to find the certificate with specified common name and serial number in the "
         "Orvane keychain");
    return nullptr;
  }
  for (const auto& certificate : *found) {
    // The serial is compared as text, so it must be written as serialNumberFromCertificate returns
    // it. A missing serial matches nothing.
    if (serial && VLKCertificateInfo::serialNumberFromCertificate(certificate) == *serial) {
      OrvaneLogger::keychain().info(
          "Successfully found the certificate with specified common name and serial number in the "
          "Orvane keychain");
      return certificate;
    }
  }
  return nullptr;
}

// Returns the stored data of the matching items rather than certificate objects. The name is
// tested by subjectMatchesWholeString, not against a subject dictionary.
std::optional<std::vector<VLKKeychain::Data>> VLKKeychain::findCertificatesWithSubjectNameMatching(
    const std::optional<std::string>& name, Error* error) {
  // The blank test also covers a missing name, which the filter below dereferences without
  // checking.
  if (NSString::isNilOrWhiteSpace(name) || !isKeychainAccessible(error)) return std::nullopt;
  std::vector<kc::Item> items;
  // The filter captures the name by reference, which works because the query does not outlive this
  // call.
  kc::Query query{kc::ItemClass::Certificate, {}, [&](const kc::Item& item) {
                    auto certificate = Certificate::fromItem(item);
                    return certificate && certificate->subjectMatchesWholeString(*name);
                  }};
  if (getKeychain()->findItems(query, &items) != kc::errSecSuccess) return std::nullopt;
  std::vector<Data> out;
  for (auto& item : items) out.push_back(std::move(item.data));
  return out;
}

// Finds all certificates with this name first and then deletes them one by one through their item
// ids.
bool VLKKeychain::deleteCertificateBySubjectNameMatching(const std::optional<std::string>& name,
                                                         Error* error) {
  if (NSString::isNilOrWhiteSpace(name) || !isKeychainAccessible(error)) return false;
  // One pointer is held for the search and the deletions, so the ids are used on the keychain they
  // came from.
  auto keychain = getKeychain();
  std::vector<kc::Item> items;
  kc::Query query{kc::ItemClass::Certificate, {}, [&](const kc::Item& item) {
                    auto certificate = Certificate::fromItem(item);
                    return certificate && certificate->subjectMatchesWholeString(*name);
                  }};
  kc::Status status = keychain->findItems(query, &items);
  for (const auto& item : items) {
    // Stops at the first failure, and certificates deleted before it stay deleted. A failed search
    // also skips the deletions and goes straight to the error.
    if (status != kc::errSecSuccess) break;
    status = keychain->deleteItem(item.id);
  }
  if (status != kc::errSecSuccess) {
    fail(error, status,
         "Failed to remove the certificates with name '" + *name + "' from the Orvane keychain");
    return false;
  }
  return true;
}

namespace {

// Deletes every certificate of `keychain` that matches; NO (with the error) when a deletion
// failed, but the walk goes on.
bool deleteMatching(kc::Keychain& keychain, const VLKKeychain::Dictionary& subjectInfo,
                    const std::optional<std::string>& serial, const std::string& message,
                    const std::function<void(kc::Status, const std::string&)>& fail) {
  std::vector<kc::Item> items;
  // Fetches all certificates and filters them below, because the subject dictionary has to be
  // computed from each certificate.
  const kc::Status search = keychain.findItems({kc::ItemClass::Certificate}, &items);
  // A keychain without certificates is no failure: the loop has nothing to do and the result is
  // true.
  if (search != kc::errSecSuccess && search != kc::errSecItemNotFound) return false;
  bool ok = true;
  for (const auto& item : items) {
    auto certificate = kc::Certificate::fromItem(item);
    if (!certificate ||
        Value(VLKCertificateInfo::subjectInfoFromCertificate(certificate)) != Value(subjectInfo)) {
      continue;
    }
    // Without a serial this test is skipped and all certificates of the subject are deleted. In
    // findCertificateWithSubjectInfoAndSerialNumber a missing serial matches nothing instead.
    if (serial && VLKCertificateInfo::serialNumberFromCertificate(certificate) != *serial) continue;
    const kc::Status status = keychain.deleteItem(item.id);
    // A certificate that is already gone when its turn comes counts as deleted.
    if (status != kc::errSecSuccess && status != kc::errSecItemNotFound) {
      fail(status, message);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// Deletes all certificates whose complete subject dictionary equals the given one, whatever their
// number. True means that no deletion failed, which includes the case that nothing matched.
bool VLKKeychain::deleteCertificateWithSubjectInfo(const Dictionary& subjectInfo, Error* error) {
  // Built before the checks because the refusal of an empty subject uses it as well.
  const std::string message =
      "Failed to remove the certificate '" + describe(subjectInfo) + "' from the Orvane keychain";
  if (subjectInfo.empty()) {
    fail(error, VLKKeychainErrorCertificateRemove, message);
    return false;
  }
  if (!isKeychainAccessible(error)) return false;
  // The keychain pointer is dereferenced directly, so the accessibility check above has to stay in
  // front.
  const bool ok = deleteMatching(*getKeychain(), subjectInfo, std::nullopt, message,
                                 [&](kc::Status s, const std::string& m) { fail(error, s, m); });
  if (ok) {
    OrvaneLogger::keychain().info(
        "Successfully removed the certificate '%{public}@' from the Orvane keychain",
        describe(subjectInfo));
  }
  return ok;
}

// Like deleteCertificateWithSubjectInfo, but narrowed to one serial number.
bool VLKKeychain::deleteCertificateWithSubjectInfoAndSerialNumber(
    const Dictionary& subjectInfo, const std::optional<std::string>& serial, Error* error) {
  // Composed before the serial is checked, hence the placeholder for a missing one.
  const std::string message = "Failed to remove the certificate '" + describe(subjectInfo) +
                              "' with serial number '" + serial.value_or("(null)") +
                              "' from the Orvane keychain";
  // The serial is mandatory here: passed on as nullopt, it would switch off the filter in
  // deleteMatching and remove all certificates of the subject.
  if (subjectInfo.empty() || NSString::isNilOrWhiteSpace(serial)) {
    fail(error, VLKKeychainErrorCertificateRemove, message);
    return false;
  }
  if (!isKeychainAccessible(error)) return false;
  const bool ok = deleteMatching(*getKeychain(), subjectInfo, serial, message,
                                 [&](kc::Status s, const std::string& m) { fail(error, s, m); });
  if (ok) {
    OrvaneLogger::keychain().info(
        "Successfully removed the certificate '%{public}@' from the Orvane keychain",
        describe(subjectInfo));
  }
  return ok;
}

// Builds an identity from the first certificate with this subject in the shared keychain. The
// vector returned on success holds exactly one element.
std::optional<std::vector<std::shared_ptr<kc::Identity>>>
VLKKeychain::identityCreateWithCertificate(const Dictionary& subjectInfo, Error* error) {
  VLKKeychain& privateKeychain = VLKKeychain::shared();
  // The search's own error is not requested, so an inaccessible keychain and a missing certificate
  // are both reported as not found.
  auto found = privateKeychain.findCertificatesWithSubjectInfo(subjectInfo, nullptr);
  if (!found) {
    fail(error, VLKKeychainErrorCertificateNotFound,
         "Failed to find the '" + describe(subjectInfo) + "' certificate in the Orvane keychain");
    return std::nullopt;
  }
  std::shared_ptr<Identity> identity;
  auto keychain = privateKeychain.getKeychain();
  // Checked because this path does not call isKeychainAccessible itself. The local pointer also
  // keeps the keychain alive while the identity is created.
  if (!keychain ||
      Identity::createWithCertificate(*keychain, found->front(), &identity) != kc::errSecSuccess) {
    fail(error, VLKKeychainErrorIdentityCreation,
         "Failed to create identity with the '" + describe(subjectInfo) +
             "' certificate from the Orvane keychain");
    return std::nullopt;
  }
  OrvaneLogger::keychain().info(
      "Successfully created identity with the '%@' certificate from the Orvane keychain",
      describe(subjectInfo));
  return std::vector<std::shared_ptr<Identity>>{identity};
}

// Returns the stored data of each certificate item in the order of the search, without parsing it.
std::optional<std::vector<VLKKeychain::Data>> VLKKeychain::getAllCertificates(Error* error) {
  if (!isKeychainAccessible(error)) return std::nullopt;
  std::vector<kc::Item> items;
  const kc::Status status = getKeychain()->findItems({kc::ItemClass::Certificate}, &items);
  // Everything but errSecSuccess is an error here, so errSecItemNotFound, which deleteMatching
  // tolerates, would be reported as a failure.
  if (status != kc::errSecSuccess) {
    fail(error, status, "Failed to retrieve certificates from the Orvane keychain");
    return std::nullopt;
  }
  std::vector<Data> out;
  // The data is moved out rather than copied; the items are not used again.
  for (auto& item : items) out.push_back(std::move(item.data));
  OrvaneLogger::keychain().info("Successfully retrieved certificates from the Orvane keychain");
  return out;
}
