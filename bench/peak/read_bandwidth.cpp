// Measures how fast every core at once can read a buffer larger than the caches: the floor of a
// forward over few tokens, which must stream every weight once whatever its arithmetic costs.
// Like the FMA peak it depends on the machine of the day, so it is measured in the same run.
//
// bench_read_bandwidth [--mb MB] [--seconds S]   (default 256 MB, 2 s)
// Prints one JSON line: {"threads":..., "mb":..., "gbytes_per_s":...}.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

__attribute__((target("avx2"))) float sum_avx2(const float* p, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float t = 0;
  for (float f : out) t += f;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 256;
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtod(argv[i + 1], nullptr);
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t per_thread = (mb << 20) / sizeof(float) / threads / 32 * 32;
  std::vector<float*> parts(threads);
  for (auto& p : parts) {
    p = static_cast<float*>(std::aligned_alloc(64, per_thread * sizeof(float)));
    if (!p) return 1;
    std::fill_n(p, per_thread, 1.0f);  // touched, so reads hit memory, not the zero page
  }
  std::atomic<bool> go{false}, stop{false};
  std::vector<double> bytes(threads, 0.0);
  std::vector<float> sink(threads, 0.0f);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        sink[t] += sum_avx2(parts[t], per_thread);
        bytes[t] += static_cast<double>(per_thread * sizeof(float));
      }
    });
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double total = 0;
  for (double b : bytes) total += b;
  float s = 0;
  for (float f : sink) s += f;
  if (s < 0) return 2;  // the sums are used, so the reads cannot be left out
  std::printf("{\"threads\":%u,\"mb\":%zu,\"gbytes_per_s\":%.2f}\n", threads, mb, total / secs / 1e9);
  for (auto* p : parts) std::free(p);
  return 0;
}
