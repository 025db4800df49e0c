// The whole pipeline on small tokenizer.json documents: added tokens, truncation, padding,
// batch errors and order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tokenizer/pipeline/tokenizer_json.h"

namespace marvolin::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;
using nlohmann::json;
using testing::ids_of;
using testing::load;
using testing::word_level_doc;

// One added_tokens entry, with `extra` overriding any field. The id of 0 is only a filler: the
// tests expect ids that follow from the content and the vocabulary, not from this field.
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
  // Replaces the whitespace split that word_level_doc sets.
  doc["pre_tokenizer"] = nullptr;
  // Lowercasing separates the two ways of matching. A normalized "HeLLo" is found in "HELLO world"
  // and leaves " world", id 2; a raw one is not, so the whole text "hello world" reaches the model
  // and becomes <unk>, id 0.
  doc["normalizer"] = {{"type", "Lowercase"}};
  struct Case {
    const char* name;
    json tokens;
    const char* text;
    // Expected ids are positions in the word list above. In the plain split "hello " is 4 and "
    // world" is 2; once lstrip takes the space the first section is "hello", id 1, and with rstrip
    // too the last is "world", id 3. "cat" is already a vocabulary word, so as an added token it
    // keeps 8. Were it matched inside "cats", the result would start with 8 instead of being the
    // single id 9.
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
    // Replaces the previous case's tokens, and a new tokenizer is built from the document, so new
    // ids start at 12 again in each case.
    doc["added_tokens"] = c.tokens;
    auto t = Tokenizer::from_json(doc.dump());
    ASSERT_TRUE(t.has_value()) << c.name << ": " << (t ? "" : t.error());
    EXPECT_EQ(ids_of(*t, c.text), c.ids) << c.name;
  }
}

