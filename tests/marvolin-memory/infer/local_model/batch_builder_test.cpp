// Groups of sequences as the encoder takes them: budget cuts, empty sequences, token types and
// the position rule of each model family.
#include "marvolin-memory/src/infer/local_model/batch_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marvolin::memory {
namespace {

using Ids = std::vector<std::uint32_t>;

// Sequence i has ids 10*i+1, 10*i+2, ...; its second half has token type 1.
tokenizer::BatchEncoding encoding(const std::vector<std::size_t>& lengths, std::size_t padded_to = 0,
                                  tokenizer::Direction direction = tokenizer::Direction::Right) {
  tokenizer::BatchEncoding enc;
  // The leading 0 lets sequence i span offsets[i] to offsets[i + 1]. Lengths {2, 0, 3} give
  // offsets {0, 2, 2, 5}: an empty sequence repeats the offset before it.
  enc.offsets.push_back(0);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    for (std::size_t j = 0; j < lengths[i]; ++j) {
      enc.ids.push_back(static_cast<std::uint32_t>(10 * i + j + 1));
      // The halving rounds down: three tokens get types 0, 1, 1, and a single token gets type 1.
      enc.type_ids.push_back(j >= lengths[i] / 2 ? 1u : 0u);
    }
    enc.offsets.push_back(enc.ids.size());
  }
  enc.padded_to = padded_to;
  enc.pad_direction = direction;
  // Padding id 7 and type 3 occur in no sequence of the cases below, so a padding token put in for
  // an empty pair can be told from real ones.
  enc.pad_id = 7;
  enc.pad_type_id = 3;
  return enc;
}

// The expected content of one TokenGroup. Members are sequence indices in the whole encoding,
// while offsets start again from 0 in each group.
struct Group {
  std::vector<std::size_t> members, offsets;
  Ids ids, types, positions;
};

TEST(BatchBuilder, GroupsInOrder) {
  using tokenizer::Direction;
  // The default rule counts positions from 0; {true, 1} counts from 1 + 1 = 2.
  const PositionRule bert{}, roberta{true, 1};
  struct Case {
    const char* name;
    tokenizer::BatchEncoding enc;
    BatchLayout layout;
    std::vector<Group> want;
  };
  // With a budget of 5, lengths 2, 0 and 3 fill the first group exactly, 4 starts a new one, and 6
  // is over the budget but still gets a group of its own. In a row padded on the left to 4, a
  // sequence of 2 starts at position 4 - 2 = 2.
  const Case cases[] = {
      {"budget cuts; empty texts left out; a longer text alone; types all 0",
       encoding({2, 0, 3, 4, 6}),
       {.positions = bert, .token_budget = 5},
       {{{0, 2}, {0, 2, 5}, {1, 2, 21, 22, 23}, {0, 0, 0, 0, 0}, {0, 1, 0, 1, 2}},
        {{3}, {0, 4}, {31, 32, 33, 34}, {0, 0, 0, 0}, {0, 1, 2, 3}},
        {{4}, {0, 6}, {41, 42, 43, 44, 45, 46}, {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}}}},
      {"only empty texts: no group", encoding({0, 0}), {.positions = bert}, {}},
      {"left padding shifts the positions of the padded row",
       encoding({2, 4}, 4, Direction::Left),
       {.positions = bert},
       {{{0, 1}, {0, 2, 6}, {1, 2, 11, 12, 13, 14}, {0, 0, 0, 0, 0, 0}, {2, 3, 0, 1, 2, 3}}}},
      {"right padding keeps them", encoding({2}, 4), {.positions = bert}, {{{0}, {0, 2}, {1, 2}, {0, 0}, {0, 1}}}},
      {"pairs: type ids kept; an empty pair is one padding token at position 0",
       encoding({4, 0, 2}),
       {.positions = bert, .token_types = true, .empty_as_padding = true},
       {{{0, 1, 2}, {0, 4, 5, 7}, {1, 2, 3, 4, 7, 21, 22}, {0, 0, 1, 1, 3, 0, 1}, {0, 1, 2, 3, 0, 0, 1}}}},
      {"RoBERTa family: from pad_token_id + 1 whatever the padding; an empty pair there too",
       encoding({2, 0}, 4, Direction::Left),
       {.positions = roberta, .token_types = true, .empty_as_padding = true},
       {{{0, 1}, {0, 2, 3}, {1, 2, 7}, {0, 1, 3}, {2, 3, 2}}}},
      {"an empty pair costs one token of the budget",
       encoding({2, 0, 1}),
       {.positions = bert, .token_types = true, .empty_as_padding = true, .token_budget = 3},
       {{{0, 1}, {0, 2, 3}, {1, 2, 7}, {0, 1, 3}, {0, 1, 0}}, {{2}, {0, 1}, {21}, {1}, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchBuilder builder(c.enc, c.layout);
    // One group object serves all calls, so next() has to replace what the previous call left in
    // it.
    TokenGroup g;
    for (const Group& want : c.want) {
      auto more = builder.next(g);
      ASSERT_TRUE(more.has_value()) << more.error();
      ASSERT_TRUE(*more);
      EXPECT_EQ(g.members, want.members);
      EXPECT_EQ(g.offsets, want.offsets);
      EXPECT_EQ(g.ids, want.ids);
      EXPECT_EQ(g.type_ids, want.types);
      EXPECT_EQ(g.positions, want.positions);
      EXPECT_TRUE(g.view().check_shape().has_value());
    }
    // The end is a successful result holding false, distinct from an error, and the group is left
    // empty.
    auto end = builder.next(g);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(*end);
    EXPECT_TRUE(g.members.empty() && g.ids.empty());
  }
}

TEST(BatchBuilder, PositionsBeyond32BitsAreAnError) {
  const auto enc = encoding({2});
  struct Case {
    PositionRule rule;
    const char* want;
  };
  // The start is pad id + 1, reported without wrapping to 0. Start plus token count must stay
  // within UINT32_MAX: 4294967294 + 2 is one too many, while the case after the loop, 4294967293 +
  // 2 = 4294967295, just fits.
  const Case cases[] = {
      {{true, UINT32_MAX}, "position ids from 4294967296 for 2 tokens exceed the position table"},
      {{true, UINT32_MAX - 2}, "position ids from 4294967294 for 2 tokens exceed the position table"},
  };
  for (const Case& c : cases) {
    BatchBuilder builder(enc, {.positions = c.rule});
    TokenGroup g;
    auto r = builder.next(g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // The last position that still fits.
  BatchBuilder fits(enc, {.positions = {true, UINT32_MAX - 3}});
  TokenGroup g;
  auto r = fits.next(g);
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(g.positions, (Ids{UINT32_MAX - 2, UINT32_MAX - 1}));
}

}  // namespace
}  // namespace marvolin::memory
