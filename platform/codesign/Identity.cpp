/*
 * Loads a private key and its certificates from one PEM file and puts the certificates in issuing
 * order. The file is opened twice, once for certificates and once for the key; the certificate
 * matching the key becomes the leaf, and orderChain builds the rest from there.
 */
#include "platform/codesign/Identity.h"

#include "platform/codesign/Certificates.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>

namespace platform::codesign {

// Each certificate leaves the pool once used, so the loop ends even if two certificates name each
// other as issuer. If no issuer is found, the chain simply stops short of a root.
std::vector<Certificate> orderChain(const Certificate& leaf, std::vector<Certificate> pool) {
  std::vector<Certificate> chain{leaf};
  Certificate current = leaf;
  while (!isSelfSigned(current.get())) {
    auto it = std::find_if(pool.begin(), pool.end(), [&](const Certificate& c) {
      // load passes a pool that still contains the leaf, hence the pointer comparison.
      // X509_check_issued matches names and key identifiers; it does not verify the signature.
      return c.get() != current.get() && X509_check_issued(c.get(), current.get()) == X509_V_OK;
    });
    if (it == pool.end()) {
      break;
    }
    current = *it;
    pool.erase(it);
    chain.push_back(current);
  }
  return chain;
}

std::optional<Identity> Identity::load(const std::string& pemPath, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Identity> {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  };
  BIOPtr bio(BIO_new_file(pemPath.c_str(), "r"));
  if (!bio) {
    return fail("cannot open the identity file " + pemPath);
  }
  Identity identity;
  std::vector<Certificate> certs;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (!infos) {
    return fail("the identity file " + pemPath + " is not PEM: " + openSSLError());
  }
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      // The list owns its certificates and is freed below, so an extra reference is taken for the
      // shared pointer.
      X509_up_ref(info->x509);
      certs.push_back(shareCertificate(info->x509));
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // The key is read separately: X509_INFO only keeps legacy key forms.
  BIOPtr keyBio(BIO_new_file(pemPath.c_str(), "r"));
  EVP_PKEY* key =
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) {
    return fail("the identity file " + pemPath + " holds no private key");
  }
  identity.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  Certificate leaf;
  for (const auto& c : certs) {
    if (X509_check_private_key(c.get(), key) == 1) {
      leaf = c;
      break;
    }
  }
  // Certificates that did not match the key leave entries in OpenSSL's error queue; the text
  // returned here is not used.
  openSSLError();
  if (!leaf) {
    return fail("no certificate of " + pemPath + " matches its private key");
  }
  identity.chain = orderChain(leaf, certs);
  return identity;
}

std::optional<std::string> Identity::teamIdentifier() const {
  if (chain.empty()) {
    return std::nullopt;
  }
  auto units = subjectValues(chain.front().get(), "OU");
  if (units.empty()) {
    return std::nullopt;
  }
  return units.front();
}

}  // namespace platform::codesign
