// record() on the embedder's path (success), on a failure (event built and emitted to the no-op
// sink), with many threads on one key, and the BLAKE3 paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "marvolin-memory/src/infer/usage/usage.h"
#include "platform/blake3/blake3.h"
#include "platform/blake3/blake3_impl.h"

namespace {

using marvolin::memory::usage::LlmCallKind;
using marvolin::memory::usage::LlmUsageRegistry;

// The registry is static, so all threads of a run and all repetitions record into the same one,
// and its totals carry over from run to run.
void BM_RecordSuccess(benchmark::State& state) {
  static LlmUsageRegistry registry;
  for (auto _ : state) {
    registry.record("local", "thenlper/gte-small", "embedder", LlmCallKind::Embed, 128, 0, std::nullopt, true,
                    std::nullopt, 12);
  }
}
BENCHMARK(BM_RecordSuccess)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecordSuccess)->Threads(2)->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

// Has a static registry of its own, so its entries stay apart from those of the embedder
// benchmarks.
void BM_RecordPricedModel(benchmark::State& state) {
  static LlmUsageRegistry registry;
  for (auto _ : state) {
    registry.record("remote", "GPT-4o-mini-2024-07-18", "chat", LlmCallKind::Chat, 1000, 200, std::nullopt, false,
                    std::nullopt, 250);
  }
}
BENCHMARK(BM_RecordPricedModel)->Repetitions(5)->ReportAggregatesOnly(true);

// Takes the arguments of BM_RecordSuccess except for the error text, so the gap between the two
// times is what a failure adds.
void BM_RecordFailure(benchmark::State& state) {
  static LlmUsageRegistry registry;
  for (auto _ : state) {
    registry.record("local", "thenlper/gte-small", "embedder", LlmCallKind::Embed, 128, 0, std::nullopt, true,
                    std::string_view("local embedder 'thenlper/gte-small': forward: non-finite output"), 12);
  }
}
BENCHMARK(BM_RecordFailure)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Blake3(benchmark::State& state) {
  std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)));
  // 251 is prime, so the pattern does not line up with power-of-two chunks: byte 1024 holds 1024 %
  // 251 = 20, not 0, and neighbouring chunks differ.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  for (auto _ : state) benchmark::DoNotOptimize(marvolin::blake3::hash(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // Results are only comparable between runs that took the same path, so the label names it.
  state.SetLabel(std::string(marvolin::blake3::active_path()));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1 << 20);

// The chunk-parallel kernels on their own: 64 chunks (64 KiB) per iteration.
template <bool WIDE>
void BM_Blake3Chunks(benchmark::State& state) {
  namespace d = marvolin::blake3::detail;
  // AVX-512 instructions on a processor without them would kill the process, so the wide variant
  // returns before its loop. With WIDE false the test short-circuits and the portable kernel runs
  // anywhere.
  if (WIDE && marvolin::blake3::active_path() != "avx512") {
    state.SkipWithError("no AVX-512");
    return;
  }
  std::vector<std::uint8_t> input(64 * d::CHUNK_LEN, 7);
  std::vector<d::Cv> out(64);
  for (auto _ : state) {
    // Decided at compile time, so no branch on WIDE sits in the timed loop.
    if constexpr (WIDE) {
      d::hash_chunks_avx512(input.data(), 64, d::IV, 0, 0, out.data());
    } else {
      d::hash_chunks_portable(input.data(), 64, d::IV, 0, 0, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Blake3Chunks<false>)->Name("BM_Blake3Chunks/portable");
BENCHMARK(BM_Blake3Chunks<true>)->Name("BM_Blake3Chunks/avx512");

}  // namespace

BENCHMARK_MAIN();
