// Micro-benchmarks of the tensor library: the GEMM adapter at the encoder's shapes, the
// attention and row kernels, and whole forward passes of a gte-small-shaped random model, each
// reported as GFLOP/s and as a share of an FMA peak measured in this binary.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <time.h>

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and warn about it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/parallel/compute_pool.h"
#include "platform/tensor/bert_encoder.h"
#include "platform/tensor/gemm.h"
#include "platform/tensor/kernels.h"

namespace {

using namespace marvolin::tensor;

// 12 independent FMA chains held in registers (16 lanes each, or 8 with AVX2): enough to cover
// latency x ports. The peak is that of the instruction set the process computes with, so that a
// forced narrower path (MARVOLIN_ISA) is measured against its own peak.
__attribute__((target("avx512f"), noinline)) double fma_loop(std::size_t iters) {
  __m512 c0 = _mm512_set1_ps(0.0f), c1 = _mm512_set1_ps(0.1f), c2 = _mm512_set1_ps(0.2f), c3 = _mm512_set1_ps(0.3f);
  __m512 c4 = _mm512_set1_ps(0.4f), c5 = _mm512_set1_ps(0.5f), c6 = _mm512_set1_ps(0.6f), c7 = _mm512_set1_ps(0.7f);
  __m512 c8 = _mm512_set1_ps(0.8f), c9 = _mm512_set1_ps(0.9f), c10 = _mm512_set1_ps(1.0f), c11 = _mm512_set1_ps(1.1f);
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (std::size_t it = 0; it < iters; ++it) {
    c0 = _mm512_fmadd_ps(c0, a, b);
    c1 = _mm512_fmadd_ps(c1, a, b);
    c2 = _mm512_fmadd_ps(c2, a, b);
    c3 = _mm512_fmadd_ps(c3, a, b);
    c4 = _mm512_fmadd_ps(c4, a, b);
    c5 = _mm512_fmadd_ps(c5, a, b);
    c6 = _mm512_fmadd_ps(c6, a, b);
    c7 = _mm512_fmadd_ps(c7, a, b);
    c8 = _mm512_fmadd_ps(c8, a, b);
    c9 = _mm512_fmadd_ps(c9, a, b);
    c10 = _mm512_fmadd_ps(c10, a, b);
    c11 = _mm512_fmadd_ps(c11, a, b);
    __asm__ volatile("" : "+v"(c0), "+v"(c1), "+v"(c2), "+v"(c3), "+v"(c4), "+v"(c5));
  }
  __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(c0, c1), _mm512_add_ps(c2, c3)),
                           _mm512_add_ps(_mm512_add_ps(c4, c5), _mm512_add_ps(c6, c7)));
  s = _mm512_add_ps(s, _mm512_add_ps(_mm512_add_ps(c8, c9), _mm512_add_ps(c10, c11)));
  return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"), noinline)) double fma_loop_avx2(std::size_t iters) {
  __m256 c0 = _mm256_set1_ps(0.0f), c1 = _mm256_set1_ps(0.1f), c2 = _mm256_set1_ps(0.2f), c3 = _mm256_set1_ps(0.3f);
  __m256 c4 = _mm256_set1_ps(0.4f), c5 = _mm256_set1_ps(0.5f), c6 = _mm256_set1_ps(0.6f), c7 = _mm256_set1_ps(0.7f);
  __m256 c8 = _mm256_set1_ps(0.8f), c9 = _mm256_set1_ps(0.9f), c10 = _mm256_set1_ps(1.0f), c11 = _mm256_set1_ps(1.1f);
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (std::size_t it = 0; it < iters; ++it) {
    c0 = _mm256_fmadd_ps(c0, a, b);
    c1 = _mm256_fmadd_ps(c1, a, b);
    c2 = _mm256_fmadd_ps(c2, a, b);
    c3 = _mm256_fmadd_ps(c3, a, b);
    c4 = _mm256_fmadd_ps(c4, a, b);
    c5 = _mm256_fmadd_ps(c5, a, b);
    c6 = _mm256_fmadd_ps(c6, a, b);
    c7 = _mm256_fmadd_ps(c7, a, b);
    c8 = _mm256_fmadd_ps(c8, a, b);
    c9 = _mm256_fmadd_ps(c9, a, b);
    c10 = _mm256_fmadd_ps(c10, a, b);
    c11 = _mm256_fmadd_ps(c11, a, b);
    __asm__ volatile("" : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5));
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)),
                           _mm256_add_ps(_mm256_add_ps(c4, c5), _mm256_add_ps(c6, c7)));
  s = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(c8, c9), _mm256_add_ps(c10, c11)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  double sum = 0;
  for (float v : lanes) sum += v;
  return sum;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Per thread by its own CPU time, so that other processes on a shared machine do not count; 0
