// Truncation of single sequences and pairs, with BertProcessing taking room for its special
// tokens, and the settings that are refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/tokenizer/pipeline/tokenizer_json.h"

namespace marvolin::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;
using nlohmann::json;
using testing::concat;
using testing::ids_of;
using testing::load;
using testing::numbered_doc;
using testing::range;
using testing::words;

// Each row is one pair. With max_length 10 the three special tokens leave 7 ids for text, and with
// 8 they leave 5. When neither side fits in half of 7, A gets 3 and B gets 4. When one side is
// short, as with 2 words, it stays whole and the other takes the remaining 5.
TEST(Truncation, PairStrategies) {
  Tokenizer t = load(numbered_doc());
  // max_length counts the three special tokens of a pair.
  struct Case {
    const char* name;
    // OnlyFirst and OnlySecond cut one side and leave the other whole. At max_length 8, A's 4
    // words leave B one id, which is accepted. A's 5 words would leave B none, which is the error
    // row.
    TruncationStrategy strategy;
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
    // The tokenizer is shared by all rows, so each one replaces the settings of the row before.
    ASSERT_TRUE(t.set_truncation(TruncationParams{c.max_length, c.strategy, Direction::Right, 0}).has_value());
    // B starts at w10 and A has at most 8 words, so an id tells which side it came from.
    std::vector<std::pair<std::string, std::string>> pairs{{words(0, c.a), words(10, c.b)}};
    auto b = t.encode_pair_batch(pairs);
    // An empty id list marks a row that must fail; no successful row can have one, because the
    // special tokens are always present.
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
  // Room for text is 5 - 2 = 3. Left cuts from the start, so w3, w4 and w5 remain; without special
  // tokens all 5 places go to text and only w0 is lost.
  ASSERT_TRUE(t.set_truncation(TruncationParams{5, TruncationStrategy::LongestFirst, Direction::Left, 0}).has_value());
  EXPECT_EQ(ids_of(t, words(0, 6)), concat({{100}, range(3, 3), {101}}));  // the end is kept
  EXPECT_EQ(ids_of(t, words(0, 6), false), range(1, 5));                   // no room taken without specials

  // A max_length below the special tokens leaves no room for text (never "no truncation").
  ASSERT_TRUE(t.set_truncation(TruncationParams{1, TruncationStrategy::LongestFirst, Direction::Right, 0}).has_value());
  // 1 - 2 must be held at zero, since an unsigned wrap would give a huge limit and keep the whole
  // text. Both special tokens are still added, so the result is longer than max_length.
  EXPECT_EQ(ids_of(t, words(0, 6)), (Ids{100, 101}));

  // OnlySecond is an error for a single sequence only when something has to be cut: 2 + 2 ids fit
  // in 5, 6 + 2 do not.
  ASSERT_TRUE(t.set_truncation(TruncationParams{5, TruncationStrategy::OnlySecond, Direction::Right, 0}).has_value());
  EXPECT_EQ(ids_of(t, words(0, 2)), concat({{100}, range(0, 2), {101}}));  // fits: no error
  // Calls encode_batch itself because ids_of would throw on the failure being checked.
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

TEST(Truncation, SettingsReadFromTheFile) {
  json doc = numbered_doc();
  doc["truncation"] = {{"max_length", 7}, {"strategy", "OnlyFirst"}, {"direction", "Left"}, {"stride", 2}};
  Tokenizer t = load(doc);
  ASSERT_TRUE(t.truncation().has_value());
  EXPECT_EQ(t.truncation()->max_length, 7u);
  EXPECT_EQ(t.truncation()->strategy, TruncationStrategy::OnlyFirst);
  EXPECT_EQ(t.truncation()->direction, Direction::Left);
  EXPECT_EQ(t.truncation()->stride, 2u);
  // Shows that the loaded settings are applied and not merely stored: 7 - 2 leaves 5 ids, and Left
  // keeps the last five of nine words, w4 to w8.
  EXPECT_EQ(ids_of(t, words(0, 9)), concat({{100}, range(4, 5), {101}}));

  // message_part is the piece of the load error that names the faulty field or value. The row with
  // only a strategy shows that max_length has no default.
  struct Case {
    const char* name;
    json truncation;
    const char* message_part;
  } cases[] = {
      {"not an object", json::array({1}), "truncation"},
      {"no max_length", {{"strategy", "LongestFirst"}}, "max_length"},
      {"negative max_length", {{"max_length", -1}}, "max_length"},
      {"stride not a number", {{"max_length", 5}, {"stride", "2"}}, "stride"},
      {"unknown direction", {{"max_length", 5}, {"direction", "Middle"}}, "unknown direction"},
  };
  // Only the truncation section is replaced, so the rest of the document stays one that loads.
  for (const auto& c : cases) {
    doc["truncation"] = c.truncation;
    auto r = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace marvolin::tokenizer
