/*
 * Scores query-document pairs with locally loaded cross-encoders and compares the results with
 * stored scores, with another layout of the same weights, or with a separate computation. Where a
 * test needs a changed model, it copies a snapshot into a temporary directory, edits config or
 * tensors there, and only then loads the copy. Scoring goes through rerank_batch, either directly
 * when an error is part of the expectation or through scores_ok when success is required. Control
 * checks also require that some scores differ, so that agreement elsewhere means something.
 */
#include "marvolin-memory/src/infer/local_model/cross_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.h"
#include "tests/marvolin-memory/infer/local_model/model_test_util.h"
#include "tests/marvolin-memory/infer/local_model/snapshot_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/random_model.h"

namespace marvolin::memory {
namespace {

using namespace marvolin::testing;

// ADD_FAILURE marks the test as failed but does not leave the caller, so a failed call comes back
// as an empty list. Callers therefore compare sizes before they index the result.
std::vector<float> scores_ok(const LocalCrossEncoder& m, const std::string& query, const std::vector<std::string>& docs) {
  auto r = m.rerank_batch(query, docs);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return *r;
}

TEST(LocalCrossEncoder, MatchesTheReferenceScores) {
  FIXTURE_OR_SKIP(dir, "models/tiny-reranker");
  auto m = load_ok<LocalCrossEncoder>(dir, "test/tiny-reranker");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model_id(), "test/tiny-reranker");

  std::ifstream in(dir / "expected_text.jsonl");
  std::string line;
  int cases = 0;
  // Each line is one JSON case. If the file cannot be opened the loop body never runs, and the
  // count check after the loop turns that into a failure instead of an empty pass.
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line);
    SCOPED_TRACE(c["name"].get<std::string>());
    auto docs = c["documents"].get<std::vector<std::string>>();
    auto r = m->rerank_batch(c["query"].get<std::string>(), docs);
    // A case holds either "error" or "scores". The stored error is just the tokeniser's own text;
    // the model id and the failing step in front of it are added here.
    if (c.contains("error")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "local reranker 'test/tiny-reranker': tokenising: " + c["error"].get<std::string>());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      auto want = c["scores"].get<std::vector<double>>();
      ASSERT_EQ(r->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*r)[i], want[i], 1e-6) << "document " << i;
    }
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(LocalCrossEncoder, ScoresDoNotDependOnTheChunk) {
  FIXTURE_OR_SKIP(dir, "models/tiny-reranker");
  auto m = load_ok<LocalCrossEncoder>(dir, "test/chunks");
  ASSERT_TRUE(m);

  EXPECT_TRUE(scores_ok(*m, "", {}).empty());
  EXPECT_TRUE(scores_ok(*m, "any query", {}).empty());

  std::vector<std::string> docs;
  // i % 5 appends zero to four exclamation marks, so lengths vary within a chunk: document 7 ends
  // in "!!" and document 10 in none.
  for (int i = 0; i < 33; ++i) docs.push_back("document number " + std::to_string(i) + std::string(i % 5, '!'));
  // Documents 2 and 10 both fall in the first chunk of 32, which is why their scores can be
  // compared for exact equality at the end. Document 32 is empty and is alone in the second chunk.
  docs[10] = docs[2];
  docs[32] = "";
  auto all = scores_ok(*m, "which document", docs);  // chunks of 32 and 1
  ASSERT_EQ(all.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto alone = scores_ok(*m, "which document", {docs[i]});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_NEAR(all[i], alone[0], 1e-6) << "document " << i;
    // The range is closed at both ends: a very large logit rounds to exactly 0 or 1 in float, as
    // the extreme bias cases below show.
    EXPECT_GE(all[i], 0.0f);
    EXPECT_LE(all[i], 1.0f);
  }
  EXPECT_EQ(all[2], all[10]);
}

