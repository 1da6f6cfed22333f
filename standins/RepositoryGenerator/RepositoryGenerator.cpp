/*
 * Turns a JSON manifest into a signed package repository on disk: a root certificate,
 * password-protected package archives, deltas between versions, and the suite and supplement
 * documents that refer to the packages. Generate drives it all: it obtains a Pki, writes packages
 * with WritePackage, builds deltas with MakeDelta and finally signs the XML documents through
 * SignContainer. The order matters, because WritePackage fills in the size, hash and salts that
 * deltas and documents then quote. Failures surface as exceptions, so a run that fails can leave a
 * partly written output folder.
 */
#include "standins/RepositoryGenerator/RepositoryGenerator.h"

#include "platform/foundation/Task.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <pugixml.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "distribution/tarn3/Deltas.h"
#include "distribution/tarn3/MzUtil.h"
#include "distribution/tarn3/SignedData.h"
#include "distribution/tarn3/ZipFormat.h"
#include "distribution/tarn3/ZipWriter.h"
#include "foundation/orvlib/FileUtils.h"
#include "trust/crypto/Encoding.h"
#include "trust/crypto/Hash.h"

namespace standins::repository {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("repository generator: ") + what);
}

std::string Sha256(const std::string& bytes) {
  crypto::hash hash(crypto::sha256);
  hash.add_data(bytes.data(), bytes.size());
  return hash.rawdigest(crypto::sha256);
}

// Low byte first, whatever the host's own order: 0x1234 becomes the bytes 34 12.
std::string U16(std::uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
// The low half goes first, which makes the whole number little-endian too: 112 becomes 70 00 00
// 00.
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16));
}
std::string Counted16(const std::string& bytes) {
  // The length prefix has 16 bits. Without this check the cast below would cut a longer size down
  // and the record would no longer parse.
  Check(bytes.size() <= 0xffff, "field too long for a container record");
  return U16(static_cast<std::uint16_t>(bytes.size())) + bytes;
}

std::string ReadBinary(const fs::path& path) {
  return orvlib::file::FileUtils::ReadFile(path, orvlib::file::FileUtils::OpenMode::Binary);
}
void WriteBinary(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  orvlib::file::FileUtils::WriteFile(path, bytes, orvlib::file::FileUtils::OpenMode::Binary);
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  Check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1,
        "RAND_bytes");
  return out;
}

}  // namespace

// ---- PKI ----

