#pragma once
// Pieces of generator manifests (docs/standins.md) that the package tests share.

#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace standins::repository::manifest {

// The files of a package, as name and text.
inline nlohmann::json files(std::initializer_list<std::pair<std::string, std::string>> named) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, text] : named) out.push_back({{"name", name}, {"text", text}});
  return out;
}

// A package at version "1" whose name is its id and whose archive is "<id>.zip"; `more` adds
// keys (platforms, tags, supplement references, ...).
inline nlohmann::json package(const std::string& id, const std::string& nonce,
                              const std::string& line, nlohmann::json files,
                              const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json entry = {
      {"id", id},           {"name", id},      {"version", "1"},           {"nonce", nonce},
      {"src", id + ".zip"}, {"line-id", line}, {"files", std::move(files)}};
  entry.update(more);
  return entry;
}

// The core package of most test repositories: "core" of line "core".
inline nlohmann::json core(nlohmann::json files,
                           const nlohmann::json& more = nlohmann::json::object()) {
  return package("core", "n", "core", std::move(files), more);
}

// The supplement package of the tests: "ext" of line "L3", tagged "stable", one file "e".
inline nlohmann::json ext() {
  nlohmann::json more = nlohmann::json::object();
  more["tags"] = nlohmann::json::array({nlohmann::json{{"name", "stable"}}});
  return package("ext", "e", "L3", files({{"e", "e"}}), more);
}

}  // namespace standins::repository::manifest
