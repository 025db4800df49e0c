/*
 * Supplies the plain C++ kernels and chooses the table of kernel functions the process computes
 * with. kernels_for maps an instruction set to its table, and kernels_named adds the reason when a
 * named one cannot be used. process_kernels decides once, from the environment variable or else
 * the widest table available, and kernels() hands out that choice or ends the process. Since the
 * decision is kept, the variable has to be set before the first call.
 */
#include "platform/tensor/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tensor/kernels_isa.h"

namespace marvolin::tensor {
namespace scalar {

// Gelu uses the error function and GeluTanh its tanh approximation; at x = 1 they give about
// 0.8413 and 0.8412, so they are not interchangeable bit for bit.
float apply_op(float x, Activation op) {
  switch (op) {
    case Activation::Identity:
      return x;
    case Activation::Gelu:
      return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
    case Activation::GeluTanh:
      return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
    case Activation::Relu:
      return x > 0.0f ? x : 0.0f;
    case Activation::Silu:
      return x / (1.0f + std::exp(-x));
  }
  return x;
}

void bias_act(float* x, const float* bias, std::size_t n, Activation op) {
  for (std::size_t i = 0; i < n; ++i) x[i] = apply_op(bias ? x[i] + bias[i] : x[i], op);
}

void erf_kernel(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = std::erf(x[i]);
}

// The first pass leaves the sums in out, and the later ones normalise them there. n must not be 0.
// Sums of 1 and 3 have mean 2 and variance 1, so they become about -1 and 1 before gamma and beta.
void add_layer_norm(float* out, const float* x, const float* bias, const float* residual, const float* gamma,
                    const float* beta, std::size_t n, float eps) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float v = x[i];
    if (bias) v += bias[i];
    if (residual) v += residual[i];
    out[i] = v;
    sum += v;
  }
  const float mean = sum / static_cast<float>(n);
  float sq = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sq += (out[i] - mean) * (out[i] - mean);
  // eps keeps the root above zero when all the sums are equal; the row then comes out as beta.
  const float inv = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (out[i] - mean) * inv * gamma[i] + beta[i];
}

// Reads x[0] first, so n must be at least 1.
void softmax(float* x, std::size_t n, float scale) {
  float top = x[0];
  for (std::size_t i = 1; i < n; ++i) top = std::max(top, x[i]);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // With the maximum subtracted and a positive scale, no exponent exceeds 0, so exp cannot
    // overflow and the sum is at least 1. For 1 and 3 at scale 0.5 the terms are 0.368 and 1,
    // giving 0.269 and 0.731.
    x[i] = std::exp((x[i] - top) * scale);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

// Every token attends to all len tokens, without a mask. Scratch holds one row of scores at a
// time, and the scale is applied inside softmax. out must not overlap q, k or v, which later rows
// still read.
void attention(const float* q, const float* k, const float* v, std::size_t row_stride, float* out,
               std::size_t out_stride, std::size_t len, std::size_t head_dim, float scale, float* scratch) {
  float* s = scratch;
  for (std::size_t i = 0; i < len; ++i) {
    const float* qi = q + i * row_stride;
    for (std::size_t j = 0; j < len; ++j) {
      const float* kj = k + j * row_stride;
      float dot = 0.0f;
      for (std::size_t c = 0; c < head_dim; ++c) dot += qi[c] * kj[c];
      s[j] = dot;
    }
    softmax(s, len, scale);
    float* oi = out + i * out_stride;
    for (std::size_t c = 0; c < head_dim; ++c) oi[c] = 0.0f;
    for (std::size_t j = 0; j < len; ++j) {
      const float* vj = v + j * row_stride;
      for (std::size_t c = 0; c < head_dim; ++c) oi[c] += s[j] * vj[c];
    }
  }
}

// The reference the vector kernels are tested against: any panel width serves.
constexpr std::size_t kPanel = 16;

void panel_gemm(std::size_t rows, std::size_t k, const float* a, std::size_t lda, const float* panels,
                std::size_t cols, const float* bias, Activation op, float* c, std::size_t ldc) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j) {
      // Finds column j in the layout write_panels makes: with k = 4, column 18 starts at 64 + 2 =
      // 66, and its next entries follow 16 floats apart.
      const float* w = panels + j / kPanel * kPanel * k + j % kPanel;
      float sum = 0.0f;
      for (std::size_t p = 0; p < k; ++p) sum += a[r * lda + p] * w[p * kPanel];
      c[r * ldc + j] = apply_op(bias ? sum + bias[j] : sum, op);
    }
}

}  // namespace scalar


namespace {

constexpr std::size_t kSimdWidth = 16;

// Filled by position, so the entries must stay in the order of the fields in Kernels.
const Kernels kScalar{Isa::Scalar,        scalar::kPanel,    scalar::bias_act,   scalar::add_layer_norm,
                      scalar::softmax,    scalar::erf_kernel, scalar::attention, scalar::panel_gemm};

}  // namespace

// Rounds the length up to whole groups of 16, so 20 tokens count as 32. The scalar attention uses
// only len floats of it.
std::size_t attention_scratch_floats(std::size_t len, std::size_t head_dim) {
  const std::size_t lp = (len + kSimdWidth - 1) / kSimdWidth * kSimdWidth;
  return (head_dim + kAttentionScoreRows) * lp;
}

const Kernels* kernels_for(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return &kScalar;
    case Isa::Avx2:
      return avx2_kernels();
    case Isa::Avx512:
      return avx512_kernels();
  }
  return nullptr;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512:
      return "avx512";
    case Isa::Avx2:
      return "avx2";
    case Isa::Scalar:
      break;
  }
  return "scalar";
}

// A known name without a table fails for one of two reasons, told apart here: the build has no
// vector kernels, or the CPU lacks the instructions.
Result<const Kernels*> kernels_named(std::string_view name) {
  struct Named {
    Isa isa;
    const char* cpu_needs;
  };
  static constexpr Named kNamed[] = {
      {Isa::Avx512, "AVX-512 (avx512f, avx512dq)"}, {Isa::Avx2, "AVX2 and FMA"}, {Isa::Scalar, ""}};
  for (const Named& n : kNamed) {
    if (name != isa_name(n.isa)) continue;
    if (const Kernels* k = kernels_for(n.isa)) return k;
    if (!vector_kernels_built()) return error("this build has no x86-64 vector kernels (only scalar)");
    return error(std::string("this CPU lacks ") + n.cpu_needs);
  }
  return error("unknown instruction set (expected avx512, avx2 or scalar)");
}

Result<const Kernels*> process_kernels() {
  static const Result<const Kernels*> chosen = []() -> Result<const Kernels*> {
    // A variable that is set always decides, with no fallback to another table: an empty value is
    // an unknown name and gives an error.
    if (const char* name = std::getenv(kIsaVariable)) return kernels_named(name);
    const Kernels* best = avx512_kernels() ? avx512_kernels() : avx2_kernels() ? avx2_kernels() : &kScalar;
    return best;
  }();
  return chosen;
}

const Kernels& kernels() {
  static const Kernels& chosen = [] () -> const Kernels& {
    auto k = process_kernels();
    // A reference cannot carry an error, so a bad choice ends the process here. Callers that want
    // to report it themselves must ask process_kernels first.
    if (!k) {
      std::fprintf(stderr, "%s: %s\n", kIsaVariable, k.error().c_str());
      std::abort();
    }
    return **k;
  }();
  return chosen;
}

}  // namespace marvolin::tensor
