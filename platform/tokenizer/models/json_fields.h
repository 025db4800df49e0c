#pragma once
// Small checked readers for tokenizer.json fields: wrong types and out-of-range ids become
// error values instead of library exceptions or silent wrap-around.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/common/result.h"

namespace marvolin::tokenizer::json_fields {

// A token id: an integer in [0, 2^32).
inline Result<std::uint32_t> id(const nlohmann::json& v, const std::string& what) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return static_cast<std::uint32_t>(n);
  }
  return marvolin::error(what + ": id " + v.dump() + " out of range");
}

inline Result<std::size_t> size(const nlohmann::json& v, const std::string& what) {
  if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::size_t>(v.get<std::int64_t>());
  return marvolin::error(what + ": expected a non-negative integer, got " + v.dump());
}

// An optional string field: absent or null gives nullopt; another type is an error.
inline Result<std::optional<std::string>> opt_string(const nlohmann::json& obj, const char* key,
                                                     const std::string& what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return marvolin::error(what + ": \"" + key + "\" must be a string");
  return std::optional<std::string>{it->get<std::string>()};
}

inline Result<bool> opt_bool(const nlohmann::json& obj, const char* key, bool fallback, const std::string& what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return marvolin::error(what + ": \"" + key + "\" must be true or false");
  return it->get<bool>();
}

}  // namespace marvolin::tokenizer::json_fields
