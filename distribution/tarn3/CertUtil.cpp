/*
 * Turns DER certificate bytes into PEM text; the line feeds around the Base64 come from the two
 * constants.
 */
#include "distribution/tarn3/CertUtil.h"

#include "trust/crypto/Encoding.h"

namespace tarn3::certutil {

const std::string s_begin_certificate = "-----BEGIN CERTIFICATE-----\n";
const std::string s_end_certificate = "\n-----END CERTIFICATE-----";

std::string cert_b2a(std::string_view der) {
  return s_begin_certificate + crypto::base64_encode(der) + s_end_certificate;
}

}  // namespace tarn3::certutil
