// Models with long position tables: one text or pair of thousands of tokens is computed
// whole, and matches a float64 computation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "marvolin-memory/src/infer/local_model/cross_encoder.h"
#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "tests/marvolin-memory/infer/local_model/model_test_util.h"
#include "platform/tokenizer/tokenizer.h"
#include "tests/marvolin-memory/infer/local_model/snapshot_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/random_model.h"

namespace marvolin::memory {
namespace {

using namespace marvolin::testing;

// n words of one token each in the byte-level BPE vocabulary ("a", then " a" n-1 times).
std::string words(std::size_t n) {
  // Each word whose index is a multiple of seven is " the": words(8) is seven "a" and then " the".
  // words(0) and words(1) both give "a". A shorter result is a prefix of a longer one, which the
  // check at the end of the 8,000-token embedding relies on.
  std::string s = "a";
  for (std::size_t i = 1; i < n; ++i) s += (i % 7 == 0) ? " the" : " a";
  return s;
}

struct LongModels {
  TempDir tmp;
  RandomModel embedder_weights, reranker_weights;
  std::filesystem::path embedder_dir, reranker_dir;
};

// XLM-RoBERTa-shaped models with 8,194 positions; the tokenizer truncates at 8,192, as such
// models ship it, and does not pad.
void make_long_models(LongModels& m, const std::filesystem::path& tokenizer_json) {
  RandomModelSpec spec;
  spec.max_positions = 8194;
  spec.model_type = "xlm-roberta";
  spec.architecture = "XLMRobertaModel";
  spec.head = RandomModelSpec::Head::None;
  m.embedder_weights = make_random_model(spec);
  m.embedder_dir = m.tmp.path() / "embedder";
  write_snapshot(m.embedder_weights, m.embedder_dir, tokenizer_json);
  // This must follow write_snapshot, because it edits the tokenizer.json that the snapshot
  // directory holds by then.
  edit_json(m.embedder_dir / "tokenizer.json", [](nlohmann::json& j) {
    j["truncation"] = {{"direction", "Right"}, {"max_length", 8192}, {"strategy", "LongestFirst"}, {"stride", 0}};
    j["padding"] = nullptr;
  });
  // The same spec is carried over, so the reranker keeps the 8,194 positions and the model type;
  // just the architecture, head and seed change.
  spec.architecture = "XLMRobertaForSequenceClassification";
  spec.head = RandomModelSpec::Head::RobertaClassification;
  spec.seed = 99;
  m.reranker_weights = make_random_model(spec);
  m.reranker_dir = m.tmp.path() / "reranker";
  write_snapshot(m.reranker_weights, m.reranker_dir, tokenizer_json);
}

// Tokenizes one text, or a pair when b is not null, with special tokens added and with truncation
// and padding switched off, so the id count is the true length. A failure is recorded and gives an
// empty list, which then fails the caller's size check.
std::vector<std::uint32_t> encode(const std::filesystem::path& dir, const std::string& a, const std::string* b) {
  auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  EXPECT_TRUE(tok.has_value());
  if (!tok) return {};
  (void)tok->set_truncation(std::nullopt);
  tok->set_padding(std::nullopt);
  if (b) {
    const std::vector<std::pair<std::string, std::string>> pairs{{a, *b}};
    auto enc = tok->encode_pair_batch(pairs, true);
    EXPECT_TRUE(enc.has_value());
    if (!enc) return {};
    // The batch holds a single entry, so index 0 is the input; the ids are copied into the
    // returned vector before enc is destroyed.
    auto ids = enc->ids_of(0);
    return {ids.begin(), ids.end()};
  }
  const std::vector<std::string> texts{a};
  auto enc = tok->encode_batch(texts, true);
  EXPECT_TRUE(enc.has_value());
  if (!enc) return {};
  auto ids = enc->ids_of(0);
  return {ids.begin(), ids.end()};
}

TEST(LongContext, ThousandsOfTokensMatchTheReference) {
  FIXTURE_OR_SKIP(tokenizer_json, "tokenizers/roberta-base-ft/tokenizer.json");
  LongModels models;
  make_long_models(models, tokenizer_json);
  auto embedder = load_ok<LocalEmbedder>(models.embedder_dir, "test/long-embedder");
  auto reranker = load_ok<LocalCrossEncoder>(models.reranker_dir, "test/long-reranker");
  ASSERT_TRUE(embedder && reranker);

  // 2,048 tokens: the whole computation against float64.
  const std::string text = words(2046);
  // 2,046 words plus the start and end tokens make 2,048 ids. These ids go to the reference, while
  // the embedder tokenizes the same text itself.
  const auto ids = encode(models.embedder_dir, text, nullptr);
  ASSERT_EQ(ids.size(), 2048u);
  auto got = embed_ok(*embedder, {text});
  ASSERT_EQ(got.size(), 1u);
  const auto want = reference_embedding(models.embedder_weights, ids);
  ASSERT_EQ(got[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[0][i], want[i], 1e-5) << "component " << i;

  const std::string query = "which words", doc = words(2042);
  // The document gives 2,042 tokens; the query and the special tokens add the other six.
  const auto pair_ids = encode(models.reranker_dir, query, &doc);
  ASSERT_EQ(pair_ids.size(), 2048u);
  auto score = reranker->rerank_batch(query, std::vector<std::string>{doc});
  ASSERT_TRUE(score.has_value()) << score.error();
  const std::vector<std::uint32_t> types(pair_ids.size(), 0);
  EXPECT_NEAR((*score)[0], reference_score(models.reranker_weights, pair_ids, types), 1e-6);

  // 8,000 tokens: computed whole (no position out of range, no truncation below the table).
  const std::string long_text = words(7998);
  // 7,998 words and two special tokens stay below both the truncation limit of 8,192 and the 8,194
  // positions.
  ASSERT_EQ(encode(models.embedder_dir, long_text, nullptr).size(), 8000u);
  // The one-word text shares the call, so two very different lengths are embedded together.
  auto long_vec = embed_ok(*embedder, {long_text, "a"});
  ASSERT_EQ(long_vec.size(), 2u);
  EXPECT_NEAR(l2(long_vec[0]), 1.0, 1e-5);
  // got[0] came from the first 2,046 of these same words, so a model that cut the text there would
  // give nearly the same vector.
  EXPECT_GT(max_abs_diff(long_vec[0], got[0]), 1e-4) << "the text past 2,048 tokens should count";

  const std::string long_doc = words(7994);
  ASSERT_EQ(encode(models.reranker_dir, query, &long_doc).size(), 8000u);
  // The doubled document has about 16,000 words, more than the position table holds, and must
  // still get a score rather than an error.
  auto long_scores = reranker->rerank_batch(query, std::vector<std::string>{long_doc, doc, long_doc + long_doc});
  ASSERT_TRUE(long_scores.has_value()) << long_scores.error();
  ASSERT_EQ(long_scores->size(), 3u);
  EXPECT_NEAR((*long_scores)[1], (*score)[0], 1e-6) << "a batch mate of 8,000 tokens changes nothing";
  // A NaN score fails too, since both comparisons are false for it.
  for (float s : *long_scores) EXPECT_TRUE(s >= 0.0f && s <= 1.0f);
}

}  // namespace
}  // namespace marvolin::memory
