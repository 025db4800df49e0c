#pragma once
// Reads the ["token", id] pairs that BertProcessing and RobertaProcessing use.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/json_fields.h"

namespace marvolin::tokenizer {

inline Result<std::uint32_t> special_pair_id(const nlohmann::json& j, const char* key, const std::string& what) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string())
    return marvolin::error(what + ": \"" + key + "\" must be [token, id]");
  return json_fields::id((*it)[1], what + " " + key);
}

}  // namespace marvolin::tokenizer
