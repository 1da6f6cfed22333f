/*
 * Turns suite and supplement XML into plain records. The loaders that take a file read the
 * container, pass it through signature verification and hand the extracted document to the loaders
 * that take a string, which only parse. Both kinds of document share one reader for package
 * references, so a change there affects both. XML that does not parse and a wrong root element
 * throw instead of giving an empty record.
 */
#include "distribution/tarn3/Metadata.h"

#include <pugixml.hpp>

#include <stdexcept>

#include "distribution/tarn3/PugiUtils.h"
#include "distribution/tarn3/SignedData.h"
#include "foundation/orvlib/FileUtils.h"

namespace tarn3 {

using namespace utilities::pugixml;

// Packing and unpacking must build the same text: name "a", version "1.2" and nonce "x" give
// "a:1.2:x".
std::string PackageRef::ZipPassword() const { return name + ":" + version + ":" + nonce; }

namespace {

PackageRef ReadPackageRef(const pugi::xml_node& element) {
  PackageRef ref;
  ref.src = pugi_get_attr(element, "src");
  ref.size = pugi_get_attr_numeric<std::uint64_t>(element, "size");
  ref.sha256 = pugi_get_attr(element, "sha256");
  ref.name = pugi_get_text(element, "name");
  ref.version = pugi_get_text(element, "version");
  ref.line_id = pugi_get_text(element, "line-id");
  ref.nonce = pugi_get_text(element, "nonce");
  ref.description = pugi_get_text(element, "description");
  ref.compat_code = pugi_get_text(element, "compat-code");
  // The flag sits on the thumbprint child, not on the package element itself.
  ref.include_root = pugi_get_attr_bool(element, "thumbprint", "include-root");
  ref.decode_path = pugi_get_text(element, "decode-path");
  // Makes an empty path equal to an explicit ".", so users of the record see one form.
  if (ref.decode_path.empty()) {
    ref.decode_path = ".";
  }
  for (const auto& node : pugi_get_nodes(element, "define-symbolic-paths/symbolic-path")) {
    ref.symbolic_paths.push_back(pugi_get_attr(node, "id"));
  }
  for (const auto& node : pugi_get_nodes(element, "features/feature")) {
    ref.features.push_back(pugi_get_attr(node, "name"));
  }
  for (const auto& node : pugi_get_nodes(element, "platforms/platform")) {
    ref.platforms.push_back(pugi_get_attr(node, "name"));
  }
  for (const auto& node : pugi_get_nodes(element, "tags/tag")) {
    PackageRef::ReleaseTag tag;
    tag.name = pugi_get_attr(node, "name");
    // The groups are searched under this tag's node, so each tag keeps only its own.
    for (const auto& group : pugi_get_nodes(node, "release-group")) {
      tag.release_groups.push_back(pugi_get_attr(group, "name"));
    }
    ref.tags.push_back(std::move(tag));
  }
  for (const auto& node : pugi_get_nodes(element, "supplement-ref")) {
    // The values fill SupplementRef by position, so their order must follow its fields.
    ref.supplement_refs.push_back({pugi_get_attr(node, "src"), pugi_get_attr(node, "tag"),
                                   pugi_get_attr(node, "decode-path")});
  }
  return ref;
}

}  // namespace

// Parses only: the signature is checked in the overload that takes a file.
Suite load_suite(const std::string& xml) {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    throw std::runtime_error(std::string("Cannot parse suite XML: ") + parsed.description());
  }
  pugi::xml_node root = pugi_get_node(document, "/suite");
  if (!root) {
    throw std::runtime_error("Malformed suite: root element is not <suite>");
  }
  Suite suite;
  suite.name = pugi_get_attr(root, "name");
  suite.version = pugi_get_attr(root, "version");
  suite.nonce = pugi_get_attr(root, "nonce");
  suite.marketing_version = pugi_get_attr(root, "marketing-version");
  for (const auto& node : pugi_get_nodes(root, "package-ref")) {
    PackageRef ref = ReadPackageRef(node);
    // ReadPackageRef has already turned an empty path into ".", so a missing path and "." both
    // give false, while "lib" gives true.
    ref.has_decode_path = !ref.decode_path.empty() && ref.decode_path != ".";
    suite.package_refs.push_back(std::move(ref));
  }
  return suite;
}

Supplement load_supplement(const std::string& xml) {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    throw std::runtime_error(std::string("Cannot parse supplement XML: ") + parsed.description());
  }
  pugi::xml_node root = pugi_get_node(document, "/supplement");
  if (!root) {
    throw std::runtime_error("Malformed supplement: root element is not <supplement>");
  }
  Supplement supplement;
  supplement.name = pugi_get_attr(root, "name");
  // The attribute is taken as whole seconds and widened to the field's microseconds: 5 s is stored
  // as 5000000.
  supplement.timestamp = decltype(supplement.timestamp)(
      std::chrono::seconds(load_timestamp(pugi_get_attr(root, "timestamp"))));
  for (const auto& node : pugi_get_nodes(root, "package-ref")) {
    supplement.package_refs.push_back(ReadPackageRef(node));
  }
  return supplement;
}

std::string load_tarn3_xml(const std::filesystem::path& file,
                           const crypto::signature_verifier& verifier) {
  // Binary mode keeps the bytes exactly as they were signed; newline translation would change
  // them.
  const std::string bytes =
      orvlib::file::FileUtils::ReadFile(file, orvlib::file::FileUtils::OpenMode::Binary);
  return verify_and_extract_signed_blob(bytes, verifier);
}

Suite load_suite(const std::filesystem::path& file, const crypto::signature_verifier& verifier) {
  return load_suite(load_tarn3_xml(file, verifier));
}

Supplement load_supplement(const std::filesystem::path& file,
                           const crypto::signature_verifier& verifier) {
  return load_supplement(load_tarn3_xml(file, verifier));
}

}  // namespace tarn3