// Words w0..w29 with ids 0..29; BertProcessing adds [CLS]=100 and [SEP]=101.
json numbered_doc() {
  std::vector<std::string> words;
  for (int i = 0; i < 30; ++i) words.push_back("w" + std::to_string(i));
  json doc = word_level_doc(words);
  // 100 and 101 lie outside the word ids, so a special token cannot be mistaken for a word in an
  // expected list.
  doc["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 101}}, {"cls", {"[CLS]", 100}}};
  return doc;
}

// words(3, 2) gives "w3 w4", and a count of 0 gives an empty string. Its arguments mirror range
// below, so words(a, n) is expected to encode to range(a, n) between the special tokens.
std::string words(int from, int count) {
  std::string s;
  for (int i = from; i < from + count; ++i) s += (s.empty() ? "w" : " w") + std::to_string(i);
  return s;
}

Ids range(std::uint32_t from, std::uint32_t count) {
  Ids ids;
  for (std::uint32_t i = from; i < from + count; ++i) ids.push_back(i);
  return ids;
}

Ids concat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Truncation, PairStrategies) {
  Tokenizer t = load(numbered_doc());
  // max_length counts the three special tokens of a pair.
  struct Case {
    const char* name;
    TruncationStrategy strategy;
    // A limit of 10 leaves 7 words. With 4 and 6 words both are over half, so the first keeps 3
    // and the second 4; with 2 and 8 the first stays whole and the second keeps 5. Under
    // only_second a limit of 8 leaves 5 words: a first text of 4 leaves one for the second, while
    // a first text of 5 leaves none, which is the error case.
    std::size_t max_length;
    int a, b;  // word counts; A uses w0.., B uses w10..
    Ids ids;   // empty: the error below
    const char* error;
  } cases[] = {
      {"fits", TruncationStrategy::LongestFirst, 20, 4, 6, concat({{100}, range(0, 4), {101}, range(10, 6), {101}}), ""},
      // Both over half: the first gets max/2, the second the rest.
      {"longest first both cut", TruncationStrategy::LongestFirst, 10, 4, 6, concat({{100}, range(0, 3), {101}, range(10, 4), {101}}), ""},
      {"longest first second cut", TruncationStrategy::LongestFirst, 10, 2, 8, concat({{100}, range(0, 2), {101}, range(10, 5), {101}}), ""},
      {"longest first first cut", TruncationStrategy::LongestFirst, 10, 8, 2, concat({{100}, range(0, 5), {101}, range(10, 2), {101}}), ""},
      {"only first", TruncationStrategy::OnlyFirst, 8, 6, 2, concat({{100}, range(0, 3), {101}, range(10, 2), {101}}), ""},
      {"only second leaves one", TruncationStrategy::OnlySecond, 8, 4, 6, concat({{100}, range(0, 4), {101}, range(10, 1), {101}}), ""},
      {"only second too short", TruncationStrategy::OnlySecond, 8, 5, 6, {},
       "Truncation error: Sequence to truncate too short to respect the provided max_length"},
  };
  for (const auto& c : cases) {
    // The same tokenizer serves all cases, so each one must set its own truncation before
    // encoding.
    ASSERT_TRUE(t.set_truncation(TruncationParams{c.max_length, c.strategy, Direction::Right, 0}).has_value());
    // The second text starts at w10, so the ids show which of the two a surviving word came from.
    std::vector<std::pair<std::string, std::string>> pairs{{words(0, c.a), words(10, c.b)}};
    auto b = t.encode_pair_batch(pairs);
    // The error case must leave the loop here, since the checks below read a value that a failed
    // result does not have.
    if (c.ids.empty()) {
      ASSERT_FALSE(b.has_value()) << c.name;
      EXPECT_EQ(b.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error();
    auto ids = b->ids_of(0);
    EXPECT_EQ(Ids(ids.begin(), ids.end()), c.ids) << c.name;
  }
}

TEST(Truncation, SingleSequences) {
  Tokenizer t = load(numbered_doc());
  ASSERT_TRUE(t.set_truncation(TruncationParams{5, TruncationStrategy::LongestFirst, Direction::Left, 0}).has_value());
  // Five less two special tokens leaves three words, and cutting on the left drops w0 to w2.
  EXPECT_EQ(ids_of(t, words(0, 6)), concat({{100}, range(3, 3), {101}}));  // the end is kept
  // Without special tokens all five places go to words, so only w0 is dropped.
  EXPECT_EQ(ids_of(t, words(0, 6), false), range(1, 5));                   // no room taken without specials

  // A max_length below the special tokens leaves no room for text (never "no truncation").
  ASSERT_TRUE(t.set_truncation(TruncationParams{1, TruncationStrategy::LongestFirst, Direction::Right, 0}).has_value());
  // The two special tokens remain although together they exceed the limit of 1.
  EXPECT_EQ(ids_of(t, words(0, 6)), (Ids{100, 101}));

  ASSERT_TRUE(t.set_truncation(TruncationParams{5, TruncationStrategy::OnlySecond, Direction::Right, 0}).has_value());
  // Two words and two special tokens make 4, within 5, so the missing second sequence does not
  // matter. The six words below need 8, and only then does the strategy fail.
  EXPECT_EQ(ids_of(t, words(0, 2)), concat({{100}, range(0, 2), {101}}));  // fits: no error
  // Encodes directly because ids_of would turn the error into an exception.
  auto b = t.encode_batch(std::vector<std::string>{words(0, 6)});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "Truncation error: Second sequence not provided");
}

TEST(Truncation, StrideMustStayBelowTheRoomLeft) {
  Tokenizer t = load(numbered_doc());
  EXPECT_TRUE(t.set_truncation(TruncationParams{10, TruncationStrategy::LongestFirst, Direction::Right, 8}).has_value());
  auto st = t.set_truncation(TruncationParams{10, TruncationStrategy::LongestFirst, Direction::Right, 9});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(),
            "tokenizer stride set to 9, which is greater than or equal to its effective max length of 8 (= 10 "
            "original max length - 2 added special tokens), ");
  EXPECT_EQ(t.truncation()->stride, 8u);  // a refused setting leaves the previous one
}

