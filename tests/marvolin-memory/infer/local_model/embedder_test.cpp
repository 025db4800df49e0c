/*
 * Embeds texts with a small local model and checks the vectors, the usage that is booked and the
 * text of errors. Calls that must succeed go through embed_ok, calls whose result is inspected go
 * through embed_texts, and the sink and polling tests drive poll themselves. Tests that need a
 * different model edit a temporary copy of the snapshot before loading it. Usage is looked up by
 * model id and adds up over calls, so the tests that count it each load under an id of their own.
 */
#include "marvolin-memory/src/infer/local_model/embedder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/marvolin-memory/infer/local_model/model_test_util.h"
#include "tests/marvolin-memory/infer/local_model/snapshot_util.h"
#include "tests/support/fixtures.h"

namespace marvolin::memory {
namespace {

using namespace marvolin::testing;

TEST(LocalEmbedder, MatchesTheReferenceVectors) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  auto e = load_ok<LocalEmbedder>(dir, "test/tiny-embedder");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dim(), 32u);
  EXPECT_EQ(e->model_id(), "test/tiny-embedder");

  std::ifstream in(dir / "expected_text.jsonl");
  std::string line;
  int cases = 0;
  // As each line is a separate case, an unreadable file would simply give no cases; the final
  // count check makes that a failure.
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line);
    SCOPED_TRACE(c["name"].get<std::string>());
    auto got = embed_ok(*e, c["texts"].get<std::vector<std::string>>());
    auto want = c["vectors"].get<std::vector<std::vector<float>>>();
    ASSERT_EQ(got.size(), want.size());
    // The largest difference of any single component is what counts, so one wrong value cannot be
    // averaged away by the others.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(max_abs_diff(got[i], want[i]), 1e-5f) << "text " << i;
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

// A text's vector must not depend on what else is in the call: its neighbours, their lengths,
// its place, or the group the call's tokens are split into.
TEST(LocalEmbedder, VectorsDoNotDependOnTheBatch) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  auto e = load_ok<LocalEmbedder>(dir, "test/batch-invariance");
  ASSERT_TRUE(e);

  std::vector<std::string> texts;
  for (int i = 0; i < 90; ++i) {
    std::string t;
    // Gives between 20 and 129 words: for i = 3, 111 % 110 is 1, so that text has 21. The word
    // numbers also shift with i, so neighbours differ in content as well as in length.
    for (int w = 0; w < 20 + (i * 37) % 110; ++w) t += "word" + std::to_string((i * 7 + w) % 50) + " ";
    texts.push_back(t);
  }
  texts[3] = "";
  texts[4] = "short";
  texts[5] = texts[6];  // duplicates are kept apart, with equal vectors

  auto batch = embed_ok(*e, texts);  // about 10,000 tokens: more than one group
  ASSERT_EQ(batch.size(), texts.size());
  // Reversing the list changes each text's neighbours and place in one step. Text i is then found
  // at size - 1 - i, so text 3 of 90 sits at index 86.
  std::vector<std::string> reversed(texts.rbegin(), texts.rend());
  auto rev = embed_ok(*e, reversed);
  ASSERT_EQ(rev.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    // The text embedded alone is the baseline for both orders, because nothing else in the call
    // can influence it.
    auto alone = embed_ok(*e, {texts[i]});
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(batch[i].size(), 32u);
    EXPECT_LE(max_abs_diff(batch[i], alone[0]), 1e-6f);
    EXPECT_LE(max_abs_diff(rev[texts.size() - 1 - i], alone[0]), 1e-6f);
    // Holds for the empty text at index 3 as well: with this tokenizer it still yields tokens and
    // so a vector of length 1, unlike in the test without special tokens below.
    EXPECT_NEAR(l2(batch[i]), 1.0, 1e-5);
  }
  // Exact equality, stricter than the tolerance used against the lone calls.
  EXPECT_EQ(batch[5], batch[6]);
}

