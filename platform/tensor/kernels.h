#pragma once
// Element-wise and row kernels of the encoder (LayerNorm, activations, softmax, attention), in
// AVX-512, AVX2 and scalar forms chosen at run time. Hand-written: the fused forms the encoder
// needs are not offered by any library here, and std::erf/std::exp per element are ~10x slower.
#include <cstddef>
#include <string_view>

#include "platform/common/result.h"
#include "platform/tensor/activation.h"

namespace marvolin::tensor {

enum class Isa { Scalar, Avx2, Avx512 };

struct Kernels {
  Isa isa;
  // Weights for panel_gemm: a weight [n, k] (n output columns) as panels of `panel` columns,
  // each k rows of `panel` floats, the last panel padded with zeros. The width is the kernel's
  // register block, so that a block streams one contiguous run of memory.
  std::size_t panel;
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

  // Whether the model's products run on panel_gemm (the vector paths) rather than through the
  // matrix library: a row's result then depends on nothing but that row, whatever the number
  // of rows computed with it.
  bool products_by_panels() const { return isa != Isa::Scalar; }
};

std::size_t attention_scratch_floats(std::size_t len, std::size_t head_dim);

// The kernels of one instruction set, or null when this CPU (or this build) lacks it.
const Kernels* kernels_for(Isa isa);

// The name of an instruction set as settings and metrics write it: "avx512", "avx2", "scalar".
const char* isa_name(Isa isa);

// The variable that forces the process onto one instruction set (a name as isa_name gives).
inline constexpr const char* kIsaVariable = "MARVOLIN_ISA";

// The kernels of the set called `name`, or why they cannot run here: an unknown name, or a set
// this CPU or this build lacks.
Result<const Kernels*> kernels_named(std::string_view name);

// The kernels the process computes with, chosen once: those kIsaVariable names when it is set,
// else the best this CPU runs. A value kernels_named refuses is an error, never a quiet
// fallback: the server checks this at start-up and reports it.
Result<const Kernels*> process_kernels();

// *process_kernels(); with a bad setting it writes the error and aborts (a program that did not
// check process_kernels() first must not compute on other kernels than asked).
const Kernels& kernels();

}  // namespace marvolin::tensor
