// Calls on one shared model from several threads give the results of a lone call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "marvolin-memory/src/infer/local_model/cross_encoder.h"
#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "platform/tensor/runtime.h"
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

// Many small calls at once, each with texts of its own: calls waiting together are computed
// together, and each still gets bit for bit the vectors and scores it gets alone. The first
// round holds the compute gate until every call has started and one waits at it (the others
// queue behind that one), so that they are merged.
TEST(LocalModelConcurrency, SmallCallsAtOnceGetTheirLoneResultsExactly) {
  FIXTURE_OR_SKIP(models, "models");
  auto e = LocalEmbedder::load(models / "tiny-embedder", "test/many-embedder");
  auto r = LocalCrossEncoder::load(models / "tiny-reranker", "test/many-reranker");
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_TRUE(r.has_value()) << r.error();

  constexpr std::size_t kThreads = 12, kRounds = 3;
  std::vector<std::vector<std::string>> texts(kThreads);
  std::vector<std::vector<std::vector<float>>> want_vectors;
  std::vector<std::vector<float>> want_scores;
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i <= t % 3; ++i)
      texts[t].push_back("call " + std::to_string(t) + " text " + std::to_string(i) + std::string(t * 3, 'y'));
    if (t % 4 == 0) texts[t].push_back("");
    want_vectors.push_back(embed_ok(**e, texts[t]));
    auto s = (*r)->rerank_batch("query " + std::to_string(t), texts[t]);
    ASSERT_TRUE(s.has_value()) << s.error();
    want_scores.push_back(*s);
  }
  parallel::FifoGate& gate = tensor::Runtime::process().gate;
  for (bool rerank : {false, true}) {
    SCOPED_TRACE(rerank ? "rerank" : "embed");
    std::vector<int> wrong(kThreads, 0);
    std::atomic<std::size_t> started{0};
    std::vector<std::jthread> threads;
    {
      std::vector<std::unique_ptr<parallel::FifoGate::Pass>> held;
      for (std::size_t i = 0; i < gate.limit(); ++i) held.push_back(std::make_unique<parallel::FifoGate::Pass>(gate));
      for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          ++started;
          for (std::size_t round = 0; round < kRounds; ++round) {
            if (!rerank) {
              if (embed_ok(**e, texts[t]) != want_vectors[t]) ++wrong[t];
            } else {
              auto s = (*r)->rerank_batch("query " + std::to_string(t), texts[t]);
              if (!s || *s != want_scores[t]) ++wrong[t];
            }
          }
        });
      while (started.load() < kThreads || gate.waiting() < 1) std::this_thread::yield();
      // Tokenising a few short texts takes microseconds: by then every call has queued.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    threads.clear();
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace marvolin::memory