// Vectors written into a sink (straight into a response's bytes, in the service) are the ones
// embed() returns, each put exactly once, and the returned list stays empty.
TEST(LocalEmbedder, VectorsIntoASinkEqualTheReturnedOnes) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  auto e = load_ok<LocalEmbedder>(dir, "test/sink");
  ASSERT_TRUE(e);
  // Records what is written per slot and how often. The constructor sizes both lists up front, so
  // a slot that is never written stays visible as an empty vector with a count of 0.
  struct Sink final : VectorSink {
    std::size_t n, d;
    std::vector<std::vector<float>> got;
    std::vector<int> puts;
    Sink(std::size_t n, std::size_t d) : n(n), d(d), got(n), puts(n) {}
    std::size_t count() const override { return n; }
    std::size_t dim() const override { return d; }
    // Copies d values out of v, so the sink does not depend on the pointer after the call. The
    // at() calls make an index outside the list throw instead of writing past the end.
    void put(std::size_t i, const float* v) override {
      got.at(i).assign(v, v + d);
      ++puts.at(i);
    }
  };
  std::vector<std::string> texts;
  // The remainder is taken before the addition, so lengths are 40 + (i * 29) % 700: i = 1 gives 69
  // letters, i = 25 gives 65. Every third text is just " x", which mixes very short texts with
  // long ones.
  for (int i = 0; i < 70; ++i) texts.push_back(std::string(i % 3 == 0 ? 0 : 40 + i * 29 % 700, 'a' + i % 26) + " x");
  std::vector<EmbedInput> inputs(texts.begin(), texts.end());
  const auto returned = embed_ok(*e, texts);  // more than one token group
  Sink sink(texts.size(), 32);
  // A single poll has to deliver the outcome; the assertion below fails if the optional is still
  // empty.
  auto outcome = e->embed_into(inputs, sink)->poll();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_TRUE((*outcome)->empty());
  EXPECT_EQ(sink.got, returned);
  EXPECT_EQ(sink.puts, std::vector<int>(texts.size(), 1));

  // The slot count is right and just the width is off by one, so the error has to come from
  // comparing dim() with the model's 32. It is not retryable, since the same sink would fail
  // again.
  Sink wrong(texts.size(), 31);
  outcome = e->embed_into(inputs, wrong)->poll();
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().display(),
            "inference backend error (retryable=false): local embedder 'test/sink': the output has room for 70 "
            "vectors of 31 values, not 70 of 32");
}

TEST(LocalEmbedder, EveryCallIsBookedInTheUsageRegistry) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  const std::string id = "test/usage-booking";
  auto e = load_ok<LocalEmbedder>(dir, id);
  ASSERT_TRUE(e);

  // The empty list: nothing computed, still one call with 0 tokens.
  auto empty = embed_texts(*e, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto row = usage_of(id);
  EXPECT_EQ(row.calls, 1u);
  EXPECT_EQ(row.errors, 0u);
  EXPECT_EQ(row.input_tokens, 0u);
  EXPECT_EQ(row.cost_micro_usd, 0u);
  EXPECT_EQ(row.cost_source, usage::LlmCostSource::Local);

  // Bytes, not characters: 3 -> 1, 5 -> 2, two 3-byte characters -> 2, empty -> 0.
  ASSERT_TRUE(embed_texts(*e, {"abc", "hello", "\u20ac\u20ac", ""}).has_value());
  // row is a copy from the time of the lookup, so it has to be fetched again to see the second
  // call.
  row = usage_of(id);
  EXPECT_EQ(row.calls, 2u);
  // Tokens are estimated as bytes divided by four, rounded up for each text, then summed: 1 + 2 +
  // 2 + 0 = 5. Rounding the total of 14 bytes once would give 4.
  EXPECT_EQ(row.input_tokens, 5u);
  EXPECT_EQ(row.output_tokens, 0u);
  EXPECT_EQ(row.errors, 0u);
}

