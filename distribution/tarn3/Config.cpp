/*
 * Stores a sync configuration as a small XML document, reads it back, and gets and sets file
 * modification times. load_config and save_config must agree on every element and attribute name,
 * or a saved value would not come back. The time helpers both work in whole seconds, so a time
 * that was set can be compared with one read later.
 */
#include "distribution/tarn3/Config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "distribution/tarn3/PugiUtils.h"
#include "foundation/orvlib/SafeFile.h"
#include "foundation/orvlib/TimeConvert.h"
#include "platform/foundation/Files.h"

namespace tarn3 {

using namespace utilities::pugixml;

Config load_config(const std::filesystem::path& file) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  if (!parsed) {
    throw std::runtime_error(std::string("Cannot load config: ") + parsed.description());
  }
  const pugi::xml_node root = pugi_get_node(doc, "/config");
  if (!root) {
    throw std::runtime_error("Malformed config: root element is not <config>");
  }
  Config config;
  const std::string platform = pugi_get_text(root, "platform");
  // An empty platform text counts as no filter. A filter saved as "" therefore comes back absent,
  // and the two configurations compare as different.
  if (!platform.empty()) {
    config.platform_filter = platform;
  }
  for (const auto& node : pugi_get_nodes(root, "features/feature")) {
    config.features.insert(pugi_get_attr(node, "name"));
  }
  for (const auto& node : pugi_get_nodes(root, "release-groups/release-group")) {
    config.release_groups.insert(pugi_get_attr(node, "name"));
  }
  for (const auto& node : pugi_get_nodes(root, "suites/suite")) {
    config.suites.insert(pugi_get_attr(node, "ref"));
  }
  for (const auto& node : pugi_get_nodes(root, "package-thumbprints/package")) {
    // If a package name occurs twice, the later thumbprint wins; in the sets above, duplicates
    // simply merge.
    config.package_thumbprints[pugi_get_attr(node, "name")] = pugi_get_attr(node, "thumbprint");
  }
  return config;
}

void save_config(const Config& config, const std::filesystem::path& file) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  declaration.append_attribute("standalone") = "yes";
  pugi::xml_node root = doc.append_child("config");
  if (config.platform_filter) {
    root.append_child("platform").text().set(config.platform_filter->c_str());
  }
  // An empty set writes no parent element. Suites "a" and "b" give a "suites" element with two
  // "suite" children whose "ref" values are "a" and "b", in sorted order, so equal configurations
  // produce equal text.
  const auto group = [&](const char* name, const char* child, const char* attribute,
                         const std::set<std::string>& values) {
    if (values.empty()) {
      return;
    }
    pugi::xml_node parent = root.append_child(name);
    for (const auto& value : values) {
      parent.append_child(child).append_attribute(attribute) = value.c_str();
    }
  };
  group("features", "feature", "name", config.features);
  group("release-groups", "release-group", "name", config.release_groups);
  group("suites", "suite", "ref", config.suites);
  if (!config.package_thumbprints.empty()) {
    pugi::xml_node parent = root.append_child("package-thumbprints");
    for (const auto& [name, thumbprint] : config.package_thumbprints) {
      pugi::xml_node package = parent.append_child("package");
      package.append_attribute("name") = name.c_str();
      package.append_attribute("thumbprint") = thumbprint.c_str();
    }
  }
  // The whole text is built in memory first, so the file writer is not involved until the document
  // is complete.
  std::ostringstream text;
  doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  orvlib::file::SafeFileWriter writer(file);
  writer.Write(text.str());
  // The new text takes the place of the old file only here; an exception before this point leaves
  // the stored configuration as it was.
  writer.Commit();
}

std::optional<std::chrono::system_clock::time_point> getFileModTime(
    const std::filesystem::path& file) {
  struct stat status {};
  if (!platform::foundation::files::followedStatus(file, &status)) {
    return std::nullopt;
  }
  // The fraction is dropped: 10.9 seconds reads as 10.
  return std::chrono::system_clock::time_point{std::chrono::seconds{status.st_mtim.tv_sec}};
}

void setFileModTime(const std::filesystem::path& file, std::tm time) {
  // The status is needed because both times are set together: the access time read here is written
  // back unchanged as the first element, and the modification time is the second.
  struct stat status {};
  if (!platform::foundation::files::followedStatus(file, &status)) {
    return;
  }
  const struct timespec times[2] = {
      status.st_atim,
      {static_cast<time_t>(orvlib::time::TimeConvert::StdTmToTime(time)), 0},
  };
  (void)platform::foundation::files::setFollowedTimes(file, times);
}

}  // namespace tarn3
