/*
 * Builds throwaway X.509 certificates, OCSP responses and CRLs with OpenSSL, and runs an `openssl
 * ocsp` child process that answers for them. Each object is filled in completely, signed last and
 * handed out in a form that owns its memory: a shared pointer, or DER bytes copied out of
 * OpenSSL's buffer. Checked failures end in a std::runtime_error, so a test stops at the step that
 * failed. The responder combines the pieces: it picks a port, has the caller make certificates
 * naming that port, writes an index of their serials and starts the child on it. The serial ties a
 * certificate to its revocation entry.
 */
#include "platform/trust/testing/TrustTestPKI.h"

#include "platform/sys/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

// Handed to posix_spawnp so that the child runs with this process's environment.
extern char** environ;

namespace platform::trust::testing {

namespace {

// Prints OpenSSL's queued errors to stderr before throwing, since the exception carries only the
// name of the step.
void Check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// An empty value leaves the extension out, which is how a spec asks for none. X509_add_ext stores
// a copy, so the extension made here is still freed here.
void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  if (value.empty()) return;
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  Check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

std::string Join(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string out;
  for (const auto& d : dns) out += (out.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) out += (out.empty() ? "" : ",") + std::string("IP:") + i;
  return out;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe and lost to
// the next call. The timeout bounds each wait for a byte, not the whole line. Timeout, end of
// stream and error return what was read so far, so an empty result may also be a blank line.
std::string ReadLine(int fd, int timeoutMilliseconds) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMilliseconds) <= 0) return line;  // safety net only
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

}  // namespace

TestCertificate makeCertificate(const CertificateSpec& spec, const TestCertificate* issuer) {
  TestCertificate made{nullptr, NewKey()};
  X509* certificate = X509_new();
  made.certificate = Certificate(certificate, X509_free);
  // Versions count from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(certificate, 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit (0xff becomes 0x7f), so the DER integer needs no leading zero byte and
  // stays within 12 bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Both bounds are offsets in seconds from now. The defaults, -3600 and 2592000, give a
  // certificate valid since an hour ago and for 30 more days; a negative notAfter gives one
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(certificate), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(certificate), spec.notAfter);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Orvane Test"), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  X509_set_pubkey(certificate, made.key.get());

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
  AddExtension(certificate, &context, NID_basic_constraints,
               spec.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // The identifier is a hash of the public key, so the key has to be set before this line.
  // Certificates issued from this one copy the identifier into their authority key identifier.
  AddExtension(certificate, &context, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
  AddExtension(certificate, &context, NID_key_usage, spec.keyUsage);
  // An authority gets no extended key usage even when its spec still holds the default
  // "serverAuth".
  if (!spec.isCA) AddExtension(certificate, &context, NID_ext_key_usage, spec.extendedKeyUsage);
  AddExtension(certificate, &context, NID_subject_alt_name, Join(spec.dnsNames, spec.ipAddresses));
  if (!spec.ocspURL.empty()) {
    AddExtension(certificate, &context, NID_info_access, "OCSP;URI:" + spec.ocspURL);
  }
  if (!spec.crlURL.empty()) {
    AddExtension(certificate, &context, NID_crl_distribution_points, "URI:" + spec.crlURL);
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
  // Signing comes after every field and extension, because the signature covers them all.
  // X509_sign returns the signature's size, hence the test for a positive number.
  Check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "signing");
  // As parsed from DER, like every certificate the product meets: a certificate built in memory
  // re-encodes its names lazily on first use, which is no state to share between threads.
  made.certificate = certificateFromDER(certificateDER(made.certificate));
  Check(made.certificate != nullptr, "re-reading");
  return made;
}

void writePEM(const std::filesystem::path& path, const std::vector<Certificate>& certificates,
              const std::shared_ptr<EVP_PKEY>& key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "writing PEM");
  // Written without a cipher, so `openssl ocsp` can load the key without asking for a passphrase.
  if (key) PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  for (const auto& c : certificates) PEM_write_X509(file, c.get());
  std::fclose(file);
}

foundation::Data makeOCSPResponse(const TestCertificate& issuer, const Certificate& certificate,
                                  bool revoked, long validFor) {
  // The identifier combines the issuer name found in the certificate, the public key of the issuer
  // passed in, and the serial. A response made with another authority therefore refers to another
  // issuer key, even when the names agree.
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, certificate.get(), issuer.certificate.get());
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  ASN1_TIME* thisUpdate = X509_gmtime_adj(nullptr, 0);
  // A negative validFor puts the next update in the past: -3600 makes a response that went stale
  // an hour ago.
  ASN1_TIME* nextUpdate = X509_gmtime_adj(nullptr, validFor);
  ASN1_TIME* revokedAt = X509_gmtime_adj(nullptr, -60);
  // The status entry takes copies of the identifier and the times, so the originals are freed
  // below in both cases, including revokedAt when the status is good.
  Check(OCSP_basic_add1_status(basic, id,
                               revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                               revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                               revoked ? revokedAt : nullptr, thisUpdate, nextUpdate) != nullptr,
        "OCSP status");
  // With no flags set, the signer's certificate is embedded in the response.
  Check(OCSP_basic_sign(basic, issuer.certificate.get(), issuer.key.get(), EVP_sha256(), nullptr,
                        0) == 1,
        "OCSP signing");
  OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* der = nullptr;
  const int length = i2d_OCSP_RESPONSE(response, &der);
  foundation::Data out(der, der + length);
  OPENSSL_free(der);
  OCSP_RESPONSE_free(response);
  OCSP_BASICRESP_free(basic);
  OCSP_CERTID_free(id);
  ASN1_TIME_free(thisUpdate);
  ASN1_TIME_free(nextUpdate);
  ASN1_TIME_free(revokedAt);
  return out;
}