TEST(LocalEmbedder, NonFiniteValuesFailTheCallAndAreBooked) {
  FIXTURE_OR_SKIP(src, "models/tiny-embedder");
  TempDir tmp;
  auto dir = copy_snapshot(src, tmp.path(), "nan");
  // One NaN in the normalisation weights is enough: arithmetic carries it into the output, while
  // the snapshot itself stays well formed and loads normally.
  edit_weights(dir, [](TensorMap& t) {
    auto& w = t.at("embeddings.LayerNorm.weight");
    auto v = w.floats();
    v[0] = NAN;
    w.set_floats(v, w.shape);
  });
  const std::string id = "test/nan-embedder";
  auto e = load_ok<LocalEmbedder>(dir, id);
  ASSERT_TRUE(e);
  auto r = embed_texts(*e, {"hello", "world"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "inference backend error (retryable=false): local embedder 'test/nan-embedder': produced non-finite "
            "embedding values (a misbehaving device kernel?); set MARVOLIN_EMBEDDER_CPU=1 to force the CPU path");
  auto row = usage_of(id);
  // A failed call counts both as a call and as an error, and its input is still booked: "hello"
  // and "world" are 5 bytes each, so 2 + 2 = 4 tokens.
  EXPECT_EQ(row.calls, 1u);
  EXPECT_EQ(row.errors, 1u);
  EXPECT_EQ(row.input_tokens, 4u);
}

// A text the tokenizer turns into no tokens at all gives the all-zero vector, and the call
// still succeeds for its neighbours.
TEST(LocalEmbedder, TextWithoutTokensGivesZeros) {
  FIXTURE_OR_SKIP(src, "models/tiny-embedder");
  TempDir tmp;
  auto dir = copy_snapshot(src, tmp.path(), "no-specials");
  // The post-processor is what adds the special tokens. Without it an empty text produces no
  // token, so there is nothing to pool.
  edit_json(dir / "tokenizer.json", [](nlohmann::json& j) { j["post_processor"] = nullptr; });
  auto e = load_ok<LocalEmbedder>(dir, "test/no-specials");
  ASSERT_TRUE(e);
  auto v = embed_ok(*e, {"", "hello world", ""});
  ASSERT_EQ(v.size(), 3u);
  // Exact zeros: a vector of length 0 cannot be scaled to length 1, and dividing by its norm would
  // give NaN.
  EXPECT_EQ(v[0], std::vector<float>(32, 0.0f));
  EXPECT_EQ(v[2], std::vector<float>(32, 0.0f));
  EXPECT_NEAR(l2(v[1]), 1.0, 1e-5);
}

// Without truncation in tokenizer.json a text longer than the position table reaches the
// encoder, which refuses it; the call fails as a whole.
TEST(LocalEmbedder, TextBeyondThePositionTableFailsInTheForwardPass) {
  FIXTURE_OR_SKIP(src, "models/tiny-embedder");
  TempDir tmp;
  auto dir = copy_snapshot(src, tmp.path(), "untruncated");
  edit_json(dir / "tokenizer.json", [](nlohmann::json& j) {
    j["truncation"] = nullptr;
    j["padding"] = nullptr;
  });
  auto e = load_ok<LocalEmbedder>(dir, "test/untruncated");
  ASSERT_TRUE(e);
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "word ";
  // Many characters alone are no reason to fail: this text has 402 of them but a single space, and
  // it must pass where 600 separate words do not.
  EXPECT_TRUE(embed_texts(*e, {std::string(400, 'a') + " b"}).has_value());
  auto r = embed_texts(*e, {"short", long_text});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with(
      "inference backend error (retryable=false): local embedder 'test/untruncated': forward: "))
      << r.error().display();
}

TEST(LocalEmbedder, PollingAfterCompletionIsAnErrorNotACrash) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  auto e = load_ok<LocalEmbedder>(dir, "test/poll-twice");
  ASSERT_TRUE(e);
  std::vector<EmbedInput> inputs{EmbedInput("x")};
  auto pending = e->embed(inputs);
  auto first = pending->poll();
  ASSERT_TRUE(first && first->has_value());
  // The second poll must return an outcome that holds an error, not an empty optional.
  auto second = pending->poll();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

