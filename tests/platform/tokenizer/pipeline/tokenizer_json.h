/*
 * Builds tokenizer.json documents in memory, loads them and encodes text, so that tests can state
 * expected ids as plain arithmetic. A test takes a document, edits its sections, passes it to load
 * and compares ids_of with lists made by range and concat. In numbered_doc the word wN has id N,
 * which is why words(4, 5) encodes to range(4, 5) between the special tokens. Failures in load and
 * ids_of are thrown, so a test that expects an error calls the Tokenizer directly.
 */
#pragma once
// Small tokenizer.json documents built in tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.h"

namespace marvolin::tokenizer::testing {

// A WordLevel model over the given words (ids in order), split on whitespace, no normalizer.
inline nlohmann::json word_level_doc(const std::vector<std::string>& words) {
  // Created as an object so that an empty word list gives {} and not null. A repeated word keeps
  // its last index.
  nlohmann::json vocab = nlohmann::json::object();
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

// Goes through the serialised text, so the parser is exercised as well.
inline Tokenizer load(const nlohmann::json& doc) {
  auto t = Tokenizer::from_json(doc.dump());
  if (!t) throw std::runtime_error(t.error());
  return std::move(*t);
}

// Encodes a batch of one and copies its row out, since the batch ends with this call.
inline std::vector<std::uint32_t> ids_of(const Tokenizer& t, const std::string& text, bool special = true) {
  auto b = t.encode_batch(std::vector<std::string>{text}, special);
  if (!b) throw std::runtime_error(b.error());
  auto s = b->ids_of(0);
  return {s.begin(), s.end()};
}

// Words w0..w29 with ids 0..29; BertProcessing adds [CLS]=100 and [SEP]=101.
inline nlohmann::json numbered_doc() {
  std::vector<std::string> words;
  for (int i = 0; i < 30; ++i) words.push_back("w" + std::to_string(i));
  nlohmann::json doc = word_level_doc(words);
  doc["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 101}}, {"cls", {"[CLS]", 100}}};
  return doc;
}

// words(0, 3) gives "w0 w1 w2", and a count of 0 gives an empty string. Numbers from 30 up are
// outside numbered_doc's vocabulary.
inline std::string words(int from, int count) {
  std::string s;
  for (int i = from; i < from + count; ++i) s += (s.empty() ? "w" : " w") + std::to_string(i);
  return s;
}

inline std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t count) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = from; i < from + count; ++i) ids.push_back(i);
  return ids;
}

inline std::vector<std::uint32_t> concat(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace marvolin::tokenizer::testing
