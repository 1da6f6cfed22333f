#pragma once
// TRN3 signed containers: a 12-byte header ("TRN3", encoding, signature offset), the payload, and
// signature records over header and payload. Nothing in a container is decoded before its
// signatures are verified. Layout and texts: docs/distribution-formats.md.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trust/crypto/SignatureVerifier.h"

namespace tarn3 {

enum SignedDataEncoding : std::uint32_t {
  Stored = 0,               // the payload is the document
  CompressedEncrypted = 1,  // LZMA inside WinZip AES-256 under the container password
};

// The container password, a build setting shared with the repository's producer. Never log it.
extern const char* const s_aes_256_symmetric_obfuscation_key;

crypto::signed_blob parse_signed_data(const std::string& bytes, SignedDataEncoding& encoding);

// Parses, hands the blob to `check`, then decodes the payload.
template <class Check>
std::string extract_signed_data_internal(const std::string& bytes, Check&& check);

std::string verify_and_extract_signed_blob(const std::string& bytes,
                                           const crypto::signature_verifier& verifier);

// "%Y-%m-%dT%TZ" as UTC; throws "Invalid timestamp".
std::int64_t load_timestamp(const std::string& text);

// The readers of the container's fields; each advances `position`.
std::uint32_t unpack_u32(std::string_view view, std::size_t& position);
std::uint16_t unpack_u16(std::string_view view, std::size_t& position);
std::string_view unpack_counted_string_u32(std::string_view view, std::size_t& position);
std::string_view unpack_counted_string_u16(std::string_view view, std::size_t& position);
crypto::signed_blob::signature unpack_sig(std::string_view body);

std::string unpack_lzma_aes256_fixed_key(const std::string& payload);
std::string decode_payload(const crypto::signed_blob& blob, SignedDataEncoding encoding);

template <class Check>
std::string extract_signed_data_internal(const std::string& bytes, Check&& check) {
  SignedDataEncoding encoding = Stored;
  crypto::signed_blob blob = parse_signed_data(bytes, encoding);
  check(static_cast<const crypto::signed_blob&>(blob));
  return decode_payload(blob, encoding);
}

}  // namespace tarn3
