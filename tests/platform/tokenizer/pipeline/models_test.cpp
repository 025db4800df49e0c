// The four models, driven through make_model with small vocabularies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;
using nlohmann::json;

std::unique_ptr<Model> model(const json& j) {
  auto m = make_model(j);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? std::move(*m) : nullptr;
}

Ids run(const Model& m, std::string_view piece) {
  Ids ids;
  auto st = m.tokenize(piece, ids);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  return ids;
}

TEST(WordPiece, GreedyLongestMatchWithPrefixAndUnknownWords) {
  // No "type": read as WordPiece from its fields, as bert-base-chinese's file needs.
  auto m = model({{"unk_token", "[UNK]"},
                  {"continuing_subword_prefix", "##"},
                  {"max_input_chars_per_word", 8},
                  {"vocab", {{"[UNK]", 0}, {"un", 1}, {"##aff", 2}, {"##able", 3}, {"unaff", 4}, {"##a", 5}, {"é", 6}, {"##é", 7}}}});
  ASSERT_TRUE(m);
  struct Case {
    const char* word;
    Ids ids;
  } cases[] = {
      {"unaffable", {0}},    // 9 characters: over max_input_chars_per_word
      {"unaffabl", {0}},     // "##bl" has no match: the whole word is unknown, not a partial split
      {"unaff", {4}},        // the longest match wins over un + ##aff
      {"unaffa", {4, 5}},
      {"éé", {6, 7}},        // multi-byte characters step back whole characters
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*m, c.word), c.ids) << c.word;
}

TEST(WordPiece, MissingUnknownTokenIsAnError) {
  auto m = model({{"type", "WordPiece"}, {"vocab", {{"a", 0}}}});
  ASSERT_TRUE(m);
  Ids ids;
  auto st = m->tokenize("b", ids);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "WordPiece error: Missing [UNK] token from the vocabulary");
}

// Unigram vocabularies are lists of [piece, score]; spelled out so they do not read as objects.
json pieces(std::initializer_list<std::pair<const char*, double>> list) {
  json out = json::array();
  for (const auto& [p, score] : list) out.push_back(json::array({p, score}));
  return out;
}

json bpe_doc(json merges) {
  return {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", "<unk>"},
          {"vocab", {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"bc", 5}, {"abc", 6}}},
          {"merges", merges}};
}

TEST(Bpe, AppliesMergesByRankNotByPosition) {
  // "b c" ranks before "a b": abc becomes a + bc although "a b" is further left.
  auto by_rank = model(bpe_doc({"b c", "a b"}));
  auto reversed = model(bpe_doc({"a b", "b c"}));
  auto as_pairs = model(bpe_doc(json::array({json::array({"b", "c"}), json::array({"a", "b"})})));
  ASSERT_TRUE(by_rank && reversed && as_pairs);
  EXPECT_EQ(run(*by_rank, "abc"), (Ids{1, 5}));
  EXPECT_EQ(run(*reversed, "abc"), (Ids{4, 3}));
  EXPECT_EQ(run(*as_pairs, "abc"), (Ids{1, 5}));
  // Equal ranks: the leftmost pair merges first.
  EXPECT_EQ(run(*reversed, "abab"), (Ids{4, 4}));
}

TEST(Bpe, UnknownCharactersFusedOrNot) {
  json doc = bpe_doc({"a b"});
  auto plain = model(doc);
  doc["fuse_unk"] = true;
  auto fused = model(doc);
  doc["unk_token"] = nullptr;
  auto dropping = model(doc);
  ASSERT_TRUE(plain && fused && dropping);
  EXPECT_EQ(run(*plain, "xyab"), (Ids{0, 0, 4}));
  EXPECT_EQ(run(*fused, "xyab"), (Ids{0, 4}));
  EXPECT_EQ(run(*dropping, "xyab"), (Ids{4}));  // no unknown token: the characters vanish
}

