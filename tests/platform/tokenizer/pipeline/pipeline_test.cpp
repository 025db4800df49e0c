// The whole pipeline on small tokenizer.json documents: added tokens, batch errors and order
// (truncation and padding have their own files).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/tokenizer/pipeline/tokenizer_json.h"

namespace marvolin::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;
using nlohmann::json;
using testing::ids_of;
using testing::load;
using testing::numbered_doc;
using testing::word_level_doc;
using testing::words;

json added(const std::string& content, json extra = json::object()) {
  json t = {{"id", 0}, {"content", content}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
            {"normalized", false}, {"special", true}};
  t.update(extra);
  return t;
}

TEST(AddedTokens, MatchingRules) {
  // No pre-tokenizer: each section between added tokens reaches the model whole, so the
  // spaces an added token strips (or leaves) show in the ids. Added tokens get ids from 12.
  json doc = word_level_doc({"<unk>", "hello", " world", "world", "hello ", "ab", "a", "b", "cat", "cats", "xcat", " "});
  doc["pre_tokenizer"] = nullptr;
  doc["normalizer"] = {{"type", "Lowercase"}};
  struct Case {
    const char* name;
    json tokens;
    const char* text;
    Ids ids;
  } cases[] = {
      {"plain split", {added("[M]")}, "hello [M] world", {4, 12, 2}},
      {"lstrip takes the space before", {added("[M]", {{"lstrip", true}})}, "hello [M] world", {1, 12, 2}},
      {"both strips", {added("[M]", {{"lstrip", true}, {"rstrip", true}})}, "hello [M] world", {1, 12, 3}},
      {"inside a word", {added("[M]")}, "a[M]b", {6, 12, 7}},
      {"leftmost longest", {added("<b>"), added("<b><i>")}, "a<b><i>b", {6, 13, 7}},
      {"normalized token matches the normalised text", {added("HeLLo", {{"normalized", true}, {"special", false}})},
       "HELLO world", {12, 2}},
      {"raw token must match the raw text", {added("HeLLo")}, "HELLO world", {0}},
      {"single word alone", {added("cat", {{"single_word", true}})}, "cat", {8}},
      {"single word not inside a word", {added("cat", {{"single_word", true}})}, "cats", {9}},
      {"single word not at a word's end", {added("cat", {{"single_word", true}})}, "xcat", {10}},
  };
  for (const auto& c : cases) {
    doc["added_tokens"] = c.tokens;
    auto t = Tokenizer::from_json(doc.dump());
    ASSERT_TRUE(t.has_value()) << c.name << ": " << (t ? "" : t.error());
    EXPECT_EQ(ids_of(*t, c.text), c.ids) << c.name;
  }
}

TEST(Batch, OrderKeptAndFirstFailingInputReported) {
  Tokenizer t = load(numbered_doc());
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(words(i % 20, 1 + i % 9));
  auto b = t.encode_batch(texts);
  ASSERT_TRUE(b.has_value());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto got = b->ids_of(i);
    EXPECT_EQ(Ids(got.begin(), got.end()), ids_of(t, texts[i])) << i;
  }

  ASSERT_TRUE(t.set_truncation(TruncationParams{4, TruncationStrategy::OnlySecond, Direction::Right, 0}).has_value());
  std::vector<std::string> mixed(100, "w1");
  mixed[70] = "w1 \xff";      // not UTF-8
  mixed[90] = words(0, 5);  // too long for only_second without a pair
  auto failed = t.encode_batch(mixed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "input is not valid UTF-8");
  std::swap(mixed[70], mixed[90]);
  failed = t.encode_batch(mixed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Truncation error: Second sequence not provided");
}

TEST(Batch, TokenToIdSeesAddedTokensFirst) {
  json doc = numbered_doc();
  doc["added_tokens"] = {added("[M]"), added("w4")};
  Tokenizer t = load(doc);
  EXPECT_EQ(t.token_to_id("[M]"), 30u);  // appended after the model's 30 words
  EXPECT_EQ(t.token_to_id("w4"), 4u);    // already in the vocabulary: keeps its id
  EXPECT_EQ(t.token_to_id("w29"), 29u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

}  // namespace
}  // namespace marvolin::tokenizer
