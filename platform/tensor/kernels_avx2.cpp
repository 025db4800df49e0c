// The AVX2 kernels: kernels_simd.inc and kernels_gemm.inc over AVX2 vectors. Built on x86-64
// only; the table is offered where this CPU runs it.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/tensor/erf_table.h"
#include "platform/tensor/kernels_isa.h"

namespace marvolin::tensor {

namespace avx2 {
// Compiles each marked function for AVX2 and FMA on its own, so that avx2_kernels(), which is not
// marked, can still run on a CPU without them.
#define MV_TARGET __attribute__((target("avx2,fma")))
using vf = __m256;
using vm = __m256;
// Lanes per vector. The two .inc files are included inside this namespace, so their code compiles
// against this W and the wrappers here.
constexpr std::size_t W = 8;
MV_TARGET inline vf set1(float a) { return _mm256_set1_ps(a); }
MV_TARGET inline vf loadu(const float* p) { return _mm256_loadu_ps(p); }
MV_TARGET inline void storeu(float* p, vf v) { _mm256_storeu_ps(p, v); }
// All ones in the lanes whose number is below n: n = 3 sets lanes 0, 1 and 2, 0 sets none, 8 or
// more sets all.
MV_TARGET inline __m256i lane_mask(std::size_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
MV_TARGET inline vm lane_below(std::size_t n) { return _mm256_castsi256_ps(lane_mask(n)); }
// The masked load does not touch memory past p[n - 1], so it can read the tail of a buffer; it
// leaves zeros there, which the blend replaces with fill.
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
// The sign bit comes from sign and every other bit from mag: copy_sign(2, -0.5) is -2.
MV_TARGET inline vf copy_sign(vf mag, vf sign) {
  const vf m = _mm256_set1_ps(-0.0f);
  return _mm256_or_ps(_mm256_andnot_ps(m, mag), _mm256_and_ps(m, sign));
}
MV_TARGET inline vf roundv(vf a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
// Builds 2^n by writing n + 127 into the exponent bits: n = 3 gives 130 << 23, the bits of 8.0.
// Exact for whole n from -126 to 127.
MV_TARGET inline vf scale_pow2(vf p, vf n) {
  __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}
MV_TARGET inline vf floorv(vf a) { return _mm256_floor_ps(a); }
// table[i] in each lane, i the lane's value of index (a whole number 0..7).
MV_TARGET inline vf lookup(const float* table, vf index) {
  // The load needs table aligned to 32 bytes.
  return _mm256_permutevar8x32_ps(_mm256_load_ps(table), _mm256_cvttps_epi32(index));
}
MV_TARGET inline vf blend(vm m, vf if_false, vf if_true) { return _mm256_blendv_ps(if_false, if_true, m); }
// Folds the vector in half three times: 1..8 becomes 6, 8, 10, 12, then 16, 20, then 36.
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
// Filled by position, so the order must follow the fields of Kernels.
const Kernels kTable{Isa::Avx2, avx2::kPanel, avx2::bias_act, avx2::add_layer_norm, avx2::softmax,
                    avx2::erf_kernel, avx2::attention, avx2::panel_gemm};
}  // namespace

// Stops the build if a block of query rows outgrows the score rows counted for the scratch.
static_assert(avx2::kAttRows <= kAttentionScoreRows);

const Kernels* avx2_kernels() {
  // Tested once, on the first call; both features that MV_TARGET names must be present.
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return runs ? &kTable : nullptr;
}

// Speaks for the build, not the CPU, and for both vector tables: it is defined here only.
bool vector_kernels_built() { return true; }

}  // namespace marvolin::tensor
