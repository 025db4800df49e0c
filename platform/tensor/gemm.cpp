#include "platform/tensor/gemm.h"

#include <algorithm>
#include <cstring>

#include "platform/tensor/page_buffer.h"

#if defined(MARVOLIN_HAVE_DNNL)
#include <oneapi/dnnl/dnnl.h>

#include <array>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#endif
#if defined(_OPENMP)
#include <omp.h>
#endif

namespace marvolin::tensor {
namespace {

constexpr std::size_t kTileHeights[] = {64, 32, 16, 8};
constexpr std::size_t kMinTile = 8;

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
// The library's OpenMP build would start its own threads; each calling thread stays alone.
void single_threaded() {
  thread_local bool done = [] {
#if defined(_OPENMP)
    omp_set_num_threads(1);
#endif
    return true;
  }();
  (void)done;
}

void library_abt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                 std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  single_threaded();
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

void gemm(GemmBackend backend, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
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

void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
          float* c, std::size_t ldc, bool accumulate) {
  gemm(default_gemm_backend(), m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

std::vector<std::pair<std::size_t, std::size_t>> row_tiles(std::size_t m, std::size_t min_tiles) {
  // The tallest height that still gives min_tiles tiles (taller tiles run faster).
  std::size_t cap = kMinTile;
  for (std::size_t h : kTileHeights)
    if (m >= h * std::max<std::size_t>(min_tiles, 1)) {
      cap = h;
      break;
    }
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  std::size_t row = 0;
  for (std::size_t h : kTileHeights) {
    if (h > cap) continue;
    while (m - row >= h) {
      tiles.emplace_back(row, h);
      row += h;
    }
  }
  if (row < m) tiles.emplace_back(row, m - row);
  return tiles;
}

void gemm_tile(std::size_t rows, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc) {
  if (rows == 0) return;
  const bool fixed = std::find(std::begin(kTileHeights), std::end(kTileHeights), rows) != std::end(kTileHeights);
  if (fixed || default_gemm_backend() == GemmBackend::Portable || rows > kMaxRowTile)
    return gemm(rows, n, k, a, lda, b, ldb, c, ldc);
  // A remainder below the smallest height: pad with zero rows.
  std::vector<float> pa(kMinTile * k, 0.0f), pc(kMinTile * n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(pa.data() + i * k, a + i * lda, k * sizeof(float));
  gemm(kMinTile, n, k, pa.data(), k, b, ldb, pc.data(), n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(c + i * ldc, pc.data() + i * n, n * sizeof(float));
}

void warm_gemm(std::size_t n, std::size_t k) {
  if (default_gemm_backend() == GemmBackend::Portable) return;
  std::vector<float> a(kMaxRowTile * k, 0.0f), b(n * k, 0.0f), c(kMaxRowTile * n);
  for (std::size_t h : kTileHeights) gemm(h, n, k, a.data(), k, b.data(), k, c.data(), n);
}

#if defined(MARVOLIN_HAVE_DNNL)

struct PackedWeight::Packed {
  struct Tile {
    dnnl::matmul prim;
    dnnl::memory::desc a_md, c_md, scratch_md;
  };
  std::unique_ptr<PageBuffer> storage;  // behind `weights`
  dnnl::memory weights;  // in the layout the primitives chose (the same for every height)
  std::array<std::optional<Tile>, std::size(kTileHeights)> tiles;
};

namespace {

dnnl::engine& cpu_engine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Primitives for every tile height, all over one packed copy of the weight; null when the
// library cannot (then the plain weight is used).
std::shared_ptr<const PackedWeight::Packed> pack_for_library(const Weight& w, std::size_t n, std::size_t k) {
  using dnnl::memory;
  try {
    single_threaded();
    auto packed = std::make_shared<PackedWeight::Packed>();
    auto& engine = cpu_engine();
    const auto nn = static_cast<memory::dim>(n), kk = static_cast<memory::dim>(k);
    const memory::desc any({kk, nn}, memory::data_type::f32, memory::format_tag::any);
    std::optional<memory::desc> chosen;
    for (std::size_t i = 0; i < std::size(kTileHeights); ++i) {
      const auto m = static_cast<memory::dim>(kTileHeights[i]);
      memory::desc a_md({m, kk}, memory::data_type::f32, memory::dims{kk, 1});
      memory::desc c_md({m, nn}, memory::data_type::f32, memory::dims{nn, 1});
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, any, c_md), attr, engine);
      if (!chosen)
        chosen = pd.weights_desc();
      else if (!(pd.weights_desc() == *chosen))
        return nullptr;
      packed->tiles[i] = PackedWeight::Packed::Tile{dnnl::matmul(pd), a_md, c_md, pd.scratchpad_desc()};
    }
    packed->storage = std::make_unique<PageBuffer>(chosen->get_size(), PageBuffer::Pages::Small);
    packed->weights = memory(*chosen, engine, packed->storage->data());
    memory plain(memory::desc({kk, nn}, memory::data_type::f32, memory::format_tag::ba), engine,
                 const_cast<float*>(w.data().data()));
    dnnl::stream stream(engine);
    dnnl::reorder(plain, packed->weights).execute(stream, plain, packed->weights);
    stream.wait();
    return packed;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool run_packed(const PackedWeight::Packed& p, std::size_t height_index, const float* a, float* c) {
  try {
    single_threaded();
    const auto& t = *p.tiles[height_index];
    auto& engine = cpu_engine();
    thread_local dnnl::stream stream(engine);
    // Kept per thread and grown as needed: a fresh buffer per tile costs page faults.
    thread_local std::vector<std::byte> scratch;
    if (scratch.size() < t.scratch_md.get_size() + 64) scratch.resize(t.scratch_md.get_size() + 64);
    dnnl::memory am(t.a_md, engine, const_cast<float*>(a));
    dnnl::memory cm(t.c_md, engine, c);
    dnnl::memory sm(t.scratch_md, engine, scratch.data());
    t.prim.execute(stream,
                   {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, cm}, {DNNL_ARG_SCRATCHPAD, sm}});
    stream.wait();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

#else
struct PackedWeight::Packed {};
#endif

PackedWeight::PackedWeight(Weight plain, std::shared_ptr<const Packed> packed)
    : plain_(std::move(plain)), packed_(std::move(packed)), n_(plain_.shape().at(0)), k_(plain_.shape().at(1)) {}

PackedWeight PackedWeight::pack(Weight w) {
  std::shared_ptr<const Packed> packed;
#if defined(MARVOLIN_HAVE_DNNL)
  if (w.shape().size() == 2 && w.shape()[0] > 0 && w.shape()[1] > 0)
    packed = pack_for_library(w, w.shape()[0], w.shape()[1]);
#endif
  if (!packed && w.shape().size() == 2) warm_gemm(w.shape()[0], w.shape()[1]);
  // Products run on the packed copy; the file's pages of the plain weight need not stay resident.
  if (packed) w.release_pages();
  return PackedWeight(std::move(w), std::move(packed));
}

void PackedWeight::tile(std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc) const {
#if defined(MARVOLIN_HAVE_DNNL)
  if (packed_ && rows > 0 && rows <= kMaxRowTile) {
    const std::size_t* h = std::find(std::begin(kTileHeights), std::end(kTileHeights), rows);
    const auto index = static_cast<std::size_t>(h - std::begin(kTileHeights));
    if (h != std::end(kTileHeights) && lda == k_ && ldc == n_) {
      if (run_packed(*packed_, index, a, c)) return;
    } else if (rows < kMinTile) {
      // A remainder below the smallest height: pad with zero rows.
      std::vector<float> pa(kMinTile * k_, 0.0f), pc(kMinTile * n_);
      for (std::size_t i = 0; i < rows; ++i) std::memcpy(pa.data() + i * k_, a + i * lda, k_ * sizeof(float));
      const std::size_t smallest = std::size(kTileHeights) - 1;
      if (run_packed(*packed_, smallest, pa.data(), pc.data())) {
        for (std::size_t i = 0; i < rows; ++i) std::memcpy(c + i * ldc, pc.data() + i * n_, n_ * sizeof(float));
        return;
      }
    }
  }
#endif
  gemm_tile(rows, n_, k_, a, lda, plain_.data().data(), k_, c, ldc);
}

}  // namespace marvolin::tensor
