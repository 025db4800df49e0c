#pragma once
// Small readers for the fields of a tokenizer.json stage object, with the error texts the
// factories report. Header-only; shared by the normalizer and pre-tokenizer factories.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/common/result.h"

namespace marvolin::tokenizer::stage_json {

inline std::string type_of(const nlohmann::json& j) {
  if (!j.is_object()) return {};
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline Result<bool> get_bool(const nlohmann::json& j, const char* stage, const char* field,
                             std::optional<bool> fallback = std::nullopt) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) {
    if (fallback) return *fallback;
    return marvolin::error(std::string(stage) + ": missing field `" + field + "`");
  }
  if (!it->is_boolean()) return marvolin::error(std::string(stage) + ": field `" + field + "` must be a boolean");
  return it->get<bool>();
}

inline Result<std::optional<bool>> get_optional_bool(const nlohmann::json& j, const char* stage, const char* field) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return marvolin::error(std::string(stage) + ": field `" + field + "` must be a boolean");
  return std::optional<bool>(it->get<bool>());
}

inline Result<std::string> get_string(const nlohmann::json& j, const char* stage, const char* field,
                                      std::optional<std::string> fallback = std::nullopt) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) {
    if (fallback) return *fallback;
    return marvolin::error(std::string(stage) + ": missing field `" + field + "`");
  }
  if (!it->is_string()) return marvolin::error(std::string(stage) + ": field `" + field + "` must be a string");
  return it->get<std::string>();
}

// A field holding exactly one character (one code point), as the format requires for
// replacement and delimiter characters.
Result<std::string> get_char(const nlohmann::json& j, const char* stage, const char* field,
                             std::optional<std::string> fallback = std::nullopt);

// {"String": "..."} or {"Regex": "..."}.
struct Pattern {
  bool is_regex = false;
  std::string text;
};
Result<Pattern> get_pattern(const nlohmann::json& j, const char* stage);

}  // namespace marvolin::tokenizer::stage_json
