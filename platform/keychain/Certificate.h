#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/Item.h"
#include "platform/keychain/Key.h"

namespace platform::keychain {

// One attribute of a distinguished name: the numeric object identifier ("2.5.4.3") and the
// value as UTF-8 text.
using NameAttribute = std::pair<std::string, std::string>;

// An X.509 certificate (OpenSSL X509) and the DER it was made from.
class Certificate {
 public:
  // nullptr unless the bytes are exactly one DER certificate.
  static std::shared_ptr<Certificate> createWithData(const Data& der);
  static std::shared_ptr<Certificate> fromItem(const Item& item);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const Data& der() const { return der_; }
  X509* x509() const { return x509_; }

  // Attributes in certificate order.
  std::vector<NameAttribute> subjectAttributes() const;
  std::vector<NameAttribute> issuerAttributes() const;
  Data subjectName() const;  // DER
  Data issuerName() const;   // DER
  // The serial number in decimal ("-" in front of a negative one).
  std::string serialNumberText() const;
  Data signature() const;
  // Seconds since 1970.
  std::optional<std::int64_t> notBefore() const;
  std::optional<std::int64_t> notAfter() const;
  // The invalidity-date extension, when the certificate has one.
  std::optional<std::int64_t> invalidityDate() const;
  std::shared_ptr<Key> publicKey() const;
  // True when one of the subject's attribute values is exactly `name`.
  bool subjectMatchesWholeString(const std::string& name) const;

  // A certificate item: the DER as data, subject, issuer, serial number and label attributes.
  Item toItem() const;
  std::optional<ItemId> itemId() const { return itemId_; }

 private:
  Certificate(X509* x509, Data der) : x509_(x509), der_(std::move(der)) {}
  X509* x509_;
  Data der_;
  std::optional<ItemId> itemId_;
};

}  // namespace platform::keychain
