#pragma once
// The "added_tokens" of tokenizer.json: tokens matched in the text before the model runs,
// leftmost-longest, on the raw text (normalized false) or on the normalised text (true).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

struct AddedToken {
  std::string content;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

class AddedVocabulary {
 public:
  // A piece of the text: an added token (id set) or text for the normalizer and model.
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::uint32_t> id;
  };

  AddedVocabulary() = default;

  // Builds from the "added_tokens" array (null or absent: none). Ids are taken from the model's
  // vocabulary, or appended after it, as the reference library assigns them.
  static Result<AddedVocabulary> from_json(const nlohmann::json& tokens, const Model& model,
                                           const Normalizer* normalizer);

  // Splits text on the tokens matched against the raw text; the pieces cover text in order.
  void split_raw(std::string_view text, std::vector<Piece>& out) const { split(raw_, text, out); }
  // The same for the tokens matched against normalised text.
  void split_normalized(std::string_view text, std::vector<Piece>& out) const { split(normalized_, text, out); }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  bool empty() const { return by_content_.empty(); }

 private:
  // Byte trie over token contents; pattern order breaks ties between equal contents.
  struct Matcher {
    struct Node {
      std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
      std::int64_t id = -1;                                           // token id ending here
    };
    std::vector<Node> nodes{Node{}};
    std::array<std::uint32_t, 256> root{};  // child of the root for each first byte, 0 if none
    void insert(std::string_view key, std::uint32_t id);
    // Length of the longest key starting at text[pos] and its id; length 0 if none.
    std::pair<std::size_t, std::uint32_t> longest_at(std::string_view text, std::size_t pos) const;
    bool empty() const { return nodes.size() == 1; }
  };

  void split(const Matcher& m, std::string_view text, std::vector<Piece>& out) const;

  std::unordered_map<std::string, std::uint32_t> by_content_;
  std::unordered_map<std::uint32_t, AddedToken> by_id_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace marvolin::tokenizer
