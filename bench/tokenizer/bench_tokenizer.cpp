// Tokens per second for encode_batch of 1,000 English passages (~100 words each) with
// gte-small's tokenizer.json: on the calling thread only, and spread over the ComputePool.
// Then the Unigram tokenizer of 32,000 pieces against the same grown to 250,000 (load time,
// and tokens per second on multilingual passages).
// The fixtures directory comes from MARVOLIN_FIXTURES or the build's default.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/tokenizer/large_unigram.h"
#include "platform/parallel/compute_pool.h"
#include "platform/tokenizer/tokenizer.h"

namespace {

using marvolin::tokenizer::Tokenizer;

std::string fixtures() {
  const char* env = std::getenv("MARVOLIN_FIXTURES");
  return env && *env ? env : MARVOLIN_FIXTURES_DIR;
}

const Tokenizer* gte() {
  static const Tokenizer* t = [] () -> const Tokenizer* {
    auto r = Tokenizer::from_file(fixtures() + "/tokenizers/gte-small/tokenizer.json");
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

// Encodes `texts` in batches of 16 (each small enough to stay on the calling thread) per
// iteration; the tokens of one iteration.
std::size_t encode_in_batches_of_16(benchmark::State& state, const Tokenizer& t, const std::vector<std::string>& texts) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (std::size_t i = 0; i < texts.size(); i += 16) {
      std::span<const std::string> chunk(texts.data() + i, std::min<std::size_t>(16, texts.size() - i));
      auto b = t.encode_batch(chunk);
      if (!b) {
        state.SkipWithError(b.error().c_str());
        return 0;
      }
      tokens += b->ids.size();
      benchmark::DoNotOptimize(b->ids.data());
    }
  }
  return tokens;
}

// One thread.
void BM_EncodeOneThread(benchmark::State& state) {
  const Tokenizer* t = gte();
  if (!t) {
    state.SkipWithError("gte-small tokenizer.json not found (set MARVOLIN_FIXTURES)");
    return;
  }
  const auto texts = passages();
  const std::size_t tokens = encode_in_batches_of_16(state, *t, texts);
  if (state.error_occurred()) return;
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

// The Unigram fixture (32,005 pieces) as it is, or grown to `pieces`: the file's path, written
// once per process into the temporary directory.
std::string unigram_file(std::size_t pieces) {
  static std::map<std::size_t, std::string> made;
  auto it = made.find(pieces);
  if (it != made.end()) return it->second;
  const std::string base_path = fixtures() + "/tokenizers/sentence-camembert-base/tokenizer.json";
  std::string path = base_path;
  if (pieces > 32005) {
    const std::string base = marvolin::bench::read_file(base_path);
    if (base.empty()) return "";
    path = (std::filesystem::temp_directory_path() / ("marvolin-bench-unigram-" + std::to_string(pieces) + ".json"))
               .string();
    std::ofstream(path, std::ios::binary) << marvolin::bench::large_unigram_json(base, pieces);
  }
  return made[pieces] = path;
}

// Passages of French, English and a few words of other scripts, as a multilingual model sees.
std::vector<std::string> multilingual_passages() {
  static const char* words[] = {
      "le", "modèle", "renvoie", "un", "vecteur", "pour", "chaque", "passage", "et", "la", "recherche", "classe",
      "les", "documents", "par", "similarité", "entre", "requête", "the", "model", "returns", "embeddings",
      "while", "tokenizers", "split", "unbelievable", "words", "naïve", "approches", "échouent.", "(2024)",
      "93,5 %", "précision;", "Straße", "время", "поиск", "κόσμος", "البحث", "खोज", "検索", "模型", "naïvement"};
  std::mt19937 rng(43);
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

// Loading the tokenizer.json (read, parse, build the model) of range(0) pieces.
void BM_UnigramLoad(benchmark::State& state) {
  const std::string path = unigram_file(static_cast<std::size_t>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("sentence-camembert-base tokenizer.json not found (set MARVOLIN_FIXTURES)");
    return;
  }
  for (auto _ : state) {
    auto t = Tokenizer::from_file(path);
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(&*t);
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

// Tokens per second on one thread with the tokenizer of range(0) pieces.
void BM_UnigramEncode(benchmark::State& state) {
  const std::string path = unigram_file(static_cast<std::size_t>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("sentence-camembert-base tokenizer.json not found (set MARVOLIN_FIXTURES)");
    return;
  }
  auto t = Tokenizer::from_file(path);
  if (!t) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  (void)t->set_truncation(std::nullopt);
  t->set_padding(std::nullopt);
  const auto texts = multilingual_passages();
  const std::size_t tokens = encode_in_batches_of_16(state, *t, texts);
  if (state.error_occurred()) return;
  report(state, tokens);
  state.counters["tokens"] = static_cast<double>(tokens);
}

BENCHMARK(BM_EncodeOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodePool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnigramLoad)->ArgName("pieces")->Arg(32005)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnigramEncode)->ArgName("pieces")->Arg(32005)->Arg(250000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
