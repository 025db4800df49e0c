/*
 * Builds small tokenizer definitions as JSON in memory and turns them into Tokenizer objects
 * without a file. A test takes word_level_doc, edits the fields it needs, passes the result to
 * load and reads plain ids through ids_of. Both helpers turn errors into exceptions, so a test
 * that expects an error calls the Tokenizer itself.
 */
#pragma once
// Small tokenizer.json documents built in tests.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.h"

namespace marvolin::tokenizer::testing {

// A WordLevel model over the given words (ids in order), split on whitespace, no normalizer.
inline nlohmann::json word_level_doc(const std::vector<std::string>& words) {
  nlohmann::json vocab = nlohmann::json::object();
  // A repeated word keeps its last index, as the assignment overwrites the earlier one.
  for (std::size_t i = 0; i < words.size(); ++i) vocab[words[i]] = i;
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", nlohmann::json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
          {"post_processor", nullptr},
          {"decoder", nullptr},
          {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}}};
}

inline Tokenizer load(const nlohmann::json& doc) {
  auto t = Tokenizer::from_json(doc.dump());
  if (!t) throw std::runtime_error(t.error());
  return std::move(*t);
}

inline std::vector<std::uint32_t> ids_of(const Tokenizer& t, const std::string& text, bool special = true) {
  auto b = t.encode_batch(std::vector<std::string>{text}, special);
  if (!b) throw std::runtime_error(b.error());
  // Copied into a vector below, because the batch ends with this function.
  auto s = b->ids_of(0);
  return {s.begin(), s.end()};
}

}  // namespace marvolin::tokenizer::testing
