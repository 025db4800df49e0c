#pragma once
// The model classes behind make_model, one per tokenizer.json "type".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// Reads a {"token": id, ...} object; ids must fit 32 bits.
Result<Vocab> read_vocab_object(const nlohmann::json& j, const std::string& what);

Result<std::unique_ptr<Model>> make_wordpiece(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_bpe(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_unigram(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_wordlevel(const nlohmann::json& j);

}  // namespace marvolin::tokenizer