struct Pki::Item {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  // The item owns both pointers. The two free functions accept null, which covers items from Load
  // that hold a certificate but no key, and an item whose creation threw halfway.
  ~Item() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

namespace {

// Adds one extension written in OpenSSL's configuration syntax, where a leading "critical," marks
// it critical. X509_add_ext stores a copy, so the extension made here is still ours to free.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

std::string Der(const X509* certificate) {
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  unsigned char* data = nullptr;
  int length = i2d_X509(certificate, &data);
  Check(length > 0, "i2d_X509");
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(data);
  return der;
}

}  // namespace

namespace {

// Makes a P-256 key and a certificate for it, signed with the issuer's key, or with its own key
// when issuer is null, as for a root. An issuer must hold a private key, so items that came from
// Load without one cannot serve here.
std::shared_ptr<Pki::Item> MakeItem(const std::string& commonName, const Pki::Item* issuer,
                                    bool ca) {
  auto item = std::make_shared<Pki::Item>();
  item->key = EVP_EC_gen("P-256");
  Check(item->key != nullptr, "key generation");
  item->certificate = X509_new();
  X509* certificate = item->certificate;
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(certificate, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit set, the DER integer would need a leading zero byte to stay positive.
  // Clearing it keeps the serial within eight bytes: a first byte of ff becomes 7f.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Validity begins a day in the past, so a verifier whose clock runs slightly behind still
  // accepts the certificate, and ends 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 86400);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before this
  // point for the issuer name to be copied from it.
  X509* issuerCertificate = issuer != nullptr ? issuer->certificate : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  X509_set_pubkey(certificate, item->key);
  AddExtension(certificate, issuerCertificate, NID_basic_constraints,
               ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(certificate, issuerCertificate, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // "hash" derives the identifier from the certificate's public key, so X509_set_pubkey has to
  // come first.
  AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key : item->key;
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  Check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "X509_sign");
  return item;
}

// Reads the first certificate of a PEM file, so further ones in a bundle are ignored. The caller
// owns the result.
X509* ReadCertificate(const fs::path& path) {
  const std::string pem = ReadBinary(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(certificate != nullptr, "cannot read a certificate file");
  return certificate;
}

}  // namespace

// Builds a chain of three, each certificate signed by the one before it. The first two may sign
// certificates; the signer may not and is limited to digital signatures.
Pki Pki::Generate(const std::string& label) {
  Pki pki;
  pki.root_ = MakeItem(label + " Root", nullptr, true);
  pki.intermediate_ = MakeItem(label + " Intermediate", pki.root_.get(), true);
  pki.signer_ = MakeItem(label + " Signer", pki.intermediate_.get(), false);
  return pki;
}

// Root and intermediate get no private key here, since Sign uses the signer's alone. The key file
// is read without a passphrase callback.
Pki Pki::Load(const fs::path& root, const fs::path& intermediate, const fs::path& signer,
              const fs::path& signerKey) {
  Pki pki;
  pki.root_ = std::make_shared<Item>();
  pki.root_->certificate = ReadCertificate(root);
  pki.intermediate_ = std::make_shared<Item>();
  pki.intermediate_->certificate = ReadCertificate(intermediate);
  pki.signer_ = std::make_shared<Item>();
  pki.signer_->certificate = ReadCertificate(signer);
  const std::string pem = ReadBinary(signerKey);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  pki.signer_->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(pki.signer_->key != nullptr, "cannot read the signer's key");
  return pki;
}

std::string Pki::RootPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, root_->certificate) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The memory BIO owns the bytes behind data, so they are copied before it is freed.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string Pki::IntermediateDer() const { return Der(intermediate_->certificate); }
std::string Pki::SignerDer() const { return Der(signer_->certificate); }

// Signs with the signer's key over SHA-384 and returns the raw signature bytes.
std::string Pki::Sign(const std::string& bytes) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The second call passes no buffer and just asks for the largest possible size. An ECDSA
  // signature in DER varies in length, for P-256 up to 72 bytes, so the string is cut to the real
  // length after the actual signing.
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha384(), nullptr, signer_->key) == 1 &&
            EVP_DigestSign(context, nullptr, &length, data, bytes.size()) == 1;
  std::string signature(length, '\0');
  ok = ok && EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                            data, bytes.size()) == 1;
  EVP_MD_CTX_free(context);
  Check(ok, "signing");
  signature.resize(length);
  return signature;
}

// Lays out a container as a 12-byte header, the payload, then one record per algorithm. The
// signature covers header and payload, so neither can change afterwards, while records can be
// added without touching the signed bytes.
std::string SignContainer(const Pki& pki, const std::string& payload, std::uint32_t encoding,
                          const std::vector<std::uint16_t>& algorithms) {
  const std::string signedBytes =
      "TRN3" + U32(encoding) + U32(static_cast<std::uint32_t>(12 + payload.size())) + payload;
  std::string out = signedBytes;
  const std::string signature = pki.Sign(signedBytes);
  // Every record carries the same signature and certificates; the algorithm number is just a label
  // and does not change how the bytes were signed. The leading size counts the record's body
  // without those four bytes.
  for (std::uint16_t algorithm : algorithms) {
    const std::string body = U16(algorithm) + Counted16(signature) + Counted16(pki.SignerDer()) +
                             Counted16(pki.IntermediateDer());
    out += U32(static_cast<std::uint32_t>(body.size())) + body;
  }
  return out;
}

// ---- packages ----

namespace {

// Passes the file's times and salt through unchanged. WritePackage makes sure of a full-length
// salt first, whereas MakeDelta hands over entries whose salt is empty.
utilities::ZipWriter::FileInfo EntryInfo(const PackageFile& file, const std::string& password,
                                         int preset) {
  auto info = utilities::ZipWriter::FileInfo::make_default(file.mtime);
  info.modified = file.mtime;
  info.accessed = file.atime;
  info.created = file.ctime;
  info.method = utilities::zip::kMethodLzma;
  info.level = static_cast<std::int8_t>(preset);
  info.password = password;
  info.aes_salt = file.salt;
  return info;
}

void AddEntry(utilities::ZipWriter& writer, const std::string& name,
              const utilities::ZipWriter::FileInfo& info, const std::string& content) {
  auto adder = writer.NewEntry(name, info);
  // The hash is taken over the plain content, before compression and encryption, and is set before
  // any data is written.
  adder.SetHash(utilities::zip::kHashSha256, Sha256(content));
  adder.Write(content);
  adder.Finish();
}

}  // namespace

