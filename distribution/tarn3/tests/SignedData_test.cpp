/*
 * Builds signed containers byte by byte and checks how they are parsed, verified and decoded. The
 * small helpers stack up: integers and counted strings form a signature record, and records follow
 * the signed header and payload in a container. A shared certificate chain signs them, while each
 * verifying test writes the one root it wants to trust into its own folder. Malformed input is
 * matched against exact error texts, so a change of wording in the parser shows up here.
 */
#include "distribution/tarn3/SignedData.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "distribution/tarn3/CertUtil.h"
#include "distribution/tarn3/MzUtil.h"
#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"
#include "trust/crypto/Encoding.h"
#include "trust/crypto/testing/TestPki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using crypto::testing::Identity;
using crypto::testing::MakeIdentity;

// Low byte first, whatever the byte order of the host: 12 becomes 0c 00.
std::string U16(std::uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
// The low half comes first to keep the whole value little-endian; the cast of v discards the upper
// 16 bits.
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16));
}

// Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied into the
// string before OPENSSL_free releases them.
std::string Der(const Identity& identity) {
  unsigned char* data = nullptr;
  int length = i2d_X509(identity.certificate.Get(), &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(data);
  return der;
}

// The length prefix has 16 bits, so the content must stay below 65536 bytes or the prefix would
// wrap.
std::string Counted16(const std::string& bytes) {
  return U16(static_cast<std::uint16_t>(bytes.size())) + bytes;
}

// Members are built in declaration order and each issuer is passed by address, so root,
// intermediate and signer must stay in this order. The other root has no link to the chain.
struct Pki {
  Identity root = MakeIdentity("Repository Root", nullptr, true);
  Identity intermediate = MakeIdentity("Repository Intermediate", &root, true);
  Identity signer = MakeIdentity("Repository Signer", &intermediate, false);
  Identity otherRoot = MakeIdentity("Other Root", nullptr, true);
};

Pki& pki() {
  // Created on first use and shared by the tests in this process. It is deliberately never
  // destroyed, which avoids destructor order problems at exit.
  static Pki& instance = *new Pki();
  return instance;
}

// The signer returns base64 while the container stores raw bytes, hence the decoding. The
// algorithm number is just written into the record; the signature is made the same way for each
// value. The intermediate has no marker of its own: it is whatever follows the signer's
// certificate up to the record's length.
std::string Record(std::uint16_t algorithm, const std::string& signed_bytes) {
  const std::string signature = crypto::base64_decode(pki().signer.sign(signed_bytes));
  const std::string body = U16(algorithm) + Counted16(signature) + Counted16(Der(pki().signer)) +
                           Counted16(Der(pki().intermediate));
  return U32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string Container(std::uint32_t encoding, const std::string& payload,
                      std::vector<std::uint16_t> algorithms = {8}) {
  // The third field is the offset of the first record: the 12 header bytes plus the payload, so 20
  // for "<suite/>". The signature covers the header as well, and the records lie outside the
  // signed range.
  const std::string signed_bytes =
      "TRN3" + U32(encoding) + U32(static_cast<std::uint32_t>(12 + payload.size())) + payload;
  std::string out = signed_bytes;
  for (auto algorithm : algorithms) {
    out += Record(algorithm, signed_bytes);
  }
  return out;
}

class SignedData : public platform::testing::TempRootTest {
 protected:
  // The folder holds a single root certificate, which makes that root the one trust anchor of the
  // returned verifier.
  crypto::signature_verifier Verifier(const Identity& root) {
    const fs::path folder = tempRoot().root() / "certs";
    fs::create_directories(folder);
    orvlib::file::FileUtils::WriteFile(folder / "root.crt", root.pem(),
                                       orvlib::file::FileUtils::OpenMode::Binary);
    return crypto::signature_verifier(folder);
  }
  std::string Failure(const std::string& bytes) {
    try {
      tarn3::SignedDataEncoding encoding;
      tarn3::parse_signed_data(bytes, encoding);
      return "parsed";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(SignedData, ParsesRecordsIntoTheBlob) {
  const std::string bytes = Container(0, "<suite/>", {4, 8});
  // Starts with a value other than the expected one, so the check below proves that the parser
  // sets it.
  tarn3::SignedDataEncoding encoding = tarn3::CompressedEncrypted;
  crypto::signed_blob blob = tarn3::parse_signed_data(bytes, encoding);
  EXPECT_EQ(encoding, tarn3::Stored);
  // The first 20 bytes are the 12-byte header and the 8 bytes of "<suite/>", which is exactly the
  // part that was signed.
  EXPECT_EQ(blob.data, bytes.substr(0, 20));
  ASSERT_EQ(blob.signatures.size(), 2u);
  EXPECT_EQ(blob.signatures[0].algorithm, 4);
  EXPECT_EQ(blob.signatures[1].algorithm, 8);
  const std::string pem = blob.signatures[1].certificate;
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + crypto::base64_encode(Der(pki().signer)) +
                     "\n-----END CERTIFICATE-----");
  ASSERT_EQ(blob.signatures[1].intermediates.size(), 1u);
  EXPECT_EQ(blob.signatures[1].intermediates[0],
            tarn3::certutil::cert_b2a(Der(pki().intermediate)));
  EXPECT_EQ(blob.signatures[1].signature.find('\n'), std::string::npos);
}

TEST_F(SignedData, MalformedContainersGiveExactTexts) {
  const std::string header = "TRN3"s + U32(0);
  // Passing 12 as the offset means an empty payload, with the records starting right after the
  // header.
  auto at = [&](std::uint32_t offset, const std::string& rest) {
    return header + U32(offset) + rest;
  };
  // 13 bytes: 2 for the algorithm, 2+3 for the signature and 2+4 for the certificate.
  const std::string body = U16(8) + Counted16("sig") + Counted16("cert");
  // The offset must be at least 12 and lie before the end: 16 fails in a container of exactly 16
  // bytes. The record lengths agree with their bodies unless the length is what is tested, so that
  // the intended check is reached; an empty certificate, for example, needs 2+5+2 = 9 bytes.
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"11 bytes", std::string("TRN3\0\0\0\0\x0c\0\0", 11), "Format error: not an TARN file"},
      {"other magic", "TRN4"s + U32(0) + U32(12) + "x", "Format error: not an TARN file"},
      {"encoding 2", "TRN3"s + U32(2) + U32(12) + "x", "Format error: invalid encoding"},
      {"offset 11", at(11, "xxxx"), "Format error: signature offset is out of bounds"},
      {"offset at the end", at(16, "xxxx"), "Format error: signature offset is out of bounds"},
      {"three bytes of length", at(12, "\x01\x02\x03"s),
       "Format error: cannot extract 4 bytes of length"},
      {"record length 0", at(12, U32(0)), "Invalid unpack_sig arguments"},
      {"record longer than the rest", at(12, U32(9) + "abc"),
       "Format error: cannot extract 9 bytes of data"},
      {"body ends after the algorithm", at(12, U32(2) + U16(8)),
       "Invalid unpack_counted_string arguments"},
      {"one byte after the algorithm", at(12, U32(3) + U16(8) + "\x01"),
       "Format error: cannot extract 2 bytes of length"},
      {"algorithm 3", at(12, U32(6) + U16(3) + Counted16("ab")),
       "Format error: unknown hash algorithm 3"},
      {"empty signature", at(12, U32(4) + U16(8) + U16(0)), "Format error: empty signature"},
      {"empty certificate", at(12, U32(9) + U16(8) + Counted16("sig") + U16(0)),
       "Format error: empty signing certificate"},
      {"empty intermediate",
       at(12, U32(static_cast<std::uint32_t>(body.size() + 2)) + body + U16(0)),
       "Format error: empty intermediate certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure(c.bytes), c.expected) << c.what;
  }
  // The counterpart to the last case: the same body without the empty intermediate parses.
  // Intermediates are optional, and parsing does not look into the certificate bytes.
  EXPECT_EQ(Failure(at(12, U32(static_cast<std::uint32_t>(body.size())) + body)), "parsed");
}

TEST_F(SignedData, VerifiesBeforeDecoding) {
  const auto verifier = Verifier(pki().root);
  // An offset of exactly 12: empty document.
  EXPECT_EQ(tarn3::verify_and_extract_signed_blob(Container(0, ""), verifier), "");
  EXPECT_EQ(tarn3::verify_and_extract_signed_blob(Container(0, "<suite/>"), verifier), "<suite/>");

  // Records labelled 4 and 2 are not considered at all, so the first text says that none were
  // found, while the other two cases have a candidate that does not match. Byte 4 is the low byte
  // of the encoding, and clearing it would turn encoding 1 into 0. Byte 13 is the second payload
  // byte, so "s" becomes "r".
  struct Case {
    const char* what;
    std::string bytes;
    const crypto::signature_verifier* verifier;
    const char* expected;
  } cases[] = {
      {"SHA-256 records only", Container(0, "<suite/>", {4, 2}), &verifier,
       "Could not find any signatures: refusing to load unverified content"},
      {"changed header byte",
       [] {
         std::string b = Container(1, "<suite/>");
         b[4] = 0;
         return b;
       }(),
       &verifier, "Could not verify any signatures: refusing to load unverified content"},
      {"changed payload",
       [] {
         std::string b = Container(0, "<suite/>");
         b[13] ^= 1;
         return b;
       }(),
       &verifier, "Could not verify any signatures: refusing to load unverified content"},
  };
  for (const auto& c : cases) {
    try {
      tarn3::verify_and_extract_signed_blob(c.bytes, *c.verifier);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.expected) << c.what;
    }
  }
}

TEST_F(SignedData, RefusesAContainerOfAnotherRoot) {
  // The signature itself matches the data here; it is the chain that does not end in the trusted
  // root. The error text is the same as for changed bytes.
  const auto verifier = Verifier(pki().otherRoot);
  try {
    tarn3::verify_and_extract_signed_blob(Container(0, "<suite/>"), verifier);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not verify any signatures: refusing to load unverified content");
  }
}

TEST_F(SignedData, EncodingOneRoundTripAndItsFailures) {
  std::string document = "<?xml version=\"1.0\"?>\n<supplement name=\"x\">";
  // Thousands of nearly equal elements make the text compress well, which the size check below
  // relies on.
  for (int i = 0; i < 5000; ++i) document += "<package-ref src=\"p" + std::to_string(i) + "\"/>";
  document += "</supplement>";
  // A fixed salt makes packing repeatable, so two runs can be compared byte for byte.
  const std::string salt(16, 's');
  const std::string payload = tarn3::mzutil::pack_compressed_encrypted(
      document, tarn3::s_aes_256_symmetric_obfuscation_key, 14, 6, salt);
  EXPECT_LT(payload.size(), document.size() / 4);
  EXPECT_EQ(payload, tarn3::mzutil::pack_compressed_encrypted(
                         document, tarn3::s_aes_256_symmetric_obfuscation_key, 14, 6, salt));
  EXPECT_EQ(std::string(tarn3::s_aes_256_symmetric_obfuscation_key).size(), 24u);

  const auto verifier = Verifier(pki().root);
  EXPECT_EQ(tarn3::verify_and_extract_signed_blob(Container(1, payload), verifier), document);

  // Construction and reading share one try block, so the helper reports a failure from either
  // step.
  auto failure = [](const std::string& bytes, const char* password) -> std::string {
    try {
      tarn3::mzutil::CompressedEncryptedDataDecoder decoder(bytes, password, 14);
      decoder.ReadString();
      return "decoded";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // The wrong password also has 24 characters, so its content and not its length causes the
  // failure. A payload cut to 20 bytes ends in the same error.
  EXPECT_EQ(failure(payload, "another password of 24 c"), "Failed to open AES stream");
  EXPECT_EQ(failure(payload.substr(0, 20), tarn3::s_aes_256_symmetric_obfuscation_key),
            "Failed to open AES stream");
  std::string damaged = payload;
  // A flipped bit this far in leaves the stream able to open, and the damage shows up on
  // expanding. Only the start of the text is compared, up to the minus sign of the error code.
  damaged[40] ^= 0x20;
  EXPECT_EQ(failure(damaged, tarn3::s_aes_256_symmetric_obfuscation_key)
                .rfind("Error expanding tarn3 xml file: -", 0),
            0u);
  // The unsupported last argument is refused by the constructor itself, before any reading.
  EXPECT_THROW(tarn3::mzutil::CompressedEncryptedDataDecoder(payload, "x", 8), std::logic_error);
}

TEST(Timestamps, ParseAsUtc) {
  // Results are seconds since the epoch in UTC, independent of the local time zone. The "T" and
  // the "Z" are both required, but text after the "Z" is ignored.
  EXPECT_EQ(tarn3::load_timestamp("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(tarn3::load_timestamp("2023-11-14T22:13:20Z"), 1700000000);
  EXPECT_EQ(tarn3::load_timestamp("2023-11-14T22:13:20Zand more"), 1700000000);
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "", "yesterday"}) {
    EXPECT_THROW(tarn3::load_timestamp(bad), std::runtime_error) << bad;
  }
}

}  // namespace
