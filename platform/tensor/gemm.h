#pragma once
// Single-threaded float GEMM behind one small interface, so the backend can change without
// touching the encoder. Callers spread work over threads themselves.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/tensor/weights.h"

namespace marvolin::tensor {

class WeightArena;

enum class GemmBackend { Library, Portable };

// Row-major C[m, n] = A[m, k] * B^T, B stored [n, k] (a weight as stored in the files).
// When accumulate is set C is added to, otherwise overwritten. Runs on the calling thread only.
void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
          float* c, std::size_t ldc, bool accumulate = false);

// The same with an explicit backend (the portable one is plain C++, used where the library is
// unavailable and as the reference in tests).
void gemm(GemmBackend backend, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
          const float* b, std::size_t ldb, float* c, std::size_t ldc, bool accumulate = false);

GemmBackend default_gemm_backend();

// Libraries generate code per problem shape on first use, which would make every new batch
// size pay for it. Rows are therefore computed in tiles of a few fixed heights: row_tiles(m)
// cuts m rows into (first row, rows) pieces of at most kMaxRowTile rows, using heights low
// enough to give at least min_tiles pieces where m allows (so that small batches still spread
// over threads), and gemm_tile computes one such piece, padding a short remainder up to a
// fixed height.
inline constexpr std::size_t kMaxRowTile = 64;
std::vector<std::pair<std::size_t, std::size_t>> row_tiles(std::size_t m, std::size_t min_tiles = 1);
void gemm_tile(std::size_t rows, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc);
// Runs every tile height once for this weight shape, so the first real call does not pay for
// code generation.
void warm_gemm(std::size_t n, std::size_t k);

// A weight [n, k] prepared once for many products C = A W^T by row tiles: re-laid out into the
// library's own blocked form where the library offers it (markedly faster than the plain
// layout), the plain weight otherwise. Immutable, shared by all threads.
//
// The columns can be cut into pieces, each packed on its own, so that threads share one product
// of few rows by columns: each then reads only its part of the weight, which for small batches
// is what bounds the speed (weights stream from memory, they do not fit the caches).
class PackedWeight {
 public:
  // pieces: how many column pieces (of whole 16-column blocks; fewer when n is small). The
  // packed copies go into arena when given and it has room (it must outlive the result).
  static PackedWeight pack(Weight w, std::size_t pieces = 1, WeightArena* arena = nullptr);
  std::size_t n() const { return n_; }
  std::size_t k() const { return k_; }
  std::size_t pieces() const { return pieces_.size(); }
  // The columns of piece p: (first column, columns).
  std::pair<std::size_t, std::size_t> piece_columns(std::size_t p) const;

  // C[rows, n] (rows ldc apart) = A[rows, k] (rows lda apart) W^T, rows <= kMaxRowTile. Fastest
  // for the heights row_tiles() gives, lda == k and ldc == n.
  void tile(std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc) const;
  // The same for the columns of piece p only: c is the start of the full output row, and only
  // columns piece_columns(p) of each row are written.
  void tile_piece(std::size_t p, std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc) const;

  struct Packed;

 private:
  struct Piece {
    std::size_t first, cols;
    std::shared_ptr<const Packed> packed;  // null: computed from the plain weight
  };
  PackedWeight(Weight plain, std::vector<Piece> pieces, std::size_t n, std::size_t k);
  Weight plain_;  // empty once every piece is packed
  std::vector<Piece> pieces_;
  std::size_t n_, k_;
};

}  // namespace marvolin::tensor
