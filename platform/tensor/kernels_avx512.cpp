// The AVX-512 kernels: kernels_simd.inc and kernels_gemm.inc over AVX-512 vectors. Built on x86-64
// only; the table is offered where this CPU runs it.
#include <immintrin.h>

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and warn about it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/tensor/erf_table.h"
#include "platform/tensor/kernels_isa.h"

namespace marvolin::tensor {

namespace avx512 {
// DQ is needed besides the foundation set because the and, or and andnot of float vectors below
// belong to it.
#define MV_TARGET __attribute__((target("avx512f,avx512dq,fma")))
using vf = __m512;
using vm = __mmask16;
// Twice the lanes of the AVX2 build. The .inc files take their vector width and operations from
// this namespace.
constexpr std::size_t W = 16;
MV_TARGET inline vf set1(float a) { return _mm512_set1_ps(a); }
MV_TARGET inline vf loadu(const float* p) { return _mm512_loadu_ps(p); }
MV_TARGET inline void storeu(float* p, vf v) { _mm512_storeu_ps(p, v); }
// One bit per lane: n = 5 gives 0b11111. The shift is done in 32 bits, so that n = 16 gives
// 0x10000 - 1 = 0xffff, all lanes, before narrowing.
MV_TARGET inline vm lane_below(std::size_t n) { return static_cast<vm>((1u << n) - 1u); }
// Lanes from n up take fill, and their memory is not read, so p needs only n floats.
MV_TARGET inline vf load_part(const float* p, std::size_t n, float fill) {
  return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), lane_below(n), p);
}
// Memory from p[n] on keeps its contents.
MV_TARGET inline void store_part(float* p, vf v, std::size_t n) { _mm512_mask_storeu_ps(p, lane_below(n), v); }
MV_TARGET inline vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
MV_TARGET inline vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
MV_TARGET inline vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
MV_TARGET inline vf div(vf a, vf b) { return _mm512_div_ps(a, b); }
MV_TARGET inline vf fmadd(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
MV_TARGET inline vf vmax(vf a, vf b) { return _mm512_max_ps(a, b); }
MV_TARGET inline vf vmin(vf a, vf b) { return _mm512_min_ps(a, b); }
MV_TARGET inline vf vabs(vf a) { return _mm512_andnot_ps(_mm512_set1_ps(-0.0f), a); }
// Takes the magnitude bits of mag and the sign bit of sign, so a negative mag loses its own sign.
MV_TARGET inline vf copy_sign(vf mag, vf sign) {
  const vf m = _mm512_set1_ps(-0.0f);
  return _mm512_or_ps(_mm512_andnot_ps(m, mag), _mm512_and_ps(m, sign));
}
// The upper bits of the immediate are zero, which means no fraction bits are kept: the result is a
// whole number, ties going to even (2.5 to 2).
MV_TARGET inline vf roundv(vf a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
// p * 2^n for whole n in [-126, 128].
MV_TARGET inline vf scale_pow2(vf p, vf n) { return _mm512_scalef_ps(p, n); }
MV_TARGET inline vf floorv(vf a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
// table[i] in each lane, i the lane's value of index (a whole number 0..15).
MV_TARGET inline vf lookup(const float* table, vf index) {
  // The load needs table aligned to 64 bytes, and all 16 entries are read whatever the indices.
  return _mm512_permutexvar_ps(_mm512_cvttps_epi32(index), _mm512_load_ps(table));
}
// A set bit picks if_true, the last argument, as in the AVX2 form.
MV_TARGET inline vf blend(vm m, vf if_false, vf if_true) { return _mm512_mask_blend_ps(m, if_false, if_true); }
MV_TARGET inline float hsum(vf v) { return _mm512_reduce_add_ps(v); }
MV_TARGET inline float hmax(vf v) { return _mm512_reduce_max_ps(v); }
#include "platform/tensor/kernels_simd.inc"
#include "platform/tensor/kernels_gemm.inc"
#undef MV_TARGET
}  // namespace avx512

namespace {
// The panel width travels with the panel_gemm that reads it, so weights must be laid out for the
// table that will multiply them.
const Kernels kTable{Isa::Avx512, avx512::kPanel, avx512::bias_act, avx512::add_layer_norm, avx512::softmax,
                    avx512::erf_kernel, avx512::attention, avx512::panel_gemm};
}  // namespace

// A larger query block here needs a larger kAttentionScoreRows, which the AVX2 kernels share.
static_assert(avx512::kAttRows <= kAttentionScoreRows);

const Kernels* avx512_kernels() {
  // The answer is kept in a static, so later calls only read it. Null tells the caller to choose
  // another set.
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }();
  return runs ? &kTable : nullptr;
}

}  // namespace marvolin::tensor
