#pragma once
// The pipeline stages as tokenizer.json describes them, one interface per stage kind. Offsets
// are not tracked: the service needs ids, type ids and the attention mask only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"

namespace marvolin::tokenizer {

// A piece of text on its way through the pre-tokenizers.
struct Split {
  std::string text;
  bool at_start = false;  // begins at the very start of the input text (offset 0)
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every split by the splits it breaks into; empty splits are dropped.
  virtual void pre_tokenize(std::vector<Split>& splits) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized piece.
  virtual Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

// Adds the special tokens of a single sequence or a pair and sets the type ids.
struct Sequence {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Number of tokens process() adds (for truncation).
  virtual std::size_t added_tokens(bool is_pair) const = 0;
  // pair is null for a single sequence. With add_special_tokens false only the type ids are set.
  virtual Sequence process(Sequence first, const Sequence* pair, bool add_special_tokens) const = 0;
};

// Factories: each builds the class for the object's "type"; an unknown type is an error naming it.
Result<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& j);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& j);
Result<std::unique_ptr<Model>> make_model(const nlohmann::json& j);
Result<std::unique_ptr<PostProcessor>> make_post_processor(const nlohmann::json& j);

}  // namespace marvolin::tokenizer
