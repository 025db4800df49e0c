#include "platform/tensor/kernels.h"

#include <immintrin.h>

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and warn about it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace marvolin::tensor {
namespace scalar {

float apply_op(float x, PostOp op) {
  switch (op) {
    case PostOp::Identity:
      return x;
    case PostOp::Gelu:
      return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
    case PostOp::GeluTanh:
      return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
    case PostOp::Relu:
      return x > 0.0f ? x : 0.0f;
    case PostOp::Silu:
      return x / (1.0f + std::exp(-x));
  }
  return x;
}

void bias_act(float* x, const float* bias, std::size_t n, PostOp op) {
  for (std::size_t i = 0; i < n; ++i) x[i] = apply_op(bias ? x[i] + bias[i] : x[i], op);
}

void erf_kernel(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = std::erf(x[i]);
}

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
  const float inv = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (out[i] - mean) * inv * gamma[i] + beta[i];
}

void softmax(float* x, std::size_t n, float scale) {
  float top = x[0];
  for (std::size_t i = 1; i < n; ++i) top = std::max(top, x[i]);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp((x[i] - top) * scale);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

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

void panel_gemm(std::size_t rows, std::size_t k, const float* a, std::size_t lda, const float* panels,
                std::size_t cols, const float* bias, PostOp op, float* c, std::size_t ldc) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j) {
      const float* w = panels + j / kPanel * kPanel * k + j % kPanel;
      float sum = 0.0f;
      for (std::size_t p = 0; p < k; ++p) sum += a[r * lda + p] * w[p * kPanel];
      c[r * ldc + j] = apply_op(bias ? sum + bias[j] : sum, op);
    }
}

}  // namespace scalar