// Writes the archive and updates both arguments: files receive the salts that were used, and ref
// the size and hex SHA-256 of the finished archive. MakeDelta and the document writers depend on
// these values, so call this before them.
void WritePackage(tarn3::PackageRef& ref, std::vector<PackageFile>& files, const fs::path& path,
                  int preset) {
  fs::create_directories(path.parent_path());
  {
    // The writer lives in its own scope so that it is closed and destroyed before the archive is
    // read back for its hash.
    utilities::ZipWriter writer(path);
    for (PackageFile& file : files) {
      // A salt of the right length from the manifest is kept. Otherwise, also when none was given,
      // a random one is stored back into the file so that a delta can quote it.
      if (file.salt.size() != utilities::zip::kAesSaltSize) {
        file.salt = RandomBytes(utilities::zip::kAesSaltSize);
      }
      AddEntry(writer, file.name, EntryInfo(file, ref.ZipPassword(), preset), file.content);
    }
    writer.Close();
  }
  const std::string bytes = ReadBinary(path);
  ref.size = bytes.size();
  ref.sha256 = crypto::hex(Sha256(bytes));
}

// ---- deltas ----

namespace {

// Runs the external program on files with fixed names in work, so two calls must not share that
// folder at the same time. The files are removed on success; when bsdiff fails, the exception
// leaves them behind.
std::string Bsdiff(const std::string& from, const std::string& to, const fs::path& work) {
  fs::create_directories(work);
  const fs::path oldFile = work / "old", newFile = work / "new", patchFile = work / "patch";
  WriteBinary(oldFile, from);
  WriteBinary(newFile, to);
  // Debian's bsdiff program makes the patches, as the product's publisher does.
  platform::foundation::Task bsdiff;
  bsdiff.setLaunchPath("/usr/bin/bsdiff");
  bsdiff.setArguments({oldFile.native(), newFile.native(), patchFile.native()});
  Check(bsdiff.launch(), "cannot start bsdiff (Debian package bsdiff)");
  bsdiff.waitUntilExit();
  Check(bsdiff.terminationStatus() == 0, "bsdiff failed");
  std::string patch = ReadBinary(patchFile);
  fs::remove(oldFile);
  fs::remove(newFile);
  fs::remove(patchFile);
  return patch;
}

}  // namespace

