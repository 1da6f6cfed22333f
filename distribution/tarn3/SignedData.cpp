/*
 * Reads a signed container: a 12-byte header, a payload and, from an offset given in the header to
 * the end, counted signature blocks. parse_signed_data splits the bytes and checks the structure,
 * unpack_sig turns one block into its fields, and decode_payload strips the header and decodes the
 * rest unless it is stored as is. The unpack helpers share a position that moves past what was
 * read, so fields must be read in file order.
 */
#include "distribution/tarn3/SignedData.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "distribution/tarn3/CertUtil.h"
#include "distribution/tarn3/MzUtil.h"
#include "distribution/tarn3/ZipFormat.h"
#include "trust/crypto/Encoding.h"
#include "trust/crypto/Hash.h"

#include "ContainerPassword.h"  // generated from the build setting

namespace tarn3 {

const char* const s_aes_256_symmetric_obfuscation_key = ORV_TARN3_CONTAINER_PASSWORD;

namespace {

constexpr std::size_t kHeaderSize = 12;

// Reads little-endian whatever the host's byte order: the bytes 10 02 read as 16 bits give 0x0210,
// or 528. position moves only on success.
template <class T>
T Unpack(std::string_view view, std::size_t& position) {
  if (view.empty() || position >= view.size()) {
    throw std::invalid_argument("Invalid unpack arguments");
  }
  if (view.size() - position < sizeof(T)) {
    throw std::runtime_error("Format error: cannot extract " + std::to_string(sizeof(T)) +
                             " bytes of length");
  }
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(
        value | (static_cast<T>(static_cast<std::uint8_t>(view[position + i])) << (8 * i)));
  }
  position += sizeof(T);
  return value;
}

// The result is a view into the input, which must outlive it. A zero length gives an empty view,
// with position already past the length field.
template <class T>
std::string_view UnpackCounted(std::string_view view, std::size_t& position) {
  if (view.empty() || position >= view.size()) {
    throw std::invalid_argument("Invalid unpack_counted_string arguments");
  }
  const T length = Unpack<T>(view, position);
  if (length == 0) {
    return {};
  }
  // Subtracting avoids the sum position + length, which could wrap where size_t has 32 bits.
  if (view.size() - position < length) {
    throw std::runtime_error("Format error: cannot extract " + std::to_string(length) +
                             " bytes of data");
  }
  std::string_view run = view.substr(position, length);
  position += length;
  return run;
}

}  // namespace

std::uint32_t unpack_u32(std::string_view view, std::size_t& position) {
  return Unpack<std::uint32_t>(view, position);
}
std::uint16_t unpack_u16(std::string_view view, std::size_t& position) {
  return Unpack<std::uint16_t>(view, position);
}
std::string_view unpack_counted_string_u32(std::string_view view, std::size_t& position) {
  return UnpackCounted<std::uint32_t>(view, position);
}
std::string_view unpack_counted_string_u16(std::string_view view, std::size_t& position) {
  return UnpackCounted<std::uint16_t>(view, position);
}

// After the hash code, signature and certificate, intermediates are read until the body ends, so
// leftover bytes are taken as one more certificate. A body that stops where a field should begin
// gives invalid_argument; one that stops inside a field gives runtime_error.
crypto::signed_blob::signature unpack_sig(std::string_view body) {
  if (body.empty()) {
    throw std::invalid_argument("Invalid unpack_sig arguments");
  }
  std::size_t position = 0;
  const std::uint16_t code = unpack_u16(body, position);
  crypto::hash_algo algorithm;
  if (!crypto::parse_hash_algorithm(code, algorithm)) {
    throw std::runtime_error("Format error: unknown hash algorithm " + std::to_string(code));
  }
  const std::string_view signature = unpack_counted_string_u16(body, position);
  if (signature.empty()) {
    throw std::runtime_error("Format error: empty signature");
  }
  const std::string_view certificate = unpack_counted_string_u16(body, position);
  if (certificate.empty()) {
    throw std::runtime_error("Format error: empty signing certificate");
  }
  crypto::signed_blob::signature result;
  result.algorithm = algorithm;
  result.signature = crypto::base64_encode(signature);
  result.certificate = certutil::cert_b2a(certificate);
  while (position < body.size()) {
    const std::string_view intermediate = unpack_counted_string_u16(body, position);
    if (intermediate.empty()) {
      throw std::runtime_error("Format error: empty intermediate certificate");
    }
    result.intermediates.push_back(certutil::cert_b2a(intermediate));
  }
  return result;
}

crypto::signed_blob parse_signed_data(const std::string& bytes, SignedDataEncoding& encoding) {
  if (bytes.size() < kHeaderSize || bytes.compare(0, 4, "TRN3") != 0) {
    throw std::runtime_error("Format error: not an TARN file");
  }
  std::size_t position = 4;
  const std::uint32_t code = unpack_u32(bytes, position);
  if (code > CompressedEncrypted) {
    throw std::runtime_error("Format error: invalid encoding");
  }
  encoding = static_cast<SignedDataEncoding>(code);
  const std::uint32_t offset = unpack_u32(bytes, position);
  // The offset must leave at least one byte after it, so the loop below runs at least once and a
  // container without a signature block is refused.
  if (offset < kHeaderSize || offset >= bytes.size()) {
    throw std::runtime_error("Format error: signature offset is out of bounds");
  }
  crypto::signed_blob blob;
  const std::string_view view(bytes);
  position = offset;
  while (position < view.size()) {
    blob.signatures.push_back(unpack_sig(unpack_counted_string_u32(view, position)));
  }
  // The header stays in the data, so the encoding and offset are handed to the verifier along with
  // the payload. With an offset of 112, data is 112 bytes and the payload 100.
  blob.data = bytes.substr(0, offset);
  return blob;
}

std::string unpack_lzma_aes256_fixed_key(const std::string& payload) {
  mzutil::CompressedEncryptedDataDecoder decoder(payload, s_aes_256_symmetric_obfuscation_key,
                                                 utilities::zip::kMethodLzma);
  return decoder.ReadString();
}

// Expects data that still starts with the header, as parse_signed_data leaves it; substr throws
// std::out_of_range on anything shorter than 12 bytes.
std::string decode_payload(const crypto::signed_blob& blob, SignedDataEncoding encoding) {
  std::string payload = blob.data.substr(kHeaderSize);
  if (encoding == Stored) {
    return payload;
  }
  return unpack_lzma_aes256_fixed_key(payload);
}

// The lambda returns nothing, so a refused signature can reach extract_signed_data_internal only
// as an exception.
std::string verify_and_extract_signed_blob(const std::string& bytes,
                                           const crypto::signature_verifier& verifier) {
  return extract_signed_data_internal(
      bytes, [&](const crypto::signed_blob& blob) { verifier.verify(blob, crypto::sha384); });
}

std::int64_t load_timestamp(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // Keeps parsing independent of the global locale the program may have set.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // The closing "Z" is checked here: at the end of the text the parser does not fail on it.
  if (in.fail() || in.get() != 'Z') {
    throw std::runtime_error("Invalid timestamp");
  }
  // timegm reads the fields as UTC, where mktime would apply the local time zone:
  // 1970-01-02T00:00:00Z gives 86400.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace tarn3
