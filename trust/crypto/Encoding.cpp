/*
 * Converts byte strings to and from hex by hand, and to and from Base64 through OpenSSL BIO
 * chains. In both Base64 directions a filter BIO sits in front of a memory BIO, so writing to the
 * chain encodes and reading from it decodes. The hex decoder rejects bad input with an exception,
 * while the Base64 decoder drops foreign characters first and keeps what it can decode.
 */
#include "trust/crypto/Encoding.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <locale>
#include <memory>
#include <stdexcept>

#include "platform/crypto/OpenSSL.h"
#include "trust/crypto/Exceptions.h"

namespace crypto {
namespace {

using BioChain = platform::crypto::BIOPtr;

[[noreturn]] void ThrowBioNewFailed() {
  throw std::runtime_error("BIO_new failed: " + std::to_string(errno));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, and shifting it would give a negative index into kDigits.
    auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string hex2bin(std::string_view text) {
  if (text.size() % 2 != 0) {
    throw crypto_exception("Illegal hex string");
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      throw crypto_exception("Illegal hex string");
    }
    // "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  BIO* sink = BIO_new(BIO_s_mem());
  if (sink == nullptr) {
    ThrowBioNewFailed();
  }
  BIO* filter = BIO_new(BIO_f_base64());
  if (filter == nullptr) {
    // The two BIOs are not linked yet, so the sink has to be freed on its own.
    BIO_free(sink);
    ThrowBioNewFailed();
  }
  BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  BioChain chain(BIO_push(filter, sink));
  // BIO_write takes an int: feed very large inputs in pieces.
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    int piece = static_cast<int>(std::min<std::size_t>(bytes.size() - offset, INT_MAX / 2));
    int written = BIO_write(chain.get(), bytes.data() + offset, piece);
    if (written <= 0) {
      throw std::runtime_error("BIO_write failed");
    }
    offset += static_cast<std::size_t>(written);
  }
  (void)BIO_flush(chain.get());
  // The flush above writes out the last incomplete group with its padding; without it "a" would
  // lack its "YQ==". The data pointer belongs to the sink, so the bytes are copied before the
  // chain goes.
  char* data = nullptr;
  long length = BIO_get_mem_data(sink, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

bool is_base_64_character(char c) {
  return std::isalnum(c, std::locale()) || c == '+' || c == '/' || c == '=';
}

std::string base64_decode(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    // The decoder is set to expect a single line, so breaks must go first: "YW Jj" becomes "YWJj",
    // which decodes to "abc".
    if (is_base_64_character(c)) cleaned += c;
  }
  // The BIO reads `cleaned` in place, so that string must stay unchanged and outlive the chain.
  BIO* source = BIO_new_mem_buf(cleaned.data(), static_cast<int>(cleaned.size()));
  if (source == nullptr) {
    ThrowBioNewFailed();
  }
  BIO* filter = BIO_new(BIO_f_base64());
  if (filter == nullptr) {
    BIO_free(source);
    ThrowBioNewFailed();
  }
  BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  BioChain chain(BIO_push(filter, source));
  std::string out;
  char block[65536];
  for (;;) {
    int n = BIO_read(chain.get(), block, sizeof block);
    if (n <= 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace crypto