// Describes how to turn one package into another, file by file: copy it when the content is equal,
// patch it when the name exists with other content, or create it when the name is new. Files found
// just in the old package are not mentioned. Both packages must have been through WritePackage,
// whose sizes, hashes and salts are quoted here.
std::string MakeDelta(const Pki& pki, const tarn3::PackageRef& from,
                      const std::vector<PackageFile>& fromFiles, const tarn3::PackageRef& to,
                      const std::vector<PackageFile>& toFiles, const fs::path& work, int preset) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("package-delta");
  root.append_attribute("name") = to.name.c_str();
  root.append_attribute("new-sha256") = to.sha256.c_str();
  root.append_attribute("new-size") = std::to_string(to.size).c_str();
  root.append_attribute("new-version") = to.version.c_str();
  root.append_attribute("old-sha256") = from.sha256.c_str();
  root.append_attribute("old-size") = std::to_string(from.size).c_str();
  root.append_attribute("old-version") = from.version.c_str();

  struct Extra {
    // Collected while the XML grows and written later, because delta.xml goes into the archive
    // first and is complete after the loop.
    std::string name;
    std::string content;
    utilities::ZipWriter::FileInfo info;
  };
  std::vector<Extra> extras;
  // The delta's own entries are locked with the new package's password, not the old one's.
  const std::string password = to.ZipPassword();
  int counter = 0;
  for (const PackageFile& file : toFiles) {
    const PackageFile* old = nullptr;
    for (const PackageFile& candidate : fromFiles) {
      // There is no early exit, so among old files of the same name the last one is used.
      if (candidate.name == file.name) old = &candidate;
    }
    // This is the salt the new archive really used. Encrypting with another would give different
    // bytes, and the rebuilt archive would miss its expected hash.
    const std::string salt = crypto::hex(file.salt);
    auto times = [&](pugi::xml_node node) {
      node.append_attribute("atime") = FormatTimestamp(file.atime).c_str();
      node.append_attribute("ctime") = FormatTimestamp(file.ctime).c_str();
      node.append_attribute("mtime") = FormatTimestamp(file.mtime).c_str();
    };
    // Only content is compared. A file whose times or salt alone changed is still a copy, with the
    // new values given as attributes.
    if (old != nullptr && old->content == file.content) {
      pugi::xml_node node = root.append_child("copy-file");
      node.append_attribute("new-entry") = file.name.c_str();
      node.append_attribute("aes-salt") = salt.c_str();
      times(node);
      node.append_attribute("old-entry") = old->name.c_str();
    } else if (old != nullptr) {
      // Patches and new files share one counter, so a patch followed by a new file gives
      // "patches/1.bsdiff" and "files/2".
      const std::string entry = "patches/" + std::to_string(++counter) + ".bsdiff";
      pugi::xml_node node = root.append_child("patch-file");
      node.append_attribute("new-entry") = file.name.c_str();
      node.append_attribute("aes-salt") = salt.c_str();
      times(node);
      node.append_attribute("old-entry") = old->name.c_str();
      node.append_attribute("entry") = entry.c_str();
      // This is the hash of the file after patching, not of the patch itself.
      node.append_attribute("sha256") = crypto::hex(Sha256(file.content)).c_str();
      PackageFile patch{
          entry, Bsdiff(old->content, file.content, work), file.mtime, file.atime, file.ctime, {}};
      extras.push_back({entry, patch.content, EntryInfo(patch, password, preset)});
    } else {
      const std::string entry = "files/" + std::to_string(++counter);
      // Unlike the other two nodes, this one lists no times; they travel with the archive entry,
      // which EntryInfo gives the file's own times.
      pugi::xml_node node = root.append_child("create-file");
      node.append_attribute("new-entry") = file.name.c_str();
      node.append_attribute("aes-salt") = salt.c_str();
      node.append_attribute("entry") = entry.c_str();
      PackageFile copy = file;
      // The file's salt belongs to the rebuilt package and is already in "aes-salt"; the entry
      // inside the delta does not reuse it.
      copy.salt.clear();
      extras.push_back({entry, file.content, EntryInfo(copy, password, preset)});
    }
  }
  std::ostringstream xml;
  document.save(xml, "  ");

  fs::create_directories(work);
  const fs::path archive = work / "delta.zip";
  {
    utilities::ZipWriter writer(archive);
    const std::time_t now = std::time(nullptr);
    PackageFile descriptor{"delta.xml", xml.str(), now, now, now, {}};
    AddEntry(writer, "delta.xml", EntryInfo(descriptor, password, preset), descriptor.content);
    for (const Extra& extra : extras) {
      AddEntry(writer, extra.name, extra.info, extra.content);
    }
    writer.Close();
  }
  const std::string payload = ReadBinary(archive);
  fs::remove(archive);
  // Encoding 0 means the payload is stored as it is, here the zip itself. The manifest's
  // "encoding" applies to suites and supplements, not to deltas.
  return SignContainer(pki, payload, 0);
}

// ---- documents ----

