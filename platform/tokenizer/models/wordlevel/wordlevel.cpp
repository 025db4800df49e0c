// WordLevel: one vocabulary lookup per pre-tokenized word, the unknown token otherwise.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/models/models.h"

namespace marvolin::tokenizer {
namespace {

class WordLevel final : public VocabModel {
 public:
  WordLevel(Vocab vocab, std::string unk) : VocabModel(std::move(vocab)), unk_(std::move(unk)) {}

  // A successful call appends exactly one id, either the word's own or the unknown token's; a
  // failed call leaves ids as it was.
  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      ids.push_back(it->second);
      return {};
    }
    // The unknown token is looked up at each miss, not at construction, so a vocabulary without it
    // still loads and fails only when a word is not found.
    if (auto it = vocab_.find(unk_); it != vocab_.end()) {
      ids.push_back(it->second);
      return {};
    }
    return marvolin::error("WordLevel error: Missing [UNK] token from the vocabulary");
  }

 private:
  std::string unk_;
};

}  // namespace

Result<std::unique_ptr<Model>> make_wordlevel(const nlohmann::json& j) {
  try {
    const std::string what = "WordLevel model";
    auto vocab = read_vocab(j, what);
    if (!vocab) return marvolin::error(vocab.error());
    auto unk = json_fields::get_optional_string(j, what, "unk_token");
    if (!unk) return marvolin::error(unk.error());
    // The vocabulary is moved, not copied, so *vocab must not be used afterwards. The default
    // applies only when no unknown token was given.
    return std::unique_ptr<Model>(new WordLevel(std::move(*vocab), unk->value_or("<unk>")));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("WordLevel model: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
