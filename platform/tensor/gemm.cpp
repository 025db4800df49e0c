#include "platform/tensor/gemm.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/tensor/kernels.h"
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

namespace {

// Room for a re-laid-out weight: in the arena when given and it has room, else a buffer of its
// own (`own`, which then keeps the memory alive).
void* place_weight(std::size_t bytes, WeightArena* arena, std::unique_ptr<PageBuffer>& own) {
  if (void* p = arena ? arena->allocate(bytes) : nullptr) return p;
  own = std::make_unique<PageBuffer>(bytes, PageBuffer::Pages::Small);
  return own->data();
}

}  // namespace

#if defined(MARVOLIN_HAVE_DNNL)

struct PackedWeight::Packed {
  struct Tile {
    dnnl::matmul prim;
    dnnl::memory::desc a_md, c_md, scratch_md;
  };
  std::unique_ptr<PageBuffer> storage;  // behind `weights` when not in an arena
  dnnl::memory weights;  // in the layout the primitives chose (the same for every height)
  std::array<std::optional<Tile>, std::size(kTileHeights)> tiles;
};

namespace {

dnnl::engine& cpu_engine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Primitives for every tile height over one packed copy of rows [first, first + cols) of a
// weight [n, k], writing into output rows n floats apart; null when the library cannot (then
// the plain weight is used).
std::shared_ptr<const PackedWeight::Packed> pack_for_library(const float* w, std::size_t n, std::size_t first,
                                                             std::size_t cols, std::size_t k, WeightArena* arena) {
  using dnnl::memory;
  try {
    single_threaded();
    auto packed = std::make_shared<PackedWeight::Packed>();
    auto& engine = cpu_engine();
    const auto nn = static_cast<memory::dim>(n), cc = static_cast<memory::dim>(cols),
               kk = static_cast<memory::dim>(k);
    const memory::desc any({kk, cc}, memory::data_type::f32, memory::format_tag::any);
    std::optional<memory::desc> chosen;
    for (std::size_t i = 0; i < std::size(kTileHeights); ++i) {
      const auto m = static_cast<memory::dim>(kTileHeights[i]);
      memory::desc a_md({m, kk}, memory::data_type::f32, memory::dims{kk, 1});
      memory::desc c_md({m, cc}, memory::data_type::f32, memory::dims{nn, 1});
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, any, c_md), attr, engine);
      if (!chosen)
        chosen = pd.weights_desc();
      else if (!(pd.weights_desc() == *chosen))
        return nullptr;
      packed->tiles[i] = PackedWeight::Packed::Tile{dnnl::matmul(pd), a_md, c_md, pd.scratchpad_desc()};
    }
    packed->weights = memory(*chosen, engine, place_weight(chosen->get_size(), arena, packed->storage));
    memory plain(memory::desc({kk, cc}, memory::data_type::f32, memory::dims{1, kk}), engine,
                 const_cast<float*>(w + first * k));
    dnnl::stream stream(engine);
    dnnl::reorder(plain, packed->weights).execute(stream, plain, packed->weights);
    stream.wait();
    return packed;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// c is the piece's first output column; output rows are the full width apart.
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

// A tile the primitives do not take as it is (another height, rows with gaps): copied into a
// contiguous block of the next height up, computed there, and copied out.
bool run_packed_staged(const PackedWeight::Packed& p, std::size_t rows, const float* a, std::size_t lda, float* c,
                       std::size_t ldc, std::size_t n, std::size_t first, std::size_t cols, std::size_t k) {
  std::size_t index = std::size(kTileHeights);
  for (std::size_t i = 0; i < std::size(kTileHeights); ++i)
    if (kTileHeights[i] >= rows) index = i;
  if (index == std::size(kTileHeights)) return false;
  const std::size_t height = kTileHeights[index];
  thread_local std::vector<float> sa, sc;
  if (sa.size() < height * k) sa.resize(height * k);
  if (sc.size() < height * n) sc.resize(height * n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(sa.data() + i * k, a + i * lda, k * sizeof(float));
  std::fill(sa.begin() + static_cast<std::ptrdiff_t>(rows * k), sa.begin() + static_cast<std::ptrdiff_t>(height * k),
            0.0f);
  if (!run_packed(p, index, sa.data(), sc.data() + first)) return false;
  for (std::size_t i = 0; i < rows; ++i)
    std::memcpy(c + i * ldc + first, sc.data() + i * n + first, cols * sizeof(float));
  return true;
}

}  // namespace

#else
struct PackedWeight::Packed {};
#endif

PackedWeight::PackedWeight(Weight plain, std::vector<Piece> pieces, std::size_t n, std::size_t k)
    : plain_(std::move(plain)), pieces_(std::move(pieces)), n_(n), k_(k) {}

namespace {

// Pieces of whole blocks of `block` columns, as even as that allows.
std::vector<std::pair<std::size_t, std::size_t>> cut_columns(std::size_t n, std::size_t pieces, std::size_t block) {
  const std::size_t blocks = std::max<std::size_t>(1, (n + block - 1) / block);
  const std::size_t count = std::clamp<std::size_t>(pieces, 1, blocks);
  std::vector<std::pair<std::size_t, std::size_t>> cut;
  for (std::size_t p = 0, first = 0; p < count; ++p) {
    const std::size_t end = p + 1 == count ? n : std::min(n, (blocks * (p + 1) / count) * block);
    cut.emplace_back(first, end - first);
    first = end;
  }
  return cut;
}

// w [n, k] into panels of kPanel columns (k rows of kPanel floats each), the last one padded
// with zeros. By blocks of the inner dimension, so that the rows read stay in cache.
void write_panels(const float* w, std::size_t n, std::size_t k, float* out) {
  constexpr std::size_t kStep = 64;
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  for (std::size_t q = 0; q < panels; ++q) {
    float* panel = out + q * kPanel * k;
    const std::size_t width = std::min(kPanel, n - q * kPanel);
    for (std::size_t p0 = 0; p0 < k; p0 += kStep) {
      const std::size_t p1 = std::min(k, p0 + kStep);
      for (std::size_t x = 0; x < kPanel; ++x) {
        if (x >= width) {
          for (std::size_t p = p0; p < p1; ++p) panel[p * kPanel + x] = 0.0f;
          continue;
        }
        const float* row = w + (q * kPanel + x) * k;
        for (std::size_t p = p0; p < p1; ++p) panel[p * kPanel + x] = row[p];
      }
    }
  }
}

}  // namespace

PackedWeight PackedWeight::pack(Weight w, std::size_t pieces, WeightArena* arena, Layout layout) {
  const std::size_t n = w.shape().size() == 2 ? w.shape()[0] : 0, k = w.shape().size() == 2 ? w.shape()[1] : 0;
  const bool panels = layout == Layout::Best && kernels().isa != Isa::Scalar && n > 0 && k > 0;
  std::vector<Piece> cut;
  for (auto [first, cols] : cut_columns(n, pieces, panels ? kPanel : 16)) cut.push_back({first, cols, nullptr});

  std::unique_ptr<PageBuffer> own_panels;
  float* panel_data = nullptr;
  bool relaid = false;
  if (panels) {
    panel_data = static_cast<float*>(place_weight((n + kPanel - 1) / kPanel * kPanel * k * sizeof(float), arena, own_panels));
    write_panels(w.data().data(), n, k, panel_data);
    relaid = true;
  } else {
    relaid = n > 0 && k > 0;
#if defined(MARVOLIN_HAVE_DNNL)
    for (Piece& piece : cut) {
      if (relaid && piece.cols > 0) piece.packed = pack_for_library(w.data().data(), n, piece.first, piece.cols, k, arena);
      relaid = relaid && piece.packed;
    }
#else
    relaid = false;
#endif
    if (!relaid && n > 0 && k > 0) warm_gemm(n, k);
  }
  if (relaid) {
    // Products run on the re-laid-out copy only: the file's pages need not stay resident, and an
    // owned copy is dropped.
    w.release_pages();
    w = Weight(w.shape(), std::vector<float>{});
  }
  PackedWeight out(std::move(w), std::move(cut), n, k);
  out.panel_storage_ = std::move(own_panels);
  out.panels_ = panel_data;
  return out;
}

std::pair<std::size_t, std::size_t> PackedWeight::piece_columns(std::size_t p) const {
  return {pieces_[p].first, pieces_[p].cols};
}

void PackedWeight::tile(std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc,
                        const float* bias, PostOp op) const {
  for (std::size_t p = 0; p < pieces_.size(); ++p) tile_piece(p, rows, a, lda, c, ldc, bias, op);
}

void PackedWeight::without_panels(const Piece& piece, std::size_t rows, const float* a, std::size_t lda, float* c,
                                  std::size_t ldc) const {
#if defined(MARVOLIN_HAVE_DNNL)
  if (piece.packed && rows <= kMaxRowTile) {
    const std::size_t* h = std::find(std::begin(kTileHeights), std::end(kTileHeights), rows);
    if (h != std::end(kTileHeights) && lda == k_ && ldc == n_) {
      if (run_packed(*piece.packed, static_cast<std::size_t>(h - std::begin(kTileHeights)), a, c + piece.first))
        return;
    } else if (run_packed_staged(*piece.packed, rows, a, lda, c, ldc, n_, piece.first, piece.cols, k_)) {
      return;
    }
  }
#endif
  if (plain_.data().size() < n_ * k_) {
    // Only reachable when the library fails at run time after packing: every caller's finite
    // check reports the NaN rather than a partly written result.
    for (std::size_t i = 0; i < rows; ++i)
      std::fill_n(c + i * ldc + piece.first, piece.cols, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  gemm_tile(rows, piece.cols, k_, a, lda, plain_.data().data() + piece.first * k_, k_, c + piece.first, ldc);
}

void PackedWeight::tile_piece(std::size_t p, std::size_t rows, const float* a, std::size_t lda, float* c,
                              std::size_t ldc, const float* bias, PostOp op) const {
  const Piece& piece = pieces_[p];
  if (rows == 0 || piece.cols == 0) return;
  const float* piece_bias = bias ? bias + piece.first : nullptr;
  if (panels_) {
    kernels().panel_gemm(rows, k_, a, lda, panels_ + piece.first * k_, piece.cols, piece_bias, op, c + piece.first,
                         ldc);
    return;
  }
  without_panels(piece, rows, a, lda, c, ldc);
  if (piece_bias || op != PostOp::Identity)
    for (std::size_t i = 0; i < rows; ++i) kernels().bias_act(c + i * ldc + piece.first, piece_bias, piece.cols, op);
}

}  // namespace marvolin::tensor