// The two weight layouts are told apart by the "bert." prefix; with the pooler removed both
// must give the same scores, computed from the first token's state directly.
TEST(LocalCrossEncoder, BareAndPrefixedLayoutsAgree) {
  FIXTURE_OR_SKIP(src, "models/tiny-reranker");
  TempDir tmp;
  auto prefixed = copy_snapshot(src, tmp.path(), "prefixed");
  edit_weights(prefixed, [](TensorMap& t) {
    t.erase("bert.pooler.dense.weight");
    t.erase("bert.pooler.dense.bias");
  });
  // Copied from the already edited snapshot, so this one lacks the pooler too and the two differ
  // in tensor names alone. The classifier tensors do not start with "bert." and keep their names.
  auto bare = copy_snapshot(prefixed, tmp.path(), "bare");
  edit_weights(bare, [](TensorMap& t) { rename_prefix(t, "bert.", ""); });

  auto with_pooler = load_ok<LocalCrossEncoder>(src, "test/pooler");
  auto a = load_ok<LocalCrossEncoder>(prefixed, "test/prefixed");
  auto b = load_ok<LocalCrossEncoder>(bare, "test/bare");
  ASSERT_TRUE(with_pooler && a && b);
  const std::vector<std::string> docs{"Paris is the capital of France.", "Berlin", ""};
  auto sa = scores_ok(*a, "capital of france", docs);
  auto sb = scores_ok(*b, "capital of france", docs);
  auto sp = scores_ok(*with_pooler, "capital of france", docs);
  ASSERT_EQ(sa.size(), 3u);
  ASSERT_EQ(sb.size(), 3u);
  ASSERT_EQ(sp.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(sa[i], sb[i], 1e-7);
    // Control for the comparison above: if the pooler were ignored when present, the two layouts
    // would still agree, but removing it would then change nothing.
    EXPECT_GT(std::fabs(sa[i] - sp[i]), 1e-4) << "the pooler should matter";
  }
}

// The classifier bias is added to the logit, so overwriting it steers the logit without touching
// the encoder. A bias of 1e30 swamps the weighted sum and the score saturates, while an infinite
// or NaN bias leaves a non-finite logit that must fail the call.
TEST(LocalCrossEncoder, ExtremeAndNonFiniteLogits) {
  FIXTURE_OR_SKIP(src, "models/tiny-reranker");
  TempDir tmp;
  struct Case {
    const char* name;
    float bias;
    float score;  // NAN: the call fails
  };
  const Case cases[] = {
      {"huge positive", 1e30f, 1.0f},
      {"huge negative", -1e30f, 0.0f},
      {"positive infinity", INFINITY, NAN},
      {"negative infinity", -INFINITY, NAN},
      {"nan", NAN, NAN},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a directory of its own under the shared temporary directory, so
    // no case loads weights edited by an earlier one.
    auto dir = copy_snapshot(src, tmp.path(), "bias" + std::to_string(n++));
    edit_weights(dir, [&](TensorMap& t) { t.at("classifier.bias").set_floats({c.bias}, {1}); });
    auto m = load_ok<LocalCrossEncoder>(dir, "test/bias");
    ASSERT_TRUE(m);
    // Forty documents exceed one chunk of 32, so the saturated scores must hold across a chunk
    // boundary.
    std::vector<std::string> docs(40, "some document");
    auto r = m->rerank_batch("query", docs);
    // NAN compares unequal even to itself, so the marker for an expected failure has to be tested
    // with isnan.
    if (std::isnan(c.score)) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                "local reranker 'test/bias': produced non-finite logits (a misbehaving device kernel?); set "
                "MARVOLIN_EMBEDDER_CPU=1 to force the CPU path");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(r->size(), docs.size());
      for (float s : *r) EXPECT_EQ(s, c.score);
    }
  }
}

// A RoBERTa-family cross-encoder: weights under "roberta.", positions from pad_token_id + 1.
// With the position table shifted to match it scores as the BERT original, and a document
// longer than the table is cut so that the positions still fit.
TEST(LocalCrossEncoder, RobertaFamilyPositionsAndTruncation) {
  FIXTURE_OR_SKIP(src, "models/tiny-reranker");
  auto reference = load_ok<LocalCrossEncoder>(src, "test/reference");
  ASSERT_TRUE(reference);
  TempDir tmp;
  auto dir = copy_snapshot(src, tmp.path(), "roberta");
  // With pad_token_id 1 the first real token gets position 2, where the BERT original starts at 0.
  // The table edit below makes up for that difference.
  edit_json(dir / "config.json", [](nlohmann::json& j) {
    j["model_type"] = "roberta";
    j["pad_token_id"] = 1;
  });
  edit_weights(dir, [](TensorMap& t) {
    auto& pos = t.at("bert.embeddings.position_embeddings.weight");
    auto v = pos.floats();
    const std::size_t h = pos.shape[1];
    // Moves row r of the table to row r + 2, drops the last two rows and leaves the first two at
    // zero. With h = 32, the values at 0 to 31 go to 64 to 95, so position 2 now finds what
    // position 0 held.
    std::vector<float> shifted(v.size(), 0.0f);
    std::copy(v.begin(), v.end() - static_cast<std::ptrdiff_t>(2 * h), shifted.begin() + 2 * h);
    pos.set_floats(shifted, pos.shape);
    rename_prefix(t, "bert.", "roberta.");
  });
  auto m = load_ok<LocalCrossEncoder>(dir, "test/roberta");
  ASSERT_TRUE(m);
  const std::vector<std::string> docs{"Paris is the capital of France.", "Berlin is in Germany.", ""};
  auto want = scores_ok(*reference, "capital of france", docs);
  auto got = scores_ok(*m, "capital of france", docs);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "document " << i;

  std::string long_doc;
  for (int i = 0; i < 700; ++i) long_doc += "word ";
  // The short document shares the call with the oversized one. Only success and the number of
  // scores are checked, since there is no stored score for the cut text.
  const std::vector<std::string> long_docs{long_doc, "short"};
  auto r = m->rerank_batch("short query", long_docs);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 2u);
}