// for the scalar path (no vector peak to compare with).
double measure_peak(unsigned threads) {
  const Isa isa = kernels().isa;
  if (isa == Isa::Scalar) return 0.0;
  const std::size_t iters = 20'000'000, lanes = isa == Isa::Avx512 ? 16 : 8;
  std::vector<double> best(threads, 0);
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<std::thread> ts;
    std::vector<double> gflops(threads);
    for (unsigned t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        benchmark::DoNotOptimize(isa == Isa::Avx512 ? fma_loop(iters) : fma_loop_avx2(iters));
        const double s = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        gflops[t] = static_cast<double>(iters * 12 * lanes * 2) / s / 1e9;
      });
    for (auto& t : ts) t.join();
    for (unsigned t = 0; t < threads; ++t) best[t] = std::max(best[t], gflops[t]);
  }
  double total = 0;
  for (double g : best) total += g;
  return total;
}

double peak_one_core() {
  static double p = measure_peak(1);
  return p;
}
double peak_all_cores() {
  static double p = measure_peak(static_cast<unsigned>(marvolin::parallel::ComputePool::global().concurrency()));
  return p;
}

// GFLOP/s by the benchmark's clock and the share of the given peak it reaches.
void report(benchmark::State& state, double flops_per_iter, double peak) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops_per_iter * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["peak"] = peak;
}

