/*
 * Wraps an OpenSSL X509 object decoded from DER and reads names, serial number, dates, signature
 * and public key from it on demand. The input bytes are kept beside the decoded object, so the
 * item form carries exactly what was read. Items made by toItem also carry the public key's digest
 * as application label, the value by which a private key is matched to its certificate.
 */
#include "platform/keychain/Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace platform::keychain {

namespace {

std::vector<NameAttribute> attributesOf(const X509_NAME* name) {
  std::vector<NameAttribute> out;
  if (!name) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1) <= 0) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0) continue;
    out.emplace_back(oid, std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
    OPENSSL_free(utf8);
  }
  return out;
}

Data nameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (!name || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return Data(der, der + len);
}

std::optional<std::int64_t> secondsOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm takes the fields as UTC, which is what ASN1_TIME_to_tm yields; mktime would shift them
  // by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

Certificate::~Certificate() { X509_free(x509_); }

std::shared_ptr<Certificate> Certificate::createWithData(const Data& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x509) return nullptr;
  // d2i_X509 moves p past what it parsed, so a p short of the end means trailing bytes, and the
  // input is refused.
  if (p != der.data() + der.size()) {
    X509_free(x509);
    return nullptr;
  }
  return std::shared_ptr<Certificate>(new Certificate(x509, der));
}

std::shared_ptr<Certificate> Certificate::fromItem(const Item& item) {
  if (item.itemClass != ItemClass::Certificate) return nullptr;
  auto cert = createWithData(item.data);
  if (cert) cert->itemId_ = item.id;
  return cert;
}

std::vector<NameAttribute> Certificate::subjectAttributes() const {
  return attributesOf(X509_get_subject_name(x509_));
}

std::vector<NameAttribute> Certificate::issuerAttributes() const {
  return attributesOf(X509_get_issuer_name(x509_));
}

Data Certificate::subjectName() const { return nameDER(X509_get_subject_name(x509_)); }

Data Certificate::issuerName() const { return nameDER(X509_get_issuer_name(x509_)); }

std::string Certificate::serialNumberText() const {
  // The converted number and its decimal text are separate allocations, so both are freed below.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509_), nullptr);
  if (!bn) return {};
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

Data Certificate::signature() const {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x509_);
  if (!sig) return {};
  const unsigned char* p = ASN1_STRING_get0_data(sig);
  return Data(p, p + ASN1_STRING_length(sig));
}

std::optional<std::int64_t> Certificate::notBefore() const {
  return secondsOf(X509_get0_notBefore(x509_));
}

std::optional<std::int64_t> Certificate::notAfter() const {
  return secondsOf(X509_get0_notAfter(x509_));
}

std::optional<std::int64_t> Certificate::invalidityDate() const {
  // The decoded extension belongs to the caller, hence the free below. It is null when the
  // extension is absent or cannot be decoded.
  auto* t = static_cast<ASN1_GENERALIZEDTIME*>(
      X509_get_ext_d2i(x509_, NID_invalidity_date, nullptr, nullptr));
  if (!t) return std::nullopt;
  auto seconds = secondsOf(t);
  ASN1_GENERALIZEDTIME_free(t);
  return seconds;
}

std::shared_ptr<Key> Certificate::publicKey() const {
  // The certificate only lends this key; fromEVP takes its own reference, so the returned Key may
  // outlive the certificate.
  EVP_PKEY* pkey = X509_get0_pubkey(x509_);
  return pkey ? Key::fromEVP(KeyClass::Public, pkey) : nullptr;
}

bool Certificate::subjectMatchesWholeString(const std::string& name) const {
  if (name.empty()) return false;
  for (const auto& [oid, value] : subjectAttributes()) {
    if (value == name) return true;
  }
  return false;
}

Item Certificate::toItem() const {
  Item item;
  item.itemClass = ItemClass::Certificate;
  item.data = der_;
  item.attributes[attr::subject] = subjectName();
  item.attributes[attr::issuer] = issuerName();
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509_);
  const unsigned char* p = ASN1_STRING_get0_data(serial);
  Data serialBytes(p, p + ASN1_STRING_length(serial));
  // OpenSSL keeps the magnitude in the bytes and the sign in the type, so the sign is added here:
  // 5 is stored as 05, and -5 as 2D 05.
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) serialBytes.insert(serialBytes.begin(), '-');
  item.attributes[attr::serialNumber] = std::move(serialBytes);
  for (const auto& [oid, value] : subjectAttributes()) {
    if (oid == "2.5.4.3") item.setText(attr::label, value);
  }
  if (auto key = publicKey()) item.attributes[attr::applicationLabel] = key->publicKeyDigest();
  return item;
}

}  // namespace platform::keychain
