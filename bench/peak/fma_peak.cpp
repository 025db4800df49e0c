// Measures the fused multiply-add peak of this CPU on every core at once: the ceiling that
// achieved FLOP rates are compared with. No library reports it, and the clock under load
// (turbo, shared machines) decides it, so it is measured in the same run as the workload.
//
// bench_fma_peak [--isa avx512|avx2] [--seconds S]   (default: MARVOLIN_ISA, else the widest)
// Prints one JSON line: {"isa":..., "threads":..., "gflops":..., "gflops_per_thread":...}.
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Independent accumulators: enough to cover the FMA latency on both ports of recent cores, and
// few enough to stay in registers (AVX2 has 16 vector registers, AVX-512 32).
constexpr int kChains512 = 16;
constexpr int kChains256 = 12;
constexpr long kInner = 1 << 16;

__attribute__((target("avx512f"))) double run_avx512(long rounds) {
  __m512 acc[kChains512];
  for (int i = 0; i < kChains512; ++i) acc[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (long r = 0; r < rounds; ++r)
    for (long k = 0; k < kInner; ++k)
#pragma GCC unroll 16
      for (int i = 0; i < kChains512; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  __m512 s = acc[0];
  for (int i = 1; i < kChains512; ++i) s = _mm512_add_ps(s, acc[i]);
  float out[16];
  _mm512_storeu_ps(out, s);
  double t = 0;
  for (float f : out) t += f;
  return t;
}

__attribute__((target("avx2,fma"))) double run_avx2(long rounds) {
  __m256 acc[kChains256];
  for (int i = 0; i < kChains256; ++i) acc[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (long r = 0; r < rounds; ++r)
    for (long k = 0; k < kInner; ++k)
#pragma GCC unroll 12
      for (int i = 0; i < kChains256; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  __m256 s = acc[0];
  for (int i = 1; i < kChains256; ++i) s = _mm256_add_ps(s, acc[i]);
  float out[8];
  _mm256_storeu_ps(out, s);
  double t = 0;
  for (float f : out) t += f;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string isa = std::getenv("MARVOLIN_ISA") ? std::getenv("MARVOLIN_ISA") : "";
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--isa") == 0) isa = argv[i + 1];
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  const bool has512 = __builtin_cpu_supports("avx512f"), has2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (isa.empty()) isa = has512 ? "avx512" : "avx2";
  if ((isa == "avx512" && !has512) || (isa == "avx2" && !has2) || (isa != "avx512" && isa != "avx2")) {
    std::fprintf(stderr, "bench_fma_peak: this CPU cannot run '%s' (known: avx512, avx2)\n", isa.c_str());
    return 2;
  }
  const int lanes = isa == "avx512" ? 16 : 8, chains = isa == "avx512" ? kChains512 : kChains256;
  auto kernel = isa == "avx512" ? run_avx512 : run_avx2;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Calibrate the rounds on one thread, then run all threads together; the best of several
  // repetitions is the peak (the shared machine only ever takes some away).
  long rounds = 1;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    volatile double sink = kernel(rounds);
    (void)sink;
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dt > seconds / 4) {
      rounds = std::max(1L, static_cast<long>(rounds * seconds / dt));
      break;
    }
    rounds *= 2;
  }
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> took(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        auto t0 = std::chrono::steady_clock::now();
        volatile double sink = kernel(rounds);
        (void)sink;
        took[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
    }
    while (ready.load() < static_cast<int>(threads)) {
    }
    go.store(true);
    for (auto& th : pool) th.join();
    double flops = 0;
    for (unsigned t = 0; t < threads; ++t) flops += 2.0 * lanes * chains * kInner * static_cast<double>(rounds) / took[t];
    best = std::max(best, flops);
  }
  std::printf("{\"isa\":\"%s\",\"threads\":%u,\"gflops\":%.1f,\"gflops_per_thread\":%.1f}\n", isa.c_str(), threads,
              best / 1e9, best / 1e9 / threads);
  return 0;
}