// Position tables rebuilt so that a correct position rule reproduces the fixture's vectors:
// RoBERTa-family models number real tokens from pad_token_id + 1; BERT numbers the padded row,
// so left padding shifts the positions of the real tokens.
TEST(LocalEmbedder, PositionRules) {
  FIXTURE_OR_SKIP(src, "models/tiny-embedder");
  auto reference = load_ok<LocalEmbedder>(src, "test/reference");
  ASSERT_TRUE(reference);
  const std::vector<std::string> texts{"Hello world", "a somewhat longer text with more words in it", ""};
  auto want = embed_ok(*reference, texts);

  TempDir tmp;
  // Moves each row down by the given number of rows, drops the rows pushed off the end and fills
  // the start with zeros. With by = 2 and h = 32, values 0 to 31 land at 64 to 95. The shift must
  // not exceed the number of rows, or the end iterator would go before the beginning.
  auto shift_table = [](TensorMap& t, const std::string& name, std::size_t by) {
    auto& pos = t.at(name);
    auto v = pos.floats();
    const std::size_t h = pos.shape[1];
    std::vector<float> shifted(v.size(), 0.0f);
    std::copy(v.begin(), v.end() - static_cast<std::ptrdiff_t>(by * h), shifted.begin() + by * h);
    pos.set_floats(shifted, pos.shape);
  };
  struct Case {
    const char* name;
    const char* model_type;
    const char* weight_prefix;
    bool same;
  };
  // The three RoBERTa-family cases start at position 2 and so find the original rows again. The
  // BERT case starts at 0 and reads the zeroed rows, which proves that the shifted table makes a
  // difference.
  const Case cases[] = {
      {"roberta, bare names", "roberta", "", true},
      {"xlm-roberta, roberta. names", "xlm-roberta", "roberta.", true},
      {"camembert, camembert. names", "camembert", "camembert.", true},
      {"bert with the shifted table differs", "bert", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Type and prefix together form a distinct directory name for each case.
    auto dir = copy_snapshot(src, tmp.path(), c.model_type + std::string(c.weight_prefix));
    edit_json(dir / "config.json", [&](nlohmann::json& j) {
      j["model_type"] = c.model_type;
      j["pad_token_id"] = 1;
    });
    edit_weights(dir, [&](TensorMap& t) {
      shift_table(t, "embeddings.position_embeddings.weight", 2);
      // With an empty prefix the old and new names are the same, so one edit serves both the bare
      // and the prefixed layouts.
      rename_prefix(t, "embeddings.", std::string(c.weight_prefix) + "embeddings.");
      rename_prefix(t, "encoder.", std::string(c.weight_prefix) + "encoder.");
    });
    auto e = load_ok<LocalEmbedder>(dir, "test/positions");
    ASSERT_TRUE(e);
    auto got = embed_ok(*e, texts);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < 2; ++i) {
      if (c.same)
        EXPECT_LE(max_abs_diff(got[i], want[i]), 1e-6f) << "text " << i;
      else
        EXPECT_GT(max_abs_diff(got[i], want[i]), 1e-3f) << "text " << i;
    }
  }

  // Left padding to 128: "Hello world" is 4 tokens behind 124 padding positions.
  auto dir = copy_snapshot(src, tmp.path(), "left-padding");
  edit_json(dir / "tokenizer.json", [](nlohmann::json& j) { j["padding"]["direction"] = "Left"; });
  // The four tokens sit at positions 124 to 127, so moving the table by 124 puts original rows 0
  // to 3 there.
  edit_weights(dir, [&](TensorMap& t) { shift_table(t, "embeddings.position_embeddings.weight", 124); });
  auto left = load_ok<LocalEmbedder>(dir, "test/left-padding");
  ASSERT_TRUE(left);
  // Just this text is compared, because a shift of 124 fits four tokens; a text with another token
  // count would start at a different position.
  auto got = embed_ok(*left, {texts[0]});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(max_abs_diff(got[0], want[0]), 1e-6f);
}

}  // namespace
}  // namespace marvolin::memory
