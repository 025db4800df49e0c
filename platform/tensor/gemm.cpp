#include "platform/tensor/gemm.h"

#include <algorithm>
#include <cstring>

#if defined(MARVOLIN_HAVE_DNNL)
#include <oneapi/dnnl/dnnl.h>
#endif
#if defined(_OPENMP)
#include <omp.h>
#endif

namespace marvolin::tensor {
namespace {

constexpr std::size_t kTileHeights[] = {64, 32, 16};
constexpr std::size_t kMinTile = 16;

void portable_abt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                  std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  constexpr std::size_t kBlockN = 64;
  for (std::size_t i = 0; i < m; ++i) {
    const float* ai = a + i * lda;
    float* ci = c + i * ldc;
    for (std::size_t j0 = 0; j0 < n; j0 += kBlockN) {
      const std::size_t j1 = std::min(n, j0 + kBlockN);
      for (std::size_t j = j0; j < j1; ++j) {
        const float* bj = b + j * ldb;
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        std::size_t p = 0;
        for (; p + 4 <= k; p += 4) {
          s0 += ai[p] * bj[p];
          s1 += ai[p + 1] * bj[p + 1];
          s2 += ai[p + 2] * bj[p + 2];
          s3 += ai[p + 3] * bj[p + 3];
        }
        for (; p < k; ++p) s0 += ai[p] * bj[p];
        const float s = (s0 + s1) + (s2 + s3);
        ci[j] = accumulate ? ci[j] + s : s;
      }
    }
  }
}

#if defined(MARVOLIN_HAVE_DNNL)
void library_abt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                 std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  // The library's OpenMP build would start its own threads; each calling thread stays alone.
  thread_local bool single = [] {
#if defined(_OPENMP)
    omp_set_num_threads(1);
#endif
    return true;
  }();
  (void)single;
  dnnl_sgemm('N', 'T', static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(n), static_cast<dnnl_dim_t>(k), 1.0f, a,
             static_cast<dnnl_dim_t>(lda), b, static_cast<dnnl_dim_t>(ldb), accumulate ? 1.0f : 0.0f, c,
             static_cast<dnnl_dim_t>(ldc));
}
#endif

}  // namespace

GemmBackend default_gemm_backend() {
#if defined(MARVOLIN_HAVE_DNNL)
  return GemmBackend::Library;
#else
  return GemmBackend::Portable;
#endif
}

void gemm_abt(GemmBackend backend, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
              const float* b, std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate)
      for (std::size_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0.0f);
    return;
  }
#if defined(MARVOLIN_HAVE_DNNL)
  if (backend == GemmBackend::Library) return library_abt(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
#endif
  (void)backend;
  portable_abt(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

void gemm_abt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
              std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  gemm_abt(default_gemm_backend(), m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

std::vector<std::pair<std::size_t, std::size_t>> row_tiles(std::size_t m) {
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  std::size_t row = 0;
  for (std::size_t h : kTileHeights)
    while (m - row >= h) {
      tiles.emplace_back(row, h);
      row += h;
    }
  if (row < m) tiles.emplace_back(row, m - row);
  return tiles;
}

void gemm_abt_tile(std::size_t rows, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                   std::size_t ldb, float* c, std::size_t ldc) {
  if (rows == 0) return;
  const bool fixed = std::find(std::begin(kTileHeights), std::end(kTileHeights), rows) != std::end(kTileHeights);
  if (fixed || default_gemm_backend() == GemmBackend::Portable || rows > kMaxRowTile)
    return gemm_abt(rows, n, k, a, lda, b, ldb, c, ldc);
  // A remainder below the smallest height: pad with zero rows.
  std::vector<float> pa(kMinTile * k, 0.0f), pc(kMinTile * n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(pa.data() + i * k, a + i * lda, k * sizeof(float));
  gemm_abt(kMinTile, n, k, pa.data(), k, b, ldb, pc.data(), n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(c + i * ldc, pc.data() + i * n, n * sizeof(float));
}

void warm_gemm(std::size_t n, std::size_t k) {
  if (default_gemm_backend() == GemmBackend::Portable) return;
  std::vector<float> a(kMaxRowTile * k, 0.0f), b(n * k, 0.0f), c(kMaxRowTile * n);
  for (std::size_t h : kTileHeights) gemm_abt(h, n, k, a.data(), k, b.data(), k, c.data(), n);
}

}  // namespace marvolin::tensor
