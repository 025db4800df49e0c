#pragma once
// Element-wise and row kernels of the encoder (LayerNorm, activations, softmax, attention), in
// AVX-512, AVX2 and scalar forms chosen at run time. Hand-written: the fused forms the encoder
// needs are not offered by any library here, and std::erf/std::exp per element are ~10x slower.
#include <cstddef>

#include "platform/tensor/activation.h"

namespace marvolin::tensor {

enum class Isa { Scalar, Avx2, Avx512 };

// Weights for the matrix kernel: a weight [n, k] (n output columns) as panels of kPanel
// columns, each k rows of kPanel floats, the last panel padded with zeros.
inline constexpr std::size_t kPanel = 48;

struct Kernels {
  Isa isa;
  // x[i] = op(x[i] + bias[i]); bias may be null.
  void (*bias_act)(float* x, const float* bias, std::size_t n, Activation op);
  // out = LayerNorm(x + bias + residual) * gamma + beta over n elements; bias and residual may be
  // null, out may alias x or residual.
  void (*add_layer_norm)(float* out, const float* x, const float* bias, const float* residual, const float* gamma,
                         const float* beta, std::size_t n, float eps);
  // x = softmax(scale * x) over n > 0 elements.
  void (*softmax)(float* x, std::size_t n, float scale);
  // y = erf(x), element-wise.
  void (*erf)(const float* x, float* y, std::size_t n);
  // One head of one sequence: out[i] = sum_j softmax_j(scale * q[i].k[j]) v[j] for i, j < len.
  // q, k, v rows are head_dim floats, row_stride apart; out rows out_stride apart. scratch holds
  // attention_scratch_floats(len, head_dim) floats.
  void (*attention)(const float* q, const float* k, const float* v, std::size_t row_stride, float* out,
                    std::size_t out_stride, std::size_t len, std::size_t head_dim, float scale, float* scratch);
  // c[r, j] = op(sum_p a[r, p] w[j, p] + bias[j]) for r < rows, j < cols: w is `cols` output
  // columns of a panel-laid-out weight of inner size k, starting at `panels` (a panel start);
  // bias may be null. a rows lda apart, c rows ldc apart.
  void (*panel_gemm)(std::size_t rows, std::size_t k, const float* a, std::size_t lda, const float* panels,
                     std::size_t cols, const float* bias, Activation op, float* c, std::size_t ldc);
};

std::size_t attention_scratch_floats(std::size_t len, std::size_t head_dim);

// The best kernels this CPU runs.
const Kernels& kernels();
// The kernels of one instruction set, or null when this CPU lacks it.
const Kernels* kernels_for(Isa isa);

}  // namespace marvolin::tensor
