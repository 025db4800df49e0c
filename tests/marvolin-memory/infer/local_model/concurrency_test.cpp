// Calls on one shared model from several threads give the results of a lone call.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "marvolin-memory/src/infer/local_model/cross_encoder.h"
#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "tests/marvolin-memory/infer/local_model/model_test_util.h"
#include "tests/support/fixtures.h"

namespace marvolin::memory {
namespace {

using namespace marvolin::testing;

TEST(LocalModelConcurrency, SharedModelsGiveLoneCallResults) {
  FIXTURE_OR_SKIP(models, "models");
  auto e = LocalEmbedder::load(models / "tiny-embedder", "test/concurrent-embedder");
  auto r = LocalCrossEncoder::load(models / "tiny-reranker", "test/concurrent-reranker");
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_TRUE(r.has_value()) << r.error();

  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("text " + std::to_string(i) + std::string(i % 7, 'x'));
  const auto want_vectors = embed_ok(**e, texts);
  const auto want_scores = *(*r)->rerank_batch("query", texts);

  constexpr int kThreads = 4;
  std::vector<std::vector<std::vector<float>>> got_vectors(kThreads);
  std::vector<std::vector<float>> got_scores(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got_vectors[t] = embed_ok(**e, texts);
      auto s = (*r)->rerank_batch("query", texts);
      if (s) got_scores[t] = *s;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got_vectors[t].size(), want_vectors.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_LE(max_abs_diff(got_vectors[t][i], want_vectors[i]), 1e-6f);
    ASSERT_EQ(got_scores[t].size(), want_scores.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_NEAR(got_scores[t][i], want_scores[i], 1e-6);
  }
  EXPECT_EQ(usage_of("test/concurrent-embedder").calls, 1u + kThreads);
}

}  // namespace
}  // namespace marvolin::memory
