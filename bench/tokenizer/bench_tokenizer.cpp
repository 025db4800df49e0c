// Tokens per second for encode_batch of 1,000 English passages (~100 words each) with
// gte-small's tokenizer.json: on the calling thread only, and spread over the ComputePool.
// The fixtures directory comes from MARVOLIN_FIXTURES or the build's default.
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/parallel/compute_pool.h"
#include "platform/tokenizer/tokenizer.h"

namespace {

using marvolin::tokenizer::Tokenizer;

const Tokenizer* gte() {
  static const Tokenizer* t = [] () -> const Tokenizer* {
    const char* env = std::getenv("MARVOLIN_FIXTURES");
    std::string root = env && *env ? env : MARVOLIN_FIXTURES_DIR;
    auto r = Tokenizer::from_file(root + "/tokenizers/gte-small/tokenizer.json");
    if (!r) return nullptr;
    auto* owned = new Tokenizer(std::move(*r));
    // The service's embedder keeps the file's settings; measure the engine without the
    // fixed 128-token cut so that every word is tokenised.
    (void)owned->set_truncation(std::nullopt);
    owned->set_padding(std::nullopt);
    return owned;
  }();
  return t;
}

std::vector<std::string> passages() {
  static const char* words[] = {
      "the", "model", "returns", "a", "vector", "for", "each", "passage", "and", "search", "ranks", "documents",
      "by", "similarity", "between", "query", "embeddings", "while", "tokenizers", "split", "unbelievable",
      "words", "into", "pieces", "of", "known", "vocabulary", "reranking", "improves", "precision", "at",
      "small", "cost", "latency", "throughput", "measured", "on", "modern", "processors", "with", "Caching,",
      "batching", "parallel", "threads", "(2024)", "results:", "93.5%", "accuracy;", "naïve", "approaches", "fail."};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(words) / sizeof(words[0]) - 1);
  std::vector<std::string> out;
  for (int p = 0; p < 1000; ++p) {
    std::string s;
    for (int w = 0; w < 100; ++w) {
      if (w) s += ' ';
      s += words[pick(rng)];
    }
    out.push_back(std::move(s));
  }
  return out;
}

void report(benchmark::State& state, std::size_t tokens_per_iteration) {
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens_per_iteration),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// One thread: batches of 16, each small enough to stay on the calling thread.
void BM_EncodeOneThread(benchmark::State& state) {
  const Tokenizer* t = gte();
  if (!t) {
    state.SkipWithError("gte-small tokenizer.json not found (set MARVOLIN_FIXTURES)");
    return;
  }
  const auto texts = passages();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (std::size_t i = 0; i < texts.size(); i += 16) {
      std::span<const std::string> chunk(texts.data() + i, std::min<std::size_t>(16, texts.size() - i));
      auto b = t->encode_batch(chunk);
      if (!b) {
        state.SkipWithError(b.error().c_str());
        return;
      }
      tokens += b->ids.size();
      benchmark::DoNotOptimize(b->ids.data());
    }
  }
  report(state, tokens);
}

// The whole batch in one call, spread over the process-wide ComputePool.
void BM_EncodePool(benchmark::State& state) {
  const Tokenizer* t = gte();
  if (!t) {
    state.SkipWithError("gte-small tokenizer.json not found (set MARVOLIN_FIXTURES)");
    return;
  }
  const auto texts = passages();
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto b = t->encode_batch(texts);
    if (!b) {
      state.SkipWithError(b.error().c_str());
      return;
    }
    tokens = b->ids.size();
    benchmark::DoNotOptimize(b->ids.data());
  }
  state.counters["threads"] = static_cast<double>(marvolin::parallel::ComputePool::global().concurrency());
  report(state, tokens);
}

BENCHMARK(BM_EncodeOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodePool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