std::string FormatTimestamp(std::time_t t) {
  // The result is in UTC whatever the local zone: 1704067200 gives "2024-01-01T00:00:00Z".
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

namespace {

// Writes src, size and sha256 unconditionally and leaves out optional parts that are empty. The
// reference must already carry the values from WritePackage, or the document would describe no
// real archive.
void AppendPackageRef(pugi::xml_node parent, const tarn3::PackageRef& ref) {
  pugi::xml_node node = parent.append_child("package-ref");
  node.append_attribute("src") = ref.src.c_str();
  node.append_attribute("size") = std::to_string(ref.size).c_str();
  node.append_attribute("sha256") = ref.sha256.c_str();
  auto text = [&](const char* name, const std::string& value) {
    if (!value.empty()) node.append_child(name).text() = value.c_str();
  };
  text("name", ref.name);
  text("version", ref.version);
  text("nonce", ref.nonce);
  text("line-id", ref.line_id);
  text("compat-code", ref.compat_code);
  text("description", ref.description);
  // "." is the value RefFrom fills in when the manifest has none, so it is left out rather than
  // spelled out.
  if (ref.decode_path != ".") text("decode-path", ref.decode_path);
  if (ref.include_root) node.append_child("thumbprint").append_attribute("include-root") = "true";
  if (!ref.symbolic_paths.empty()) {
    pugi::xml_node list = node.append_child("define-symbolic-paths");
    for (const auto& id : ref.symbolic_paths) {
      list.append_child("symbolic-path").append_attribute("id") = id.c_str();
    }
  }
  auto named = [&](const char* listName, const char* itemName, const std::vector<std::string>& v) {
    // Without this, a package with no such restriction would get an empty list element instead of
    // none.
    if (v.empty()) return;
    pugi::xml_node list = node.append_child(listName);
    for (const auto& value : v)
      list.append_child(itemName).append_attribute("name") = value.c_str();
  };
  named("features", "feature", ref.features);
  named("platforms", "platform", ref.platforms);
  if (!ref.tags.empty()) {
    pugi::xml_node tags = node.append_child("tags");
    for (const auto& tag : ref.tags) {
      pugi::xml_node t = tags.append_child("tag");
      t.append_attribute("name") = tag.name.c_str();
      for (const auto& group : tag.release_groups) {
        t.append_child("release-group").append_attribute("name") = group.c_str();
      }
    }
  }
  for (const auto& s : ref.supplement_refs) {
    pugi::xml_node r = node.append_child("supplement-ref");
    r.append_attribute("src") = s.src.c_str();
    r.append_attribute("tag") = s.tag.c_str();
    r.append_attribute("decode-path") = s.decode_path.c_str();
  }
}

std::string Save(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "  ");
  return out.str();
}

}  // namespace

// Package references keep the order of suite.package_refs.
std::string SuiteXml(const tarn3::Suite& suite) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("suite");
  root.append_attribute("name") = suite.name.c_str();
  root.append_attribute("version") = suite.version.c_str();
  root.append_attribute("nonce") = suite.nonce.c_str();
  root.append_attribute("marketing-version") = suite.marketing_version.c_str();
  for (const auto& ref : suite.package_refs) AppendPackageRef(root, ref);
  return Save(document);
}

std::string SupplementXml(const std::string& name, std::time_t timestamp,
                          const std::vector<tarn3::PackageRef>& refs) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("supplement");
  root.append_attribute("name") = name.c_str();
  root.append_attribute("timestamp") = FormatTimestamp(timestamp).c_str();
  for (const auto& ref : refs) AppendPackageRef(root, ref);
  return Save(document);
}

// ---- manifest ----

