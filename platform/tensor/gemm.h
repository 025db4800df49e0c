#pragma once
// Single-threaded float GEMM behind one small interface, so the backend can change without
// touching the encoder. Callers spread work over threads themselves.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/tensor/kernels.h"
#include "platform/tensor/weights.h"

namespace marvolin::tensor {

class PageBuffer;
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
// For products that take any height (our kernel's panels): m rows in tiles of at most kMaxRowTile
// rows, multiples of 8 but one, as even as that allows and as many as a multiple of
// `threads` where m allows, tallest first, so that threads taking tiles in turn get equal rows
// (176 rows on 2 threads: 48 + 48 + 40 + 40 rather than 64 + 64 + 32 + 16).
std::vector<std::pair<std::size_t, std::size_t>> even_row_tiles(std::size_t m, std::size_t threads);
void gemm_tile(std::size_t rows, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
               std::size_t ldb, float* c, std::size_t ldc);
// Runs every tile height once for this weight shape, so the first real call does not pay for
// code generation.
void warm_gemm(std::size_t n, std::size_t k);

// A weight [n, k] prepared once for many products C = A W^T by row tiles. Where this CPU runs
// our matrix kernel (AVX-512 or AVX2), the weight is laid out in panels for it (see Kernels::panel):
// streamed in order, with bias and activation applied as results leave the registers.
// Elsewhere it is re-laid out into the library's own form where the library offers it, and kept
// plain otherwise. Immutable, shared by all threads.
//
// The columns can be cut into pieces, so that threads share one product of few rows by columns:
// each then reads only its part of the weight, which for small batches is what bounds the speed
// (weights stream from memory, they do not fit the caches).
class PackedWeight {
 public:
  enum class Layout {
    Best,     // our kernel's panels where it runs, else the library's form
    Library,  // the library's form even where our kernel runs (for comparison)
  };
  // pieces: how many column pieces (fewer when n is small). The re-laid-out copy goes into arena
  // when given and it has room (it must outlive the result). The panels are laid out for, and
  // products later run with, `with` (which must run on this CPU).
  static PackedWeight pack(Weight w, std::size_t pieces = 1, WeightArena* arena = nullptr,
                           Layout layout = Layout::Best, const Kernels& with = kernels());
  std::size_t n() const { return n_; }
  std::size_t k() const { return k_; }
  std::size_t pieces() const { return pieces_.size(); }
  // The columns of piece p: (first column, columns).
  std::pair<std::size_t, std::size_t> piece_columns(std::size_t p) const;

  // C[rows, n] (rows ldc apart) = op(A[rows, k] (rows lda apart) W^T + bias), rows <=
  // kMaxRowTile; bias (n floats) may be null. Fastest for the heights row_tiles() gives. False
  // when the matrix library failed at run time (C is then not written in full).
  [[nodiscard]] bool tile(std::size_t rows, const float* a, std::size_t lda, float* c, std::size_t ldc,
                          const float* bias = nullptr, Activation op = Activation::Identity) const;
  // The same for the columns of piece p only: c is the start of the full output row and bias
  // covers all n columns; only columns piece_columns(p) of each row are written.
  [[nodiscard]] bool tile_piece(std::size_t p, std::size_t rows, const float* a, std::size_t lda, float* c,
                                std::size_t ldc, const float* bias = nullptr,
                                Activation op = Activation::Identity) const;

  // Column blocks: the smallest column ranges a product can be cut into, in order (one panel each
  // where our kernel runs, one piece each otherwise). Piece p holds blocks piece_blocks(p) =
  // (first block, blocks).
  std::size_t blocks() const { return panels_ ? (n_ + kernels_->panel - 1) / kernels_->panel : pieces_.size(); }
  std::pair<std::size_t, std::size_t> piece_blocks(std::size_t p) const;
  // tile_piece for the columns of one block.
  [[nodiscard]] bool tile_block(std::size_t block, std::size_t rows, const float* a, std::size_t lda, float* c,
                                std::size_t ldc, const float* bias = nullptr,
                                Activation op = Activation::Identity) const;

  struct Packed;

 private:
  struct Piece {
    std::size_t first, cols;
    std::shared_ptr<const Packed> packed;  // the library's form; null for panels or plain
  };
  PackedWeight(Weight plain, std::vector<Piece> pieces, std::size_t n, std::size_t k, const Kernels& with);
  // The columns of one piece through the library's form or the plain weight, without bias/op;
  // false when neither is at hand (the library failed after the plain weight was dropped).
  bool without_panels(const Piece& piece, std::size_t rows, const float* a, std::size_t lda, float* c,
                      std::size_t ldc) const;
  Weight plain_;  // empty once re-laid out
  std::vector<Piece> pieces_;
  std::shared_ptr<const PageBuffer> panel_storage_;  // behind panels_ when not in an arena
  const float* panels_ = nullptr;
  std::size_t n_, k_;
  const Kernels* kernels_;
};

}  // namespace marvolin::tensor
