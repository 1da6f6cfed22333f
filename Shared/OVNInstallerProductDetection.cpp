/*
 * Answers two questions from an installer manifest and the disk: which installed product a new one
 * can replace, and which listed product should be removed first. The cross-grade route reads the
 * new product's list and looks for a receipt of each named product, while the removal route tests
 * each entry's detection paths. Both take the first match in manifest order, so the order of
 * entries is their priority. Missing or wrongly typed manifest parts count as no match, and
 * nothing is kept between calls.
 */
#include "Shared/OVNInstallerProductDetection.h"

#include <sys/stat.h>

#include <filesystem>

#include "Shared/OVNFilePermissionsChecker.h"
#include "foundation/OrvaneDiagnostics.h"
#include "platform/foundation/Files.h"
#include "platform/sys/Paths.h"

namespace {

using Value = platform::foundation::Value;
using Dictionary = Value::Dictionary;

// A file, folder or link target exists there.
bool existsAt(const std::string& path) {
  struct stat info {};
  return platform::foundation::files::followedStatus(path, &info);
}

// Absolute paths are product paths and get the root prefix. Relative ones are joined to `root` as
// it stands, so `root` must already be a host path. With root "/Volumes/X", "../Foo.app/" becomes
// "/Volumes/Foo.app": ".." is folded by text alone, without following links.
std::string resolve(const std::string& path, const std::string& root) {
  if (path.starts_with("/")) return platform::sys::path(path);
  // Normalizing keeps a trailing slash, and with one a plain file would fail the status call. The
  // size test keeps "/" itself.
  std::string text = (std::filesystem::path(root) / path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool existsLogged(const std::string& path, const std::string& root) {
  const std::string resolved = resolve(path, root);
  OrvaneDiagnostics("install debug", "[%s:%u] Checking detection path: %@",
                    orvane_diagnostics_srcbasename(__FILE__), static_cast<unsigned>(__LINE__),
                    resolved);
  return existsAt(resolved);
}

// The result points into `manifest`, so it is valid only while that stays alive and unchanged.
const Value::Array* crossGrades(const std::optional<Dictionary>& manifest,
                                const std::string& product) {
  if (!manifest) return nullptr;
  const Value* products = manifest->find("Products");
  if (!products || !products->isDictionary()) return nullptr;
  const Value* entry = products->asDictionary()->find(product);
  if (!entry || !entry->isDictionary()) return nullptr;
  const Value* list = entry->asDictionary()->find("CrossGrades");
  return list && list->isArray() ? list->asArray() : nullptr;
}

const std::string* productName(const Value& entry) {
  if (!entry.isDictionary()) return nullptr;
  const Value* name = entry.asDictionary()->find("ProductName");
  return name && name->isString() ? name->asString() : nullptr;
}

}  // namespace

bool OVNInstallerProductDetection::receiptExists(const std::string& product) {
  // An empty name would look directly in the receipt folder, ".." in its parent, and a slash could
  // lead elsewhere. Such names count as not installed.
  if (product.empty() || product.find('/') != std::string::npos || product == "..") return false;
  return existsAt(platform::sys::path(std::string(kOVNInstallerReceiptPath) + "/" + product + "/" +
                                      kOVNInstallerReceiptApplicationName));
}

std::optional<std::string> OVNInstallerProductDetection::detectInstalledProductFor(
    const std::string& product, const std::optional<Dictionary>& manifest) {
  const Value::Array* list = crossGrades(manifest, product);
  if (!list) return std::nullopt;
  for (const Value& entry : *list) {
    const std::string* name = productName(entry);
    if (name && receiptExists(*name)) return *name;
  }
  return std::nullopt;
}

std::optional<Dictionary> OVNInstallerProductDetection::detectFirstProductForRemoval(
    const std::optional<Dictionary>& manifest, const std::string& relativePathRoot) {
  if (!manifest) return std::nullopt;
  const Value* removals = manifest->find("ProductRemovals");
  if (!removals || !removals->isArray()) return std::nullopt;
  for (const Value& entry : *removals->asArray()) {
    if (entry.isDictionary() && productIsDetectedFor(*entry.asDictionary(), relativePathRoot))
      return *entry.asDictionary();
  }
  return std::nullopt;
}

bool OVNInstallerProductDetection::productIsDetectedFor(const Dictionary& entry,
                                                        const std::string& relativePathRoot) {
  const Value* paths = entry.find("ProductDetectionPaths");
  if (!paths || !paths->isArray()) return false;
  return isMatchForDetectionPaths(*paths->asArray(), relativePathRoot);
}

// The outer list is an AND and an inner array an OR: ["/A", ["/B", "/C"]] needs /A and either /B
// or /C. An empty outer list therefore matches, while an empty inner one fails the whole match.
bool OVNInstallerProductDetection::isMatchForDetectionPaths(const Value::Array& paths,
                                                            const std::string& relativePathRoot) {
  for (const Value& element : paths) {
    if (element.isString()) {
      if (!existsLogged(*element.asString(), relativePathRoot)) return false;
    } else if (element.isArray()) {
      if (!oneOfCollectionExists(*element.asArray(), relativePathRoot)) return false;
    } else {
      OrvaneDiagnostics("install error",
                        "Expected to find NSString or NSArray instance. Found %@ in detection "
                        "array",
                        element.description());
      return false;
    }
  }
  return true;
}

bool OVNInstallerProductDetection::oneOfCollectionExists(const Value::Array& paths,
                                                         const std::string& relativePathRoot) {
  for (const Value& element : paths) {
    // Elements that are not strings are skipped here, whereas in the outer list a wrong type ends
    // the match.
    if (element.isString() && existsLogged(*element.asString(), relativePathRoot)) return true;
  }
  return false;
}

// Compares names exactly and never looks at the disk; the list searched is the new product's.
std::optional<Dictionary> OVNInstallerProductDetection::crossGradeDictionaryFromProduct(
    const std::string& installedProduct, const std::string& newProduct,
    const std::optional<Dictionary>& manifest) {
  const Value::Array* list = crossGrades(manifest, newProduct);
  if (!list) return std::nullopt;
  for (const Value& entry : *list) {
    const std::string* name = productName(entry);
    // A non-null name implies that the entry is a dictionary, so asDictionary() can be
    // dereferenced.
    if (name && *name == installedProduct) return *entry.asDictionary();
  }
  return std::nullopt;
}