namespace {

// The fallback applies when the key is absent. A key that is present with an empty text returns
// that empty text, and a value of another type throws.
std::string Text(const json& object, const char* key, const std::string& fallback = {}) {
  if (!object.contains(key)) return fallback;
  Check(object.at(key).is_string(), "a manifest field that must be text is not");
  return object.at(key).get<std::string>();
}

// An absent key gives an empty list; an element that is not text makes the JSON library throw.
std::vector<std::string> Texts(const json& object, const char* key) {
  std::vector<std::string> out;
  if (object.contains(key)) {
    for (const auto& value : object.at(key)) out.push_back(value.get<std::string>());
  }
  return out;
}

std::time_t Time(const json& object, const char* key, std::time_t fallback) {
  const std::string text = Text(object, key);
  // Here an empty text counts as absent too and yields the fallback.
  return text.empty() ? fallback : static_cast<std::time_t>(tarn3::load_timestamp(text));
}

// Reads the file entries of one package. Should an entry offer several sources, "text" wins over
// "base64" and that over "path"; a relative path is resolved against base.
std::vector<PackageFile> Files(const json& files, const fs::path& base, std::time_t when) {
  std::vector<PackageFile> out;
  Check(files.is_array(), "\"files\" must be a list");
  for (const json& f : files) {
    PackageFile file;
    file.name = Text(f, "name");
    Check(!file.name.empty(), "a file without \"name\"");
    if (f.contains("text")) {
      file.content = Text(f, "text");
    } else if (f.contains("base64")) {
      file.content = crypto::base64_decode(Text(f, "base64"));
    } else if (f.contains("path")) {
      fs::path path = Text(f, "path");
      file.content = ReadBinary(path.is_absolute() ? path : base / path);
    } else {
      throw std::runtime_error("repository generator: file " + file.name +
                               " needs \"text\", \"base64\" or \"path\"");
    }
    file.mtime = Time(f, "mtime", when);
    // Access and change times follow the file's own mtime, not the manifest's time, so setting
    // just "mtime" moves all three.
    file.atime = Time(f, "atime", file.mtime);
    file.ctime = Time(f, "ctime", file.mtime);
    // The salt is given in hex. Without one it stays empty and WritePackage chooses it.
    if (f.contains("salt")) file.salt = crypto::hex2bin(Text(f, "salt"));
    out.push_back(std::move(file));
  }
  return out;
}

// Fills in what the manifest states about a package. Size and hash are left for WritePackage,
// which knows the finished archive.
tarn3::PackageRef RefFrom(const json& p) {
  tarn3::PackageRef ref;
  ref.name = Text(p, "name");
  ref.version = Text(p, "version");
  ref.nonce = Text(p, "nonce");
  // Name "core", version "1" and nonce "n" give "core_1.n.zip".
  ref.src = Text(p, "src", ref.name + "_" + ref.version + "." + ref.nonce + ".zip");
  ref.line_id = Text(p, "line-id");
  ref.compat_code = Text(p, "compat-code");
  ref.description = Text(p, "description");
  ref.decode_path = Text(p, "decode-path", ".");
  ref.include_root = p.value("include-root", false);
  ref.symbolic_paths = Texts(p, "symbolic-paths");
  ref.features = Texts(p, "features");
  ref.platforms = Texts(p, "platforms");
  if (p.contains("tags")) {
    for (const json& t : p.at("tags"))
      ref.tags.push_back({Text(t, "name"), Texts(t, "release-groups")});
  }
  if (p.contains("supplement-refs")) {
    for (const json& s : p.at("supplement-refs")) {
      ref.supplement_refs.push_back({Text(s, "src"), Text(s, "tag"), Text(s, "decode-path")});
    }
  }
  return ref;
}

}  // namespace