TEST(Bpe, PrefixSuffixByteFallbackAndIgnoreMerges) {
  auto affixed = model({{"type", "BPE"},
                        {"continuing_subword_prefix", "##"},
                        {"end_of_word_suffix", "</w>"},
                        {"vocab", {{"a", 0}, {"##b", 1}, {"##c</w>", 2}, {"a##b", 9}, {"ab", 3}, {"abc</w>", 4}}},
                        {"merges", {"a ##b", "ab ##c</w>"}}});
  ASSERT_TRUE(affixed);
  // The merged token drops the prefix of its right part: a + ##b gives "ab".
  EXPECT_EQ(run(*affixed, "abc"), (Ids{4}));

  auto bytes = model({{"type", "BPE"}, {"byte_fallback", true}, {"unk_token", "<unk>"},
                      {"vocab", {{"<unk>", 0}, {"<0xC3>", 1}, {"<0xA9>", 2}, {"a", 3}}}, {"merges", json::array()}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(run(*bytes, "aé"), (Ids{3, 1, 2}));
  EXPECT_EQ(run(*bytes, "ü"), (Ids{0}));  // a byte without its token: the unknown token instead

  auto whole = model({{"type", "BPE"}, {"ignore_merges", true},
                      {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}, {"ba", 3}}}, {"merges", {"a b"}}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(run(*whole, "ba"), (Ids{3}));  // in the vocabulary as a whole: no merging
}

TEST(Unigram, BestSegmentationAndFusedUnknowns) {
  auto m = model({{"type", "Unigram"},
                  {"unk_id", 0},
                  {"vocab", pieces({{"<unk>", 0.0}, {"a", -1.0}, {"b", -1.0}, {"ab", -3.0}, {"abc", -1.5}, {"c", -4.0}})}});
  ASSERT_TRUE(m);
  EXPECT_EQ(run(*m, "ab"), (Ids{1, 2}));    // -2 beats "ab" at -3
  EXPECT_EQ(run(*m, "abc"), (Ids{4}));      // -1.5 beats a+b+c at -6
  EXPECT_EQ(run(*m, "axyb"), (Ids{1, 0, 2}));  // x and y fused into one unknown
}

// The piece table is also the id lookup: a repeated piece keeps its last id, pieces sharing
// prefixes and bytes above 0x7F stay apart, and a very long piece loads and is found.
TEST(Unigram, PieceLookup) {
  const std::string long_piece(5000, 'z');
  json vocab = pieces({{"<unk>", 0.0}, {"ab", -1.0}, {"a", -2.0}, {"ab", -1.5}, {"\xC3\xA9", -1.0}, {"\xC3", -1.0}});
  vocab.push_back(json::array({long_piece, -1.0}));
  auto m = model({{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->token_to_id("ab"), 3u);
  EXPECT_EQ(m->token_to_id("a"), 2u);
  EXPECT_EQ(m->token_to_id("\xC3\xA9"), 4u);
  EXPECT_EQ(m->token_to_id("\xC3"), 5u);
  EXPECT_EQ(m->token_to_id(long_piece), 6u);
  EXPECT_EQ(m->token_to_id("b"), std::nullopt);
  EXPECT_EQ(m->token_to_id(""), std::nullopt);
  EXPECT_EQ(run(*m, "ab\xC3\xA9" + long_piece), (Ids{3, 4, 6}));
}

TEST(Unigram, ByteFallbackAndMissingUnknownId) {
  auto bytes = model({{"type", "Unigram"}, {"unk_id", 0}, {"byte_fallback", true},
                      {"vocab", pieces({{"<unk>", 0.0}, {"a", -1.0}, {"<0xC3>", -5.0}, {"<0xA9>", -5.0}})}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(run(*bytes, "aé"), (Ids{1, 2, 3}));

  auto no_unk = model({{"type", "Unigram"}, {"vocab", pieces({{"a", -1.0}})}});
  ASSERT_TRUE(no_unk);
  Ids ids;
  auto st = no_unk->tokenize("b", ids);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Encountered an unknown token but `unk_id` is missing");
}

TEST(WordLevel, LookupOrUnknown) {
  auto m = model({{"type", "WordLevel"}, {"vocab", {{"hello", 0}, {"[UNK]", 1}}}, {"unk_token", "[UNK]"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(run(*m, "hello"), (Ids{0}));
  EXPECT_EQ(run(*m, "bye"), (Ids{1}));
  auto no_unk = model({{"type", "WordLevel"}, {"vocab", {{"hello", 0}}}});
  Ids ids;
  EXPECT_FALSE(no_unk->tokenize("bye", ids).has_value());
}

}  // namespace
}  // namespace marvolin::tokenizer
