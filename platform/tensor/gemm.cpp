/*
 * Multiplies row-major float matrices as C = A B^T, either directly through gemm() or many times
 * against a weight prepared by PackedWeight::pack. Rows are first cut by row_tiles or
 * even_row_tiles, and each tile is then computed on the calling thread. pack settles the route:
 * panels for the given kernel table, else the library's form per column piece, else the plain
 * weight through gemm_tile. The tile methods only read that state, and different pieces or blocks
 * write different columns of C, so threads can share one output.
 */
#include "platform/tensor/gemm.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/tensor/gemm_library.h"
#include "platform/tensor/kernels.h"
#include "platform/tensor/page_buffer.h"

namespace marvolin::tensor {
namespace {

constexpr std::size_t kMinTile = 8;

// B is stored [n, k], so each output is the dot product of a row of A and a row of B, both read
// contiguously. The strides count floats, and whatever lies between n and ldc in a row of C is
// left alone.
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
        // Four separate sums spare each addition from waiting for the one before. With k = 10 the
        // loop takes p = 0 to 7 in fours, and the last two products go to s0. The order of
        // addition affects rounding, so results need not match another backend bit for bit.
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

}  // namespace

GemmBackend default_gemm_backend() {
  return library::available() ? GemmBackend::Library : GemmBackend::Portable;
}

void gemm(GemmBackend backend, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
          const float* b, std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  if (m == 0 || n == 0) return;
  // A sum over no terms is zero: overwriting clears C row by row, accumulating leaves it as it is.
  // library::abt requires k > 0, so this case must end here.
  if (k == 0) {
    if (!accumulate)
      for (std::size_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0.0f);
    return;
  }
  // Asking for the library where none is built in falls through to the portable product; the stub
  // abt would leave C unwritten.
  if (backend == GemmBackend::Library && library::available())
    return library::abt(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
  portable_abt(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
          float* c, std::size_t ldc, bool accumulate) {
  gemm(default_gemm_backend(), m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

// Cuts greedily, tallest allowed height first. 100 rows give 64 + 32 + 4; with min_tiles = 4 the
// cap drops to 16, since 100 >= 16 * 4 but not 32 * 4, giving six tiles of 16 and one of 4. When
// even height 8 cannot reach min_tiles there are simply fewer tiles: 20 rows give 8 + 8 + 4. Zero
// rows give none.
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

// Shares out units of 8 rows, then trims the excess from one tile. 170 rows on 4 threads are 22
// units; the 3 tiles needed at 64 rows become 4, two of them one unit taller, and the 6 surplus
// rows come off the second: 48 + 42 + 40 + 40.
std::vector<std::pair<std::size_t, std::size_t>> even_row_tiles(std::size_t m, std::size_t threads) {
  std::vector<std::pair<std::size_t, std::size_t>> tiles;
  if (m == 0) return tiles;
  threads = std::max<std::size_t>(threads, 1);
  const std::size_t units = (m + kMinTile - 1) / kMinTile;
  std::size_t count = (m + kMaxRowTile - 1) / kMaxRowTile;
  // Rounded up to a multiple of threads, but never beyond one tile per unit, so no tile is empty:
  // 20 rows on 8 threads make 3 tiles, not 8. Raising the count only lowers the tiles, so
  // kMaxRowTile still holds.
  count = std::min((count + threads - 1) / threads * threads, units);
  // The rows short of whole units come off the last of the tallest tiles, keeping the order and
  // the balance.
  const std::size_t taller = units % count, trimmed = taller > 0 ? taller - 1 : count - 1;
  for (std::size_t t = 0, row = 0; t < count; ++t) {
    std::size_t height = (units / count + (t < taller ? 1 : 0)) * kMinTile;
    // The excess is at most 7 rows and the tile has at least 8, so one row or more remains.
    if (t == trimmed) height -= units * kMinTile - m;
    tiles.emplace_back(row, height);
    row += height;
  }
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
  // The product covers all kMinTile rows, so it goes to pc and not to c: for a tile of 3 rows,
  // writing in place would touch five rows beyond it. Only the real rows are copied out.
  gemm(kMinTile, n, k, pa.data(), k, b, ldb, pc.data(), n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(c + i * ldc, pc.data() + i * n, n * sizeof(float));
}

// Zeros serve as input because only the shapes matter here, and the output is dropped. The
// portable product has nothing to prepare, so it returns before allocating.
void warm_gemm(std::size_t n, std::size_t k) {
  if (default_gemm_backend() == GemmBackend::Portable) return;
  std::vector<float> a(kMaxRowTile * k, 0.0f), b(n * k, 0.0f), c(kMaxRowTile * n);
  for (std::size_t h : kTileHeights) gemm(h, n, k, a.data(), k, b.data(), k, c.data(), n);
}

// own is left untouched when the arena provides the memory, so a null own does not mean that there
// is no copy.
void* place_weight(std::size_t bytes, WeightArena* arena, std::unique_ptr<PageBuffer>& own) {
  if (void* p = arena ? arena->allocate(bytes) : nullptr) return p;
  own = std::make_unique<PageBuffer>(bytes, PageBuffer::Pages::Small);
  return own->data();
}

// Keeps the address of the kernel table, which must therefore outlive the weight. pack fills in
// the panel pointer and its storage afterwards.
PackedWeight::PackedWeight(Weight plain, std::vector<Piece> pieces, std::size_t n, std::size_t k,
                           const Kernels& with)
    : plain_(std::move(plain)), pieces_(std::move(pieces)), n_(n), k_(k), kernels_(&with) {}

namespace {

// Pieces of whole blocks of `block` columns, as even as that allows.
std::vector<std::pair<std::size_t, std::size_t>> cut_columns(std::size_t n, std::size_t pieces, std::size_t block) {
  // At least one block, so n = 0 still gives one piece, of no columns. For n = 100, 3 pieces and
  // blocks of 16 there are 7 blocks, ending at columns 32, 64 and 100.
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

// w [n, k] into panels of `panel` columns (k rows of `panel` floats each), the last one padded
// with zeros. By blocks of the inner dimension, so that the rows read stay in cache.
void write_panels(const float* w, std::size_t n, std::size_t k, std::size_t panel, float* out) {
  constexpr std::size_t kStep = 64;
  const std::size_t panels = (n + panel - 1) / panel;
  for (std::size_t q = 0; q < panels; ++q) {
    // Weight w[row][p] lands at q * panel * k + p * panel + x, where row = q * panel + x. With
    // panel 16 and k = 4, row 18 has q = 1 and x = 2, so its entry p = 3 goes to 64 + 48 + 2 =
    // 114.
    float* dst = out + q * panel * k;
    const std::size_t used = std::min(panel, n - q * panel);
    for (std::size_t p0 = 0; p0 < k; p0 += kStep) {
      const std::size_t p1 = std::min(k, p0 + kStep);
      for (std::size_t x = 0; x < panel; ++x) {
        if (x >= used) {
          for (std::size_t p = p0; p < p1; ++p) dst[p * panel + x] = 0.0f;
          continue;
        }
        const float* row = w + (q * panel + x) * k;
        for (std::size_t p = p0; p < p1; ++p) dst[p * panel + x] = row[p];
      }
    }
  }
}

}  // namespace

PackedWeight PackedWeight::pack(Weight w, std::size_t pieces, WeightArena* arena, Layout layout,
                                const Kernels& with) {
  // A weight that is not two-dimensional counts as 0 by 0: nothing is re-laid out and products on
  // it return true without writing.
  const std::size_t n = w.shape().size() == 2 ? w.shape()[0] : 0, k = w.shape().size() == 2 ? w.shape()[1] : 0;
  const bool panels = layout == Layout::Best && with.products_by_panels() && n > 0 && k > 0;
  std::vector<Piece> cut;
  // Pieces must begin on a panel boundary, because tile_piece finds a piece's first panel at
  // panels_ + first * k.
  for (auto [first, cols] : cut_columns(n, pieces, panels ? with.panel : 16)) cut.push_back({first, cols, nullptr});

  std::unique_ptr<PageBuffer> own_panels;
  float* panel_data = nullptr;
  bool relaid = false;
  if (panels) {
    panel_data = static_cast<float*>(place_weight((n + with.panel - 1) / with.panel * with.panel * k * sizeof(float), arena, own_panels));
    write_panels(w.data().data(), n, k, with.panel, panel_data);
    relaid = true;
  } else {
    relaid = n > 0 && k > 0;
    relaid = relaid && library::available();
    for (Piece& piece : cut) {
      // After the first piece the library refuses, the rest are not tried. Pieces already packed
      // keep their form, and the plain weight stays for the others, so one weight can mix both.
      if (relaid && piece.cols > 0) piece.packed = library::pack(w.data().data(), n, piece.first, piece.cols, k, arena);
      relaid = relaid && piece.packed;
    }
    if (!relaid && n > 0 && k > 0) warm_gemm(n, k);
  }
  if (relaid) {
    // Products run on the re-laid-out copy only: the file's pages need not stay resident, and an
    // owned copy is dropped.
    w.release_pages();
    // Keeps the shape but no data; without_panels recognises the missing copy by its size.
    w = Weight(w.shape(), std::vector<float>{});
  }
  PackedWeight out(std::move(w), std::move(cut), n, k, with);
  // Handing over the owner does not move the buffer, so panel_data stays valid. It is null when
  // the arena holds the panels.
  out.panel_storage_ = std::move(own_panels);
  out.panels_ = panel_data;
  return out;
}

std::pair<std::size_t, std::size_t> PackedWeight::piece_columns(std::size_t p) const {
  return {pieces_[p].first, pieces_[p].cols};
}

// Rounds the end up to take in a partly filled last panel: with panels of 16, the piece of 36
// columns from 64 holds blocks 4, 5 and 6.
std::pair<std::size_t, std::size_t> PackedWeight::piece_blocks(std::size_t p) const {
  if (!panels_) return {p, 1};
  const std::size_t w = kernels_->panel, first = pieces_[p].first / w;
  return {first, (pieces_[p].first + pieces_[p].cols + w - 1) / w - first};
}

bool PackedWeight::tile_block(std::size_t block, std::size_t rows, const float* a, std::size_t lda, float* c,
                              std::size_t ldc, const float* bias, Activation op) const {
  if (!panels_) return tile_piece(block, rows, a, lda, c, ldc, bias, op);
  const std::size_t w = kernels_->panel, col = block * w;
  if (rows == 0 || col >= n_) return true;
  // The last block may be narrower than a panel: for n = 100 and panels of 16, block 6 starts at
  // column 96 and writes 4 columns, leaving the padding out of C.
  kernels_->panel_gemm(rows, k_, a, lda, panels_ + col * k_, std::min(n_, col + w) - col, bias ? bias + col : nullptr,
                       op, c + col, ldc);
  return true;
}

bool PackedWeight::tile(std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc,
                        const float* bias, Activation op) const {
  bool ok = true;
  // tile_piece stands before ok, so the remaining pieces are still computed after one has failed.
  for (std::size_t p = 0; p < pieces_.size(); ++p) ok = tile_piece(p, rows, a, lda, c, ldc, bias, op) && ok;
  return ok;
}

bool PackedWeight::without_panels(const Piece& piece, std::size_t rows, const float* a, std::size_t lda, float* c,
                                  std::size_t ldc) const {
  if (piece.packed && library::run(*piece.packed, rows, a, lda, c, ldc, n_, piece.first, piece.cols, k_)) return true;
  // Only when the library fails at run time after packing, which dropped the plain weight.
  if (plain_.data().size() < n_ * k_) return false;
  // Columns of the output are rows of the stored weight, hence the offset first * k_ into the
  // weight but only first into c.
  gemm_tile(rows, piece.cols, k_, a, lda, plain_.data().data() + piece.first * k_, k_, c + piece.first, ldc);
  return true;
}

bool PackedWeight::tile_piece(std::size_t p, std::size_t rows, const float* a, std::size_t lda, float* c,
                              std::size_t ldc, const float* bias, Activation op) const {
  const Piece& piece = pieces_[p];
  if (rows == 0 || piece.cols == 0) return true;
  const float* piece_bias = bias ? bias + piece.first : nullptr;
  if (panels_) {
    // The panel kernel takes bias and activation along with the product, so this route needs no
    // second pass.
    kernels_->panel_gemm(rows, k_, a, lda, panels_ + piece.first * k_, piece.cols, piece_bias, op, c + piece.first,
                         ldc);
    return true;
  }
  if (!without_panels(piece, rows, a, lda, c, ldc)) return false;
  // The other routes leave bare products, so bias and activation follow here, on this piece's
  // columns only. Other threads may be writing the rest of the same rows.
  if (piece_bias || op != Activation::Identity)
    for (std::size_t i = 0; i < rows; ++i) kernels_->bias_act(c + i * ldc + piece.first, piece_bias, piece.cols, op);
  return true;
}

}  // namespace marvolin::tensor