std::vector<float> random_vector(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// C[M, N] = A[M, K] W^T on one thread, by row tiles as the encoder runs it.
void BM_Gemm(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
             k = static_cast<std::size_t>(state.range(2));
  auto a = random_vector(m * k), w = random_vector(n * k);
  std::vector<float> c(m * n);
  warm_gemm(n, k);
  const auto tiles = row_tiles(m);
  for (auto _ : state) {
    for (auto [r0, rows] : tiles) gemm_tile(rows, n, k, a.data() + r0 * k, k, w.data(), k, c.data() + r0 * n, n);
    benchmark::ClobberMemory();
  }
  report(state, 2.0 * m * n * k, peak_one_core());
  state.counters["%peak"] =
      benchmark::Counter(100.0 * 2.0 * m * n * k / 1e9 / peak_one_core() * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gemm)
    ->ArgNames({"M", "N", "K"})
    ->ArgsProduct({{16, 64, 128, 512}, {1152}, {384}})
    ->Args({512, 384, 384})
    ->Args({512, 1536, 384})
    ->Args({512, 384, 1536})
    ->Args({37, 1536, 384});

// The same through the weight prepared once as the encoder runs it: our kernel's panels where
// this CPU runs it (BM_GemmPacked), or the library's own form (BM_GemmLibraryPacked).
void gemm_packed(benchmark::State& state, PackedWeight::Layout layout) {
  const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
             k = static_cast<std::size_t>(state.range(2));
  auto a = random_vector(m * k);
  std::vector<float> c(m * n);
  const PackedWeight w = PackedWeight::pack(Weight({n, k}, random_vector(n * k)), 1, nullptr, layout);
  const auto tiles = row_tiles(m);
  for (auto _ : state) {
    for (auto [r0, rows] : tiles) benchmark::DoNotOptimize(w.tile(rows, a.data() + r0 * k, k, c.data() + r0 * n, n));
    benchmark::ClobberMemory();
  }
  report(state, 2.0 * m * n * k, peak_one_core());
  state.counters["%peak"] = benchmark::Counter(
      100.0 * 2.0 * m * n * k / 1e9 / peak_one_core() * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
void BM_GemmPacked(benchmark::State& state) { gemm_packed(state, PackedWeight::Layout::Best); }
void BM_GemmLibraryPacked(benchmark::State& state) { gemm_packed(state, PackedWeight::Layout::Library); }
// The encoder's shapes: whole row tiles, and the column pieces small batches are shared by.
void packed_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"})
      ->ArgsProduct({{16, 64, 512}, {1152}, {384}})
      ->Args({512, 384, 384})
      ->Args({512, 1536, 384})
      ->Args({512, 384, 1536})
      ->Args({37, 1536, 384})
      ->ArgsProduct({{8, 16}, {1152, 576, 192, 768}, {384}})
      ->ArgsProduct({{8, 16}, {192}, {1536}})
      ->ArgsProduct({{64}, {576}, {384}});
}
// Few rows against weights that come from memory, as in a forward over a short text: products
// of M x 1152 x 384 on one thread, each against the next of 64 weights (113 MB in all, more than
// the caches hold). GB/s is the rate the weights are read at.
void BM_GemmStreamed(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t n = 1152, k = 384, weights = 64;
  auto a = random_vector(m * k);
  std::vector<float> c(m * n);
  std::vector<PackedWeight> w;
  for (std::size_t i = 0; i < weights; ++i) w.push_back(PackedWeight::pack(Weight({n, k}, random_vector(n * k, i))));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w[next].tile(m, a.data(), k, c.data(), n));
    next = (next + 1) % weights;
    benchmark::ClobberMemory();
  }
  report(state, 2.0 * m * n * k, peak_one_core());
  state.counters["%peak"] = benchmark::Counter(
      100.0 * 2.0 * m * n * k / 1e9 / peak_one_core() * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(n * k * sizeof(float)) / 1e9 *
                                                  static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GemmStreamed)->ArgName("M")->Arg(1)->Arg(8)->Arg(16)->Arg(24)->Arg(32);

BENCHMARK(BM_GemmPacked)->Apply(packed_shapes);
BENCHMARK(BM_GemmLibraryPacked)->Apply(packed_shapes);

// All heads of one sequence (hidden 384, 12 heads) on one thread; isa 2 is the best this CPU
// runs, 1 AVX2.
void BM_Attention(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const std::size_t h = 384, heads = 12, d = h / heads;
  auto qkv = random_vector(len * 3 * h);
  std::vector<float> out(len * h), scratch(attention_scratch_floats(len, d));
  const Kernels* chosen = state.range(1) == 1 ? kernels_for(Isa::Avx2) : &kernels();
  if (!chosen) {
    state.SkipWithError("CPU lacks this instruction set");
    return;
  }
  const Kernels& k = *chosen;
  for (auto _ : state) {
    for (std::size_t hh = 0; hh < heads; ++hh) {
      const float* q = qkv.data() + hh * d;
      k.attention(q, q + h, q + 2 * h, 3 * h, out.data() + hh * d, h, len, d, 0.17f, scratch.data());
    }
    benchmark::ClobberMemory();
  }
  report(state, 4.0 * static_cast<double>(len * len * h), peak_one_core());
  state.counters["%peak"] = benchmark::Counter(100.0 * 4.0 * static_cast<double>(len * len * h) / 1e9 /
                                                   peak_one_core() * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Attention)->ArgNames({"len", "isa"})->ArgsProduct({{16, 64, 128, 256, 512}, {2, 1}});

// Row kernels over 512 rows of 384 (LayerNorm, softmax) or 1536 (GELU); isa 0 scalar, 2 best.
void BM_RowKernel(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Kernels& k = state.range(1) == 0 ? *kernels_for(Isa::Scalar) : kernels();
  const std::size_t rows = 512, n = which == 1 ? 1536 : 384;
  auto x = random_vector(rows * n), res = random_vector(rows * n, 2), g = random_vector(n, 3), b = random_vector(n, 4);
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = x.data() + r * n;
      if (which == 0) k.add_layer_norm(row, row, b.data(), res.data() + r * n, g.data(), b.data(), n, 1e-12f);
      if (which == 1) k.bias_act(row, b.data(), n, Activation::Gelu);
      if (which == 2) k.softmax(row, n, 0.01f);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * n));
}
BENCHMARK(BM_RowKernel)->ArgNames({"layernorm0_gelu1_softmax2", "vector"})->ArgsProduct({{0, 1, 2}, {0, 1}});

struct GteSmall {
  std::shared_ptr<const WeightFile> file;
  std::shared_ptr<const BertEncoder> encoder;
  double load_ms = 0;  // open + build, code generation included
};

const GteSmall* gte_small() {
  static GteSmall model = [] {
    GteSmall m;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "marvolin-bench-gte-small";
    if (!std::filesystem::exists(dir / "model.safetensors")) {
      std::string cmd = std::string("/usr/bin/python3 ") + MARVOLIN_TOOLS_DIR +
                        "/make_model.py --layers 12 --hidden 384 --heads 12 --intermediate 1536 " + dir.string() +
                        " > /dev/null";
      if (std::system(cmd.c_str()) != 0) return m;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto f = WeightFile::open(dir / "model.safetensors");
    if (!f) return m;
    m.file = *f;
    EncoderConfig c{30522, 384, 12, 12, 1536, 512, 2, 1e-12f, Activation::Gelu};
    auto e = BertEncoder::build(c, *m.file, "");
    if (e) m.encoder = *e;
    m.load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return m;
  }();
  return model.encoder ? &model : nullptr;
}

// Token rows of random sequences, as a forward takes them.
struct Tokens {
  std::vector<std::uint32_t> ids, types, pos;
  std::vector<std::size_t> offsets{0};

  void append_random(std::size_t len, std::mt19937& rng) {
    for (std::size_t i = 0; i < len; ++i) {
      ids.push_back(rng() % 30522);
      types.push_back(0);
      pos.push_back(static_cast<std::uint32_t>(i));
    }
    offsets.push_back(ids.size());
  }
  RaggedBatch batch() const { return RaggedBatch{ids, types, pos, offsets}; }
};

// Forward over sequences x length tokens.
void BM_Forward(benchmark::State& state) {
  const GteSmall* m = gte_small();
  if (!m) {
    state.SkipWithError("could not make the gte-small-shaped model");
    return;
  }
  const auto seqs = static_cast<std::size_t>(state.range(0)), len = static_cast<std::size_t>(state.range(1));
  Tokens tokens;
  std::mt19937 rng(5);
  for (std::size_t s = 0; s < seqs; ++s) tokens.append_random(len, rng);
  const RaggedBatch batch = tokens.batch();
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = cpu_seconds(CLOCK_MONOTONIC);
  for (auto _ : state) benchmark::DoNotOptimize(m->encoder->forward(batch, BertEncoder::Rows::Mean));
  const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, wall = cpu_seconds(CLOCK_MONOTONIC) - wall0;
  const double t = static_cast<double>(seqs * len), h = 384, f = 1536;
  const double flops = 12 * (2 * t * (4 * h * h + 2 * h * f) + 4.0 * seqs * len * len * h);
  const double gflop = flops * static_cast<double>(state.iterations()) / 1e9;
  report(state, flops, peak_all_cores());
  state.counters["%peak"] = 100.0 * gflop / wall / peak_all_cores();
  // Work per CPU-second of this process against one core's peak: what the code achieves when it
  // gets the cores, whatever else runs on the machine.
  state.counters["GFLOP/cpu-s"] = gflop / cpu;
  state.counters["%core_peak"] = 100.0 * gflop / cpu / peak_one_core();
  state.counters["load_ms"] = m->load_ms;
}
BENCHMARK(BM_Forward)
    ->ArgNames({"seqs", "len"})
    ->Args({1, 16})
    ->Args({4, 16})
    ->Args({8, 16})
    ->Args({11, 16})
    ->Args({16, 16})
    ->Args({4, 128})
    ->Args({8, 64})
    ->Args({32, 128})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Callers each sending one text of `len` tokens in a closed loop, as concurrent small calls
// reach the encoder (without the server around it): texts/s, against BM_Forward of callers x len
// in one call, and texts per pass, how many calls the merging computed together on average.
void BM_ConcurrentForwards(benchmark::State& state) {
  const GteSmall* m = gte_small();
  if (!m) {
    state.SkipWithError("could not make the gte-small-shaped model");
    return;
  }
  const auto callers = static_cast<std::size_t>(state.range(0)), len = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t kRounds = 8;  // calls per caller per iteration
  std::vector<Tokens> texts(callers);
  std::mt19937 rng(7);
  for (Tokens& t : texts) t.append_random(len, rng);
  std::atomic<bool> failed{false};
  std::uint64_t calls = 0, passes = 0;
  for (auto _ : state) {
    const std::uint64_t before = m->encoder->passes();
    std::vector<std::thread> threads;
    for (const Tokens& t : texts)
      threads.emplace_back([&, &t = t] {
        const RaggedBatch batch = t.batch();
        for (std::size_t r = 0; r < kRounds; ++r)
          if (!m->encoder->forward(batch, BertEncoder::Rows::Mean)) failed = true;
      });
    for (auto& th : threads) th.join();
    calls += callers * kRounds;
    passes += m->encoder->passes() - before;
  }
  if (failed) state.SkipWithError("a forward failed");
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["texts/pass"] = passes ? static_cast<double>(calls) / static_cast<double>(passes) : 0.0;
}
BENCHMARK(BM_ConcurrentForwards)
    ->ArgNames({"callers", "len"})
    ->Args({16, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One long sequence through a 12-layer, 384-wide model with 8,194 positions: time per forward,
// the time the attention kernel takes for the same sequence (every head of every layer, spread
// over the pool as the encoder does) and its share, and the process's peak resident size.
// Run one length per process to read its own peak: --benchmark_filter='BM_LongContext/len:2048$'.
double status_mb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kb = std::atof(line + n + 1);
  std::fclose(f);
  return kb / 1024.0;
}

void BM_LongContext(benchmark::State& state) {
  static std::shared_ptr<const WeightFile> file;
  static std::shared_ptr<const BertEncoder> encoder;
  if (!encoder) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "marvolin-bench-long-8194";
    if (!std::filesystem::exists(dir / "model.safetensors")) {
      std::string cmd = std::string("/usr/bin/python3 ") + MARVOLIN_TOOLS_DIR +
                        "/make_model.py --layers 12 --hidden 384 --heads 12 --intermediate 1536 --max-pos 8194 " +
                        dir.string() + " > /dev/null";
      if (std::system(cmd.c_str()) != 0) return state.SkipWithError("could not make the model");
    }
    auto f = WeightFile::open(dir / "model.safetensors");
    if (!f) return state.SkipWithError(f.error().c_str());
    file = *f;
    EncoderConfig c{30522, 384, 12, 12, 1536, 8194, 2, 1e-12f, Activation::Gelu};
    auto e = BertEncoder::build(c, *file, "");
    if (!e) return state.SkipWithError(e.error().c_str());
    encoder = *e;
  }
  const double rss_loaded = status_mb("VmRSS:");
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint32_t> ids(len), types(len, 0), pos(len);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < len; ++i) {
    ids[i] = rng() % 30522;
    pos[i] = static_cast<std::uint32_t>(i);
  }
  const std::vector<std::size_t> offsets{0, len};
  const RaggedBatch batch{ids, types, pos, offsets};
  double forward_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encoder->forward(batch, BertEncoder::Rows::Mean));
    forward_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double peak = status_mb("VmHWM:");

  const std::size_t h = 384, heads = 12, d = h / heads, layers = 12;
  auto qkv = random_vector(len * 3 * h);
  std::vector<float> out(len * h);
  auto& pool = marvolin::parallel::ComputePool::global();
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto a0 = std::chrono::steady_clock::now();
  for (std::size_t l = 0; l < layers; ++l)
    pool.parallel_for(heads, [&](std::size_t hh) {
      thread_local std::vector<float> s;
      s.resize(attention_scratch_floats(len, d));
      const float* q = qkv.data() + hh * d;
      kernels().attention(q, q + h, q + 2 * h, 3 * h, out.data() + hh * d, h, len, d, 0.17f, s.data());
    });
  const double attention_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count();
  const double attention_cpu_s = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  // Per CPU-second, which other processes on a shared machine do not move.
  state.counters["attention_GFLOP/cpu-s"] = 4.0 * static_cast<double>(len * len * h * layers) / 1e9 / attention_cpu_s;
  const double forward_ms = 1e3 * forward_s / static_cast<double>(state.iterations());
  state.counters["forward_ms"] = forward_ms;
  state.counters["attention_ms"] = 1e3 * attention_s;
  state.counters["attention_%"] = 100.0 * 1e3 * attention_s / forward_ms;
  state.counters["rss_loaded_MB"] = rss_loaded;
  state.counters["peak_rss_MB"] = peak;
  state.counters["scratch_per_thread_KB"] = static_cast<double>(attention_scratch_floats(len, d)) * 4 / 1024;
}
BENCHMARK(BM_LongContext)->ArgName("len")->Arg(512)->Arg(2048)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
