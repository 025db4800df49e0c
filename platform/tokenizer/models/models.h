#pragma once
// The model classes behind make_model, one per tokenizer.json "type".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The "vocab" field of a model object: a {"token": id, ...} object whose ids fit 32 bits.
Result<Vocab> read_vocab(const nlohmann::json& model, const std::string& what);

// A model over such a vocabulary (WordLevel, WordPiece, BPE): the lookups they share.
class VocabModel : public Model {
 public:
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    if (auto it = vocab_.find(token); it != vocab_.end()) return it->second;
    return std::nullopt;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 protected:
  explicit VocabModel(Vocab vocab) : vocab_(std::move(vocab)) {}
  Vocab vocab_;
};

// Byte fallback: appends the ids of the <0xHH> tokens spelling `piece` byte by byte, or
// appends nothing and returns false when one of them is not in the vocabulary.
bool append_byte_fallback(const Vocab& vocab, std::string_view piece, std::vector<std::uint32_t>& ids);

Result<std::unique_ptr<Model>> make_wordpiece(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_bpe(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_unigram(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_wordlevel(const nlohmann::json& j);

}  // namespace marvolin::tokenizer
