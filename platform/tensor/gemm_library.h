#pragma once
// The matrix library behind PackedWeight and gemm() where our panel kernel does not run (CPUs
// without AVX2, and the Library layout used for comparison). Two sources implement it and the
// build takes one: gemm_dnnl.cpp (oneDNN) or gemm_no_library.cpp (nothing; the plain C++ product
// is used instead). Internal to platform/tensor.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/tensor/gemm.h"

namespace marvolin::tensor {

// The row-tile heights the library's primitives are made for, tallest first.
inline constexpr std::size_t kTileHeights[] = {64, 32, 16, 8};

// Room for a re-laid-out weight: in the arena when given and it has room, else a buffer of its
// own (`own`, which then keeps the memory alive).
void* place_weight(std::size_t bytes, WeightArena* arena, std::unique_ptr<PageBuffer>& own);

namespace library {

// Whether a library is built in; without one the functions below are never called.
bool available();

// The widest instruction set the library computes with ("sse41", "avx", "avx2", "avx512"; empty
// without a library): at most the process's kernels' (see process_kernels()).
std::string instruction_set();

// Row-major C[m, n] (+)= A[m, k] * B^T on the calling thread; m, n, k > 0.
void abt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
         std::size_t ldb, float* c, std::size_t ldc, bool accumulate);

// Columns [first, first + cols) of a weight [n, k] in the library's own form, with primitives for
// every tile height; null when the library cannot (the plain weight is used then).
std::shared_ptr<const PackedWeight::Packed> pack(const float* w, std::size_t n, std::size_t first, std::size_t cols,
                                                 std::size_t k, WeightArena* arena);

// C[rows, first .. first + cols) = A[rows, k] W^T over a packed piece (c is the start of the full
// output rows, ldc apart); false when the library fails at run time.
bool run(const PackedWeight::Packed& packed, std::size_t rows, const float* a, std::size_t lda, float* c,
         std::size_t ldc, std::size_t n, std::size_t first, std::size_t cols, std::size_t k);

}  // namespace library
}  // namespace marvolin::tensor