TEST(Padding, CompactBatchMaterializesLikeThePaddedOne) {
  json doc = numbered_doc();
  // The padding comes from the document here, which also covers parsing it; further down
  // set_padding replaces it.
  doc["padding"] = {{"strategy", {{"Fixed", 5}}}, {"direction", "Left"}, {"pad_to_multiple_of", 4},
                    {"pad_id", 7}, {"pad_type_id", 1}, {"pad_token", "<pad>"}};
  Tokenizer t = load(doc);
  ASSERT_TRUE(t.padding().has_value());
  EXPECT_EQ(t.padding()->fixed_length, 5u);

  // With [CLS] and [SEP] these encode to 3, 12 and 2 ids, so against a target of 8 one is longer
  // and two are shorter.
  std::vector<std::string> texts{"w3", words(0, 10), ""};
  auto b = t.encode_batch(texts);
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ(b->padded_to, 8u);  // 5 rounded up to a multiple of 4
  EXPECT_EQ(b->ids.size(), 3u + 12u + 2u);  // padding is not stored
  auto first = b->materialize(0);
  // Three real ids leave five places, filled on the left with the document's pad id 7 and, below,
  // pad type 1 and mask 0.
  EXPECT_EQ(first.ids, (Ids{7, 7, 7, 7, 7, 100, 3, 101}));
  EXPECT_EQ(first.type_ids, (Ids{1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(first.attention_mask, (Ids{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(b->materialize(1).ids.size(), 12u);  // longer than the target: left as it is
  // The empty text holds two special tokens, so 8 - 2 places come before them.
  EXPECT_EQ(b->pad_before(2), 6u);

  // No fixed length means the target follows the batch, and no multiple means it is not rounded.
  t.set_padding(PaddingParams{std::nullopt, Direction::Right, std::nullopt, 0, 0, "[PAD]"});
  b = t.encode_batch(texts);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->padded_to, 12u);  // the longest in the batch
  // Ids(9, 0) is nine zeros, the padding after three real ids in a row of 12.
  EXPECT_EQ(b->materialize(0).attention_mask, concat({{1, 1, 1}, Ids(9, 0)}));

  // A batch without texts is a valid result, even though there is no longest entry to pad to.
  auto empty = t.encode_batch(std::vector<std::string>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

TEST(Batch, OrderKeptAndFirstFailingInputReported) {
  Tokenizer t = load(numbered_doc());
  std::vector<std::string> texts;
  // Lengths run from 1 to 9 and starts from w0 to w19, so neighbouring inputs differ and no word
  // goes past w27, inside the vocabulary.
  for (int i = 0; i < 200; ++i) texts.push_back(words(i % 20, 1 + i % 9));
  auto b = t.encode_batch(texts);
  ASSERT_TRUE(b.has_value());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto got = b->ids_of(i);
    // Each text is encoded again on its own: its place in a batch must not change its ids.
    EXPECT_EQ(Ids(got.begin(), got.end()), ids_of(t, texts[i])) << i;
  }

  // Room for two words beside the special tokens, so "w1" fits and the five-word text does not.
  ASSERT_TRUE(t.set_truncation(TruncationParams{4, TruncationStrategy::OnlySecond, Direction::Right, 0}).has_value());
  std::vector<std::string> mixed(100, "w1");
  mixed[70] = "w1 \xff";      // not UTF-8
  mixed[90] = words(0, 5);  // too long for only_second without a pair
  auto failed = t.encode_batch(mixed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "input is not valid UTF-8");
  // Now the truncation failure sits at 70 and the bad bytes at 90. The reported error must change
  // with them, which shows that position decides and not the kind of error.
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
  // An unknown word gives no id at all, rather than that of an unknown token.
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

}  // namespace
}  // namespace marvolin::tokenizer