// The layout XLM-RoBERTa rerankers ship in: weights under "roberta.", no pooler, and the
// classification head "classifier.dense" (tanh) then "classifier.out_proj" on the first token.
// Scores must equal a float64 computation over the same stored weights, in either storage
// type and with an unused pooler stored; the pair template gives every token type 0, and a
// long document is cut to P - pad - 1 tokens, the positions the table holds.
TEST(LocalCrossEncoder, RobertaClassificationHeadMatchesTheReference) {
  FIXTURE_OR_SKIP(tokenizer_json, "tokenizers/roberta-base-ft/tokenizer.json");
  struct Case {
    const char* name;
    const char* dtype;
    bool pooler;
  };
  const Case cases[] = {{"F32", "F32", false}, {"F16", "F16", false}, {"F32, unused pooler stored", "F32", true}};
  std::string long_doc;
  for (int i = 0; i < 400; ++i) long_doc += "word" + std::to_string(i) + " ";
  const std::string query = "what is the capital of France?";
  const std::vector<std::string> docs{"Paris is the capital of France.", "Berlin is in Germany.", "", long_doc};

  // The test tokenises the pairs itself, with the limits the model is expected to apply, so the
  // token ids given to the reference do not come from the class under test.
  auto tok = tokenizer::Tokenizer::from_file(tokenizer_json);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  tokenizer::TruncationParams trunc;
  // With 514 table rows and pad id 1, positions run from 2 to 513, which leaves room for 512
  // tokens.
  trunc.max_length = 514 - 1 - 1;
  // Just the document may be shortened; the query stays whole however long the document is.
  trunc.strategy = tokenizer::TruncationStrategy::OnlySecond;
  ASSERT_TRUE(tok->set_truncation(trunc).has_value());
  // Without padding each row holds its real tokens alone, so the length check below counts tokens
  // and the reference sees no padding.
  tok->set_padding(std::nullopt);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& d : docs) pairs.emplace_back(query, d);
  auto enc = tok->encode_pair_batch(pairs, true);
  ASSERT_TRUE(enc.has_value()) << enc.error();
  ASSERT_EQ(enc->size(), docs.size());
  EXPECT_EQ(enc->length(3), 512u) << "the long document is cut to the position table";
  for (std::size_t k = 0; k < docs.size(); ++k) {
    auto types = enc->type_ids_of(k);
    EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](std::uint32_t t) { return t == 0; })) << "pair " << k;
  }

  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomModelSpec spec;
    spec.dtype = c.dtype;
    spec.pooler = c.pooler;
    const RandomModel model = make_random_model(spec);
    // The case name doubles as the directory name, so names must be unique and usable as a path
    // component.
    const auto dir = tmp.path() / c.name;
    write_snapshot(model, dir, tokenizer_json);
    auto m = load_ok<LocalCrossEncoder>(dir, "test/xlmr-reranker");
    ASSERT_TRUE(m);
    auto got = scores_ok(*m, query, docs);
    ASSERT_EQ(got.size(), docs.size());
    for (std::size_t k = 0; k < docs.size(); ++k) {
      const auto ids = enc->ids_of(k);
      // The reference works from the model still held in memory, while the class under test reads
      // the snapshot written from it. A mistake in loading the weights therefore shows up as a
      // difference here.
      const double want = reference_score(model, ids, enc->type_ids_of(k));
      EXPECT_NEAR(got[k], want, 1e-6) << "document " << k;
    }
    // Guards against a random model whose scores hardly vary with the input, for which the matches
    // above would prove little.
    EXPECT_GT(std::fabs(got[0] - got[1]), 1e-4) << "the documents should score apart";
  }
}

}  // namespace
}  // namespace marvolin::memory