foundation::Data makeCRL(const TestCertificate& issuer, const std::vector<Certificate>& revoked,
                         long validFor) {
  X509_CRL* crl = X509_CRL_new();
  // Counted from zero as well: 1 means a version 2 CRL.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.certificate.get()));
  ASN1_TIME* lastUpdate = X509_gmtime_adj(nullptr, 0);
  ASN1_TIME* nextUpdate = X509_gmtime_adj(nullptr, validFor);
  X509_CRL_set1_lastUpdate(crl, lastUpdate);
  X509_CRL_set1_nextUpdate(crl, nextUpdate);
  for (const auto& c : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(c.get()));
    X509_REVOKED_set_revocationDate(entry, lastUpdate);
    // Ownership of the entry passes to the CRL, so it is not freed here. The serial and date set
    // above are copies, which leaves the certificate and lastUpdate untouched.
    X509_CRL_add0_revoked(crl, entry);
  }
  // Sorting has to precede signing, as the order of the entries is part of the signed bytes. An
  // empty list is signed just the same and revokes nothing.
  X509_CRL_sort(crl);
  Check(X509_CRL_sign(crl, issuer.key.get(), EVP_sha256()) > 0, "CRL signing");
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl, &der);
  foundation::Data out(der, der + length);
  OPENSSL_free(der);
  X509_CRL_free(crl);
  ASN1_TIME_free(lastUpdate);
  ASN1_TIME_free(nextUpdate);
  return out;
}

int freeLoopbackPort() {
  const int port = platform::sys::freeLoopbackPort();
  Check(port != 0, "free port");
  return port;
}

OCSPResponder::OCSPResponder(const std::filesystem::path& folder, const TestCertificate& issuer,
                             const Maker& make) {
  const auto caPath = folder / "ocsp-ca.pem";
  const auto keyPath = folder / "ocsp-ca.key";
  writePEM(caPath, {issuer.certificate});
  writePEM(keyPath, {}, issuer.key);
  std::string lastError;
  // pid_ stays -1 until a child is known to listen, so it both ends the loop and marks success.
  // Each attempt takes a new port and so needs new certificates and a new index.
  for (int attempt = 0; attempt < 8 && pid_ < 0; ++attempt) {
    const int port = freeLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<Certificate> good, revoked;
    make(url, good, revoked);
    // The index of `openssl ca`: status, expiry, revocation time, serial (hex), file, subject.
    std::ofstream index(folder / "ocsp-index.txt", std::ios::trunc);
    auto line = [&](const Certificate& c, bool isRevoked) {
      BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr);
      char* hex = BN_bn2hex(bn);
      char* subject = X509_NAME_oneline(X509_get_subject_name(c.get()), nullptr, 0);
      // Fields are separated by tabs. A valid entry leaves the revocation field empty but keeps
      // its tabs, so the serial remains the fourth field.
      index << (isRevoked ? "R" : "V") << "\t"
            << "300101000000Z"
            << "\t" << (isRevoked ? "200101000000Z,keyCompromise" : "") << "\t" << hex
            << "\tunknown\t" << subject << "\n";
      OPENSSL_free(subject);
      OPENSSL_free(hex);
      BN_free(bn);
    };
    for (const auto& c : good) line(c, false);
    for (const auto& c : revoked) line(c, true);
    // Flushes the index to disk before the child opens it.
    index.close();

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of spawned programs; the copies made by dup2 onto
    // stdout and stderr lack the flag and survive in the child.
    Check(pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    const std::string indexPath = (folder / "ocsp-index.txt").string();
    // The authority signs the responses itself, so one certificate file serves as both -CA and
    // -rsigner. With -ignore_err the responder keeps running after a malformed request.
    std::vector<std::string> args = {"openssl",    "ocsp",          "-port", portText,
                                     "-index",     indexPath,       "-CA",   caPath.string(),
                                     "-rsigner",   caPath.string(), "-rkey", keyPath.string(),
                                     "-ignore_err"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the parent's write end, the pipe would never report its end after the child
    // exits, and ReadLine would sit out its 30 seconds.
    close(pipeFds[1]);
    Check(spawned == 0, "starting openssl ocsp");
    // "ACCEPT [::]:<port> PID=<pid>" once it listens; an error and the end of the stream when
    // the port is taken. The stream stays open while it runs: a closed one would end it on its
    // next line.
    bool listening = false;
    // Allows up to seven other lines before the one that begins with ACCEPT. The last line read is
    // kept for the exception's message.
    for (int lines = 0; lines < 8 && !listening; ++lines) {
      const std::string line = ReadLine(pipeFds[0], 30000);
      if (line.empty()) break;
      lastError = line;
      listening = line.rfind("ACCEPT", 0) == 0;
    }
    if (listening) {
      pid_ = pid;
      port_ = port;
      errorStream_ = pipeFds[0];
    } else {
      close(pipeFds[0]);
      // Ends and reaps the failed child before the next attempt, so that neither a process nor a
      // zombie is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("test PKI: openssl ocsp did not start: " + lastError);
}

// Waits for the child before closing the read end, so the child's output has a reader for as long
// as it runs.
OCSPResponder::~OCSPResponder() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (errorStream_ >= 0) close(errorStream_);
}

}  // namespace platform::trust::testing
