// WordPiece: greedy longest-match-first over the vocabulary, as BERT tokenizers split words.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/common/utf8.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/models/models.h"

namespace marvolin::tokenizer {
namespace {

class WordPiece final : public VocabModel {
 public:
  WordPiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : VocabModel(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

  // With "un", "##aff" and "##able" in the vocabulary and "##" as prefix, "unaffable" shrinks to
  // "un", then matches "##aff" from offset 2 and "##able" from offset 5. An empty word appends
  // nothing.
  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    // The limit counts characters, not bytes, and bounds the search, which may try every end for
    // every start.
    if (utf8::count_chars(word) > max_chars_) return push_unk(ids);
    // Marks where this word's ids begin, since ids may already hold those of earlier words.
    const std::size_t first = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (start < end) {
        candidate.clear();
        // Pieces after the first are looked up with the prefix, so "able" inside a word matches
        // only as "##able".
        if (start > 0) candidate += prefix_;
        candidate.append(word.substr(start, end - start));
        if (auto it = vocab_.find(candidate); it != vocab_.end()) {
          ids.push_back(it->second);
          found = true;
          break;
        }
        // Shortens by a whole character, so a candidate never ends inside a multi-byte one.
        end -= utf8::last_char_len(word.substr(start, end - start));
      }
      if (!found) {
        // One piece that cannot be matched makes the whole word unknown.
        ids.resize(first);
        return push_unk(ids);
      }
      // Here end is past start, because a match needs a non-empty slice, so the outer loop always
      // advances.
      start = end;
    }
    return {};
  }

 private:
  // Fails when the unknown token itself is not in the vocabulary, which is noticed only once a
  // word needs it.
  Status push_unk(std::vector<std::uint32_t>& ids) const {
    auto it = vocab_.find(unk_);
    if (it == vocab_.end()) return marvolin::error("WordPiece error: Missing [UNK] token from the vocabulary");
    ids.push_back(it->second);
    return {};
  }

  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
};

}  // namespace

Result<std::unique_ptr<Model>> make_wordpiece(const nlohmann::json& j) {
  try {
    const std::string what = "WordPiece model";
    auto vocab = read_vocab(j, what);
    if (!vocab) return marvolin::error(vocab.error());
    auto unk = json_fields::get_optional_string(j, what, "unk_token");
    if (!unk) return marvolin::error(unk.error());
    auto prefix = json_fields::get_optional_string(j, what, "continuing_subword_prefix");
    if (!prefix) return marvolin::error(prefix.error());
    auto max_chars = json_fields::get_optional_size(j, what, "max_input_chars_per_word");
    if (!max_chars) return marvolin::error(max_chars.error());
    // The three defaults apply independently, each only when its own field yielded no value.
    return std::unique_ptr<Model>(new WordPiece(std::move(*vocab), unk->value_or("[UNK]"),
                                                prefix->value_or("##"), max_chars->value_or(100)));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("WordPiece model: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