void Generate(const json& manifest, const fs::path& output, const fs::path& base) {
  // The conditional yields a temporary, either a copy of "faults" or an empty object, which the
  // reference keeps alive until the function ends.
  const json& faults = manifest.contains("faults") ? manifest.at("faults") : json::object();
  const std::time_t when = Time(manifest, "timestamp", 1704067200);  // 2024-01-01T00:00:00Z
  const std::uint32_t encoding = manifest.value("encoding", 1u);
  Check(encoding <= 1, "\"encoding\" must be 0 or 1");
  // What the client only reads (metadata, deltas, packages that no delta rebuilds) may be
  // compressed with a cheaper preset; a package rebuilt from a delta keeps the publisher's, the
  // one the client rebuilds it with, or the rebuilt bytes would differ.
  const int preset = manifest.value("lzma-preset", kPublisherLzmaPreset);
  Check(preset >= 0 && preset <= 9, "\"lzma-preset\" must be 0 to 9");

  Pki pki = [&] {
    if (manifest.contains("pki")) {
      const json& p = manifest.at("pki");
      auto path = [&](const char* key) {
        fs::path value = Text(p, key);
        return value.is_absolute() ? value : base / value;
      };
      return Pki::Load(path("root"), path("intermediate"), path("signer"), path("signer-key"));
    }
    return Pki::Generate("Repository");
  }();
  // With this fault the published root comes from an unrelated chain while everything is still
  // signed by pki, so verification against that root must fail.
  const std::string rootPem =
      faults.value("foreign-root", false) ? Pki::Generate("Foreign").RootPem() : pki.RootPem();
  WriteBinary(output / Text(manifest, "certificates", "certs") / "root.crt", rootPem);

  std::vector<std::uint16_t> algorithms = {8};
  // The extra record follows the regular one and repeats its signature under another number. It
  // goes into suites and supplements; deltas are signed without it.
  if (faults.contains("extra-record-algorithm")) {
    algorithms.push_back(faults.at("extra-record-algorithm").get<std::uint16_t>());
  }
  auto sign = [&](const std::string& document) {
    // Compression and encryption happen before signing, so the signature covers the encoded bytes
    // and can be checked before anything is decoded.
    const std::string payload = encoding == 1
                                    ? tarn3::mzutil::pack_compressed_encrypted(
                                          document, tarn3::s_aes_256_symmetric_obfuscation_key,
                                          utilities::zip::kMethodLzma, preset, std::string())
                                    : document;
    return SignContainer(pki, payload, encoding, algorithms);
  };

  // Packages, with their earlier versions and the deltas from them.
  std::map<std::string, tarn3::PackageRef> refs;
  // Matched against a package's src, such as "core.zip", and not against its id.
  const std::string wrongHash = Text(faults, "wrong-hash-package");
  for (const json& p : manifest.value("packages", json::array())) {
    tarn3::PackageRef ref = RefFrom(p);
    const std::string id = Text(p, "id", ref.name);
    std::vector<PackageFile> files = Files(p.at("files"), base, when);
    const bool rebuilt = !p.value("earlier", json::array()).empty();
    WritePackage(ref, files, output / "package" / ref.src, rebuilt ? kPublisherLzmaPreset : preset);
    for (const json& e : p.value("earlier", json::array())) {
      // An earlier version inherits every key of the current package and overrides those it states
      // itself, so it may list as little as a version and the files that differed.
      json merged = p;
      for (const auto& [key, value] : e.items()) merged[key] = value;
      // An inherited src would make the old archive overwrite the new one. Once erased, RefFrom
      // derives a name from the earlier version, for example "core_1.n.zip" beside "core.zip".
      if (!e.contains("src")) merged.erase("src");
      tarn3::PackageRef old = RefFrom(merged);
      std::vector<PackageFile> oldFiles = Files(merged.at("files"), base, when);
      WritePackage(old, oldFiles, output / "package" / old.src, preset);
      // Each delta leads straight from one earlier version to the current one, not through the
      // versions between.
      const std::string delta = MakeDelta(pki, old, oldFiles, ref, files, output / ".work", preset);
      WriteBinary(output / "delta" / tarn3::package_delta_filename(old, ref), delta);
    }
    // The hash is falsified after the deltas were built, so they and the archive stay correct and
    // just the documents quote the wrong value.
    if (ref.src == wrongHash) {
      ref.sha256 = crypto::hex(Sha256("not this package"));
    }
    // Stored once the reference is complete, since suites and supplements take copies. A later
    // package with the same id replaces this one.
    refs[id] = ref;
  }
  fs::remove_all(output / ".work");

  auto refsOf = [&](const json& owner) {
    std::vector<tarn3::PackageRef> list;
    for (const std::string& id : Texts(owner, "packages")) {
      // Stops with a clear message on an unknown id; a document may name the same package more
      // than once.
      Check(refs.count(id) == 1, "a document names a package the manifest does not define");
      list.push_back(refs.at(id));
    }
    return list;
  };
  for (const json& s : manifest.value("suites", json::array())) {
    tarn3::Suite suite;
    suite.name = Text(s, "name");
    suite.version = Text(s, "version");
    suite.nonce = Text(s, "nonce");
    suite.marketing_version = Text(s, "marketing-version");
    suite.package_refs = refsOf(s);
    std::string file = "tarn3." + suite.name + "_" + suite.version + "." + suite.nonce + ".dat";
    // A name from the faults wins over the suite's own "file", and that over the derived name. The
    // XML inside keeps the suite's real name, version and nonce.
    file = Text(faults, "suite-file-name", Text(s, "file", file));
    WriteBinary(output / "suite" / file, sign(SuiteXml(suite)));
  }
  for (const json& s : manifest.value("supplements", json::array())) {
    std::time_t timestamp = Time(s, "timestamp", when);
    // Dates every supplement one day, 86400 seconds, before its stated time.
    if (faults.value("older-supplement", false)) timestamp -= 86400;
    const std::string src = Text(s, "src");
    // The file is named after src, which also stands in for a missing "name" inside the document.
    WriteBinary(output / "supplement" / ("tarn3." + src + ".dat"),
                sign(SupplementXml(Text(s, "name", src), timestamp, refsOf(s))));
  }
}

}  // namespace standins::repository
