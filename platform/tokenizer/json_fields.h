#pragma once
// The one reader of tokenizer.json fields: wrong types, missing fields and out-of-range ids
// become error values (never library exceptions or silent wrap-around), all in one style:
//   <what>: missing "<field>"            <what>: "<field>" must be <kind>
//   <what> <field>: id <value> out of range
//   <what> <field>: expected a non-negative integer, got <value>
// where <what> names the stage or setting ("WordPiece model", "Strip", "padding").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"

namespace marvolin::tokenizer::json_fields {

// Values: a token id (an integer in [0, 2^32)) and a size (a non-negative integer).
Result<std::uint32_t> id(const nlohmann::json& v, const std::string& what);
Result<std::size_t> size(const nlohmann::json& v, const std::string& what);

// Fields of an object. Absent or null gives the fallback, or nullopt for the get_optional_
// forms; without a fallback a missing field is an error.
Result<bool> get_bool(const nlohmann::json& obj, std::string_view what, const char* field,
                      std::optional<bool> fallback = std::nullopt);
Result<std::optional<bool>> get_optional_bool(const nlohmann::json& obj, std::string_view what, const char* field);
Result<std::string> get_string(const nlohmann::json& obj, std::string_view what, const char* field,
                               std::optional<std::string> fallback = std::nullopt);
Result<std::optional<std::string>> get_optional_string(const nlohmann::json& obj, std::string_view what,
                                                       const char* field);
Result<std::optional<std::size_t>> get_optional_size(const nlohmann::json& obj, std::string_view what,
                                                     const char* field);
Result<std::optional<std::uint32_t>> get_optional_id(const nlohmann::json& obj, std::string_view what,
                                                     const char* field);

// A field holding exactly one character (one code point), as the format requires for
// replacement and delimiter characters.
Result<std::string> get_char(const nlohmann::json& obj, std::string_view what, const char* field,
                             std::optional<std::string> fallback = std::nullopt);

// The "pattern" field: {"String": "..."} or {"Regex": "..."}.
struct Pattern {
  bool is_regex = false;
  std::string text;
};
Result<Pattern> get_pattern(const nlohmann::json& obj, std::string_view what);

}  // namespace marvolin::tokenizer::json_fields