namespace avx512 {
#define MV_TARGET __attribute__((target("avx512f,avx512dq,fma")))
using vf = __m512;
using vm = __mmask16;
constexpr std::size_t W = 16;
MV_TARGET inline vf set1(float a) { return _mm512_set1_ps(a); }
MV_TARGET inline vf loadu(const float* p) { return _mm512_loadu_ps(p); }
MV_TARGET inline void storeu(float* p, vf v) { _mm512_storeu_ps(p, v); }
MV_TARGET inline vm lane_below(std::size_t n) { return static_cast<vm>((1u << n) - 1u); }
MV_TARGET inline vf load_part(const float* p, std::size_t n, float fill) {
  return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), lane_below(n), p);
}
MV_TARGET inline void store_part(float* p, vf v, std::size_t n) { _mm512_mask_storeu_ps(p, lane_below(n), v); }
MV_TARGET inline vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
MV_TARGET inline vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
MV_TARGET inline vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
MV_TARGET inline vf div(vf a, vf b) { return _mm512_div_ps(a, b); }
MV_TARGET inline vf fmadd(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
MV_TARGET inline vf vmax(vf a, vf b) { return _mm512_max_ps(a, b); }
MV_TARGET inline vf vmin(vf a, vf b) { return _mm512_min_ps(a, b); }
MV_TARGET inline vf vabs(vf a) { return _mm512_andnot_ps(_mm512_set1_ps(-0.0f), a); }
MV_TARGET inline vf copy_sign(vf mag, vf sign) {
  const vf m = _mm512_set1_ps(-0.0f);
  return _mm512_or_ps(_mm512_andnot_ps(m, mag), _mm512_and_ps(m, sign));
}
MV_TARGET inline vf roundv(vf a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
MV_TARGET inline vf scale_pow2(vf p, vf n) {
  __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(p, _mm512_castsi512_ps(e));
}
MV_TARGET inline vm lt(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
MV_TARGET inline vf blend(vm m, vf if_false, vf if_true) { return _mm512_mask_blend_ps(m, if_false, if_true); }
MV_TARGET inline float hsum(vf v) { return _mm512_reduce_add_ps(v); }
MV_TARGET inline float hmax(vf v) { return _mm512_reduce_max_ps(v); }
#include "platform/tensor/kernels_simd.inc"
#include "platform/tensor/kernels_gemm.inc"
#undef MV_TARGET
}  // namespace avx512

namespace avx2 {
#define MV_TARGET __attribute__((target("avx2,fma")))
using vf = __m256;
using vm = __m256;
constexpr std::size_t W = 8;
MV_TARGET inline vf set1(float a) { return _mm256_set1_ps(a); }
MV_TARGET inline vf loadu(const float* p) { return _mm256_loadu_ps(p); }
MV_TARGET inline void storeu(float* p, vf v) { _mm256_storeu_ps(p, v); }
MV_TARGET inline __m256i lane_mask(std::size_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
MV_TARGET inline vm lane_below(std::size_t n) { return _mm256_castsi256_ps(lane_mask(n)); }
MV_TARGET inline vf load_part(const float* p, std::size_t n, float fill) {
  __m256i m = lane_mask(n);
  return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
}
MV_TARGET inline void store_part(float* p, vf v, std::size_t n) { _mm256_maskstore_ps(p, lane_mask(n), v); }
MV_TARGET inline vf add(vf a, vf b) { return _mm256_add_ps(a, b); }
MV_TARGET inline vf sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
MV_TARGET inline vf mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
MV_TARGET inline vf div(vf a, vf b) { return _mm256_div_ps(a, b); }
MV_TARGET inline vf fmadd(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
MV_TARGET inline vf vmax(vf a, vf b) { return _mm256_max_ps(a, b); }
MV_TARGET inline vf vmin(vf a, vf b) { return _mm256_min_ps(a, b); }
MV_TARGET inline vf vabs(vf a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
MV_TARGET inline vf copy_sign(vf mag, vf sign) {
  const vf m = _mm256_set1_ps(-0.0f);
  return _mm256_or_ps(_mm256_andnot_ps(m, mag), _mm256_and_ps(m, sign));
}
MV_TARGET inline vf roundv(vf a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
MV_TARGET inline vf scale_pow2(vf p, vf n) {
  __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}
MV_TARGET inline vm lt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
MV_TARGET inline vf blend(vm m, vf if_false, vf if_true) { return _mm256_blendv_ps(if_false, if_true, m); }
MV_TARGET inline float hsum(vf v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
MV_TARGET inline float hmax(vf v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
#include "platform/tensor/kernels_simd.inc"
#include "platform/tensor/kernels_gemm.inc"
#undef MV_TARGET
}  // namespace avx2

namespace {

constexpr std::size_t kSimdWidth = 16;

const Kernels kScalar{Isa::Scalar,        scalar::bias_act,  scalar::add_layer_norm, scalar::softmax,
                      scalar::erf_kernel, scalar::attention, scalar::panel_gemm};
const Kernels kAvx2{Isa::Avx2,        avx2::bias_act,  avx2::add_layer_norm, avx2::softmax,
                    avx2::erf_kernel, avx2::attention, avx2::panel_gemm};
const Kernels kAvx512{Isa::Avx512,        avx512::bias_act,  avx512::add_layer_norm, avx512::softmax,
                      avx512::erf_kernel, avx512::attention, avx512::panel_gemm};

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

// Transposed keys (head_dim rows) and the scores of one block of query rows, each row padded to
// whole vectors.
constexpr std::size_t kAttentionScoreRows = 12;
static_assert(avx512::kAttRows <= kAttentionScoreRows && avx2::kAttRows <= kAttentionScoreRows);

std::size_t attention_scratch_floats(std::size_t len, std::size_t head_dim) {
  const std::size_t lp = (len + kSimdWidth - 1) / kSimdWidth * kSimdWidth;
  return (head_dim + kAttentionScoreRows) * lp;
}

const Kernels* kernels_for(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return &kScalar;
    case Isa::Avx2:
      return has_avx2() ? &kAvx2 : nullptr;
    case Isa::Avx512:
      return has_avx512() ? &kAvx512 : nullptr;
  }
  return nullptr;
}

const Kernels& kernels() {
  static const Kernels* best = has_avx512() ? &kAvx512 : has_avx2() ? &kAvx2 : &kScalar;
  return *best;
}

}  // namespace marvolin::tensor
