/*
 * Writes the challenge a server or proxy sends and checks the answer a client returns, for Basic
 * and Digest. Nothing is kept between calls: the caller supplies the realm and nonce, and must
 * pass the same ones to the check as to the challenge. A Basic answer is compared with the encoded
 * credential, while a Digest answer is split into its parameters and its hash computed again.
 */
#include "standins/http/Auth.h"

#include <openssl/evp.h>

#include <cctype>
#include <map>

namespace standins::http {

namespace {

// Lower-case hex, two digits for each byte, so 32 characters for MD5. Digest hashes this text form
// again, so the letter case matters.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The name="value" (or name=value) pairs after the scheme of a Digest answer.
std::map<std::string, std::string> digestParameters(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) {
      ++i;
    }
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) {
      break;
    }
    std::string name = text.substr(i, eq - i);
    for (auto& c : name) {
      // Names are lower-cased so that the lookups in checkAuthorization() match however the client
      // wrote them.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    i = eq + 1;
    std::string value;
    // A quoted value may hold commas, and a backslash keeps the next character as it is:
    // username="a\"b", nc=00000001 gives a"b and 00000001. An unquoted value ends at the comma.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
        }
        value += text[i++];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ',') {
        value += text[i++];
      }
    }
    out[name] = value;
  }
  return out;
}

// True only if a space and thus at least one character more than the scheme's name is there, so
// the callers may cut off "Basic " (6) or "Digest " (7) by length.
bool startsWithScheme(const std::string& header, const std::string& scheme) {
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') {
    return false;
  }
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock adds. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops
  // the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string challengeHeader(AuthScheme scheme, const std::string& realm, const std::string& nonce) {
  if (scheme == AuthScheme::Basic) {
    return "Basic realm=\"" + realm + "\"";
  }
  return "Digest realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", qop=\"auth\", algorithm=MD5, opaque=\"" + md5Hex(realm) + "\"";
}

bool checkAuthorization(AuthScheme scheme, const std::string& authorization,
                        const Credential& credential, const std::string& realm,
                        const std::string& nonce, const std::string& method) {
  if (scheme == AuthScheme::Basic) {
    return startsWithScheme(authorization, "Basic") &&
           authorization.substr(6) == base64(credential.user + ":" + credential.password);
  }
  if (!startsWithScheme(authorization, "Digest")) {
    return false;
  }
  auto p = digestParameters(authorization.substr(7));
  // A parameter the client left out reads as an empty string here, as operator[] adds it to the
  // map.
  if (p["username"] != credential.user || p["realm"] != realm || p["nonce"] != nonce) {
    return false;
  }
  std::string ha1 = md5Hex(credential.user + ":" + realm + ":" + credential.password);
  std::string ha2 = md5Hex(method + ":" + p["uri"]);
  // The presence of qop picks the longer formula. It is tested with count() before p["qop"] is
  // read, because that read would itself create the entry.
  std::string expected = p.count("qop") ? md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" +
                                                 p["cnonce"] + ":" + p["qop"] + ":" + ha2)
                                        : md5Hex(ha1 + ":" + nonce + ":" + ha2);
  return p["response"] == expected;
}

}  // namespace standins::http
