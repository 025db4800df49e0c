#pragma once
// The per-instruction-set kernel tables, each in a source of its own that the build adds only
// where the instruction set can be compiled (kernels_avx512.cpp, kernels_avx2.cpp; elsewhere
// kernels_no_simd.cpp answers null). Internal to platform/tensor.
#include <cstddef>

#include "platform/tensor/kernels.h"

namespace marvolin::tensor {

// Rows of scores the attention scratch holds per block of query rows (each ISA's block fits).
inline constexpr std::size_t kAttentionScoreRows = 12;

// The table of one instruction set, or null where the build has none or this CPU lacks it.
const Kernels* avx512_kernels();
const Kernels* avx2_kernels();
// Whether the build has the x86-64 vector tables at all.
bool vector_kernels_built();

}  // namespace marvolin::tensor
