// Padding of a batch: stored compactly, materialised as the padded encodings.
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

// The three rows come to 3, 12 and 2 ids once [CLS] and [SEP] are added, so they fall below and
// above the padded length of 8. Changing the texts changes each sum below.
TEST(Padding, CompactBatchMaterializesLikeThePaddedOne) {
  json doc = numbered_doc();
  doc["padding"] = {{"strategy", {{"Fixed", 5}}}, {"direction", "Left"}, {"pad_to_multiple_of", 4},
                    {"pad_id", 7}, {"pad_type_id", 1}, {"pad_token", "<pad>"}};
  Tokenizer t = load(doc);
  ASSERT_TRUE(t.padding().has_value());
  EXPECT_EQ(t.padding()->fixed_length, 5u);

  std::vector<std::string> texts{"w3", words(0, 10), ""};
  auto b = t.encode_batch(texts);
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ(b->padded_to, 8u);  // 5 rounded up to a multiple of 4
  EXPECT_EQ(b->ids.size(), 3u + 12u + 2u);  // padding is not stored
  auto first = b->materialize(0);
  // Left padding puts 8 - 3 = 5 pad entries before the text. Each carries pad id 7, pad type id 1
  // and mask 0, while real tokens keep type 0 and mask 1.
  EXPECT_EQ(first.ids, (Ids{7, 7, 7, 7, 7, 100, 3, 101}));
  EXPECT_EQ(first.type_ids, (Ids{1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(first.attention_mask, (Ids{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(b->materialize(1).ids.size(), 12u);  // longer than the target: left as it is
  // The empty text still holds [CLS] and [SEP], which leaves 8 - 2 = 6 pads in front.
  EXPECT_EQ(b->pad_before(2), 6u);

  // No fixed length and no multiple: the target now comes from the batch itself, and the new
  // settings apply from the next encode on.
  t.set_padding(PaddingParams{std::nullopt, Direction::Right, std::nullopt, 0, 0, "[PAD]"});
  b = t.encode_batch(texts);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->padded_to, 12u);  // the longest in the batch
  EXPECT_EQ(b->materialize(0).attention_mask, concat({{1, 1, 1}, Ids(9, 0)}));

  // With no rows there is no longest one to measure, yet the call must succeed.
  auto empty = t.encode_batch(std::vector<std::string>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
}

// Only the strategy is given, so the direction and pad token checked here are the defaults.
TEST(Padding, SettingsReadFromTheFile) {
  json doc = numbered_doc();
  doc["padding"] = {{"strategy", "BatchLongest"}};
  Tokenizer t = load(doc);
  ASSERT_TRUE(t.padding().has_value());
  EXPECT_EQ(t.padding()->fixed_length, std::nullopt);
  EXPECT_EQ(t.padding()->direction, Direction::Right);
  EXPECT_EQ(t.padding()->pad_token, "[PAD]");

  // message_part is a substring the load error must contain. The pad id 4294967296 is 2^32, one
  // more than a 32-bit id can hold.
  struct Case {
    const char* name;
    json padding;
    const char* message_part;
  } cases[] = {
      {"not an object", "BatchLongest", "padding"},
      {"negative fixed length", {{"strategy", {{"Fixed", -4}}}}, "Fixed"},
      {"pad id out of range", {{"pad_id", 4294967296ull}}, "out of range"},
      {"pad token not a string", {{"pad_token", 0}}, "pad_token"},
      {"unknown direction", {{"direction", "Up"}}, "unknown direction"},
  };
  // Only the padding section changes between rounds; the rest of the document is the one that
  // loaded above.
  for (const auto& c : cases) {
    doc["padding"] = c.padding;
    auto r = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace marvolin::tokenizer
