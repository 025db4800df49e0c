// Sixteen BLAKE3 chunks hashed side by side, one chunk per 32-bit lane of an AVX-512 register.
#include <immintrin.h>

#include "platform/blake3/blake3_impl.h"

#if defined(__x86_64__)

namespace marvolin::blake3::detail {
namespace {

// Turns on AVX-512F for single functions, so the file builds without that compiler flag; callers
// must first know that the processor has it.
#define MARVOLIN_AVX512 __attribute__((target("avx512f")))

// Masked forms with every lane selected, here and for the gathers: the plain intrinsics trip a
// false -Wuninitialized warning inside GCC 12's own header.
MARVOLIN_AVX512 inline __m512i rotr(__m512i x, int n) {
  // The rotate intrinsics want their count as a compile-time constant, so each one is spelled out.
  // Any count other than 16, 12 or 8 rotates by 7.
  switch (n) {
    case 16: return _mm512_mask_ror_epi32(x, static_cast<__mmask16>(0xFFFF), x, 16);
    case 12: return _mm512_mask_ror_epi32(x, static_cast<__mmask16>(0xFFFF), x, 12);
    case 8: return _mm512_mask_ror_epi32(x, static_cast<__mmask16>(0xFFFF), x, 8);
    default: return _mm512_mask_ror_epi32(x, static_cast<__mmask16>(0xFFFF), x, 7);
  }
}

// The quarter round on sixteen lanes at once, updating v in place. Each line uses the result of
// the one before, so their order is fixed.
MARVOLIN_AVX512 inline void g(__m512i* v, int a, int b, int c, int d, __m512i mx, __m512i my) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), mx);
  v[d] = rotr(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = rotr(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), my);
  v[d] = rotr(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = rotr(_mm512_xor_si512(v[b], v[c]), 7);
}

// Message word order of each of the seven rounds (the permutation applied r times).
constexpr std::array<std::array<std::uint8_t, 16>, 7> schedule() {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::size_t i = 0; i < 16; ++i) s[0][i] = static_cast<std::uint8_t>(i);
  for (std::size_t r = 1; r < 7; ++r) {
    // Round 1 starts with word MSG_PERMUTATION[0] = 2; round 2 starts with s[1][2] =
    // MSG_PERMUTATION[2] = 3.
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][MSG_PERMUTATION[i]];
  }
  return s;
}
constexpr auto SCHEDULE = schedule();

MARVOLIN_AVX512 void hash16(const std::uint8_t* input, const Cv& key, std::uint64_t counter, std::uint32_t flags,
                             Cv* out) {
  // Lane i reads chunk i: word w of block b sits at 32-bit index i * 256 + b * 16 + w.
  const __m512i lane_base = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(static_cast<int>(CHUNK_LEN / 4)));
  alignas(64) std::uint32_t lo[16];
  alignas(64) std::uint32_t hi[16];
  for (int i = 0; i < 16; ++i) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high half: from
    // counter 0xFFFFFFFE, lane 2 gets lo 0 and hi 1.
    lo[i] = static_cast<std::uint32_t>(counter + i);
    hi[i] = static_cast<std::uint32_t>((counter + i) >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);

  __m512i cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = _mm512_set1_epi32(static_cast<int>(key[i]));

  for (std::size_t b = 0; b < CHUNK_LEN / BLOCK_LEN; ++b) {
    __m512i m[16];
    for (int w = 0; w < 16; ++w) {
      // For lane 3, block 2, word 5 the index is 768 + 32 + 5 = 805; the gather scales it by 4 to
      // byte 3220, which is 148 bytes into chunk 3.
      const __m512i idx = _mm512_add_epi32(lane_base, _mm512_set1_epi32(static_cast<int>(b * 16 + w)));
      m[w] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<__mmask16>(0xFFFF), idx, input, 4);
    }
    std::uint32_t f = flags;
    // A chunk has 16 blocks: block 0 carries CHUNK_START, block 15 CHUNK_END, and those between
    // only the caller's flags.
    if (b == 0) f |= CHUNK_START;
    if (b + 1 == CHUNK_LEN / BLOCK_LEN) f |= CHUNK_END;
    __m512i v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                     _mm512_set1_epi32(static_cast<int>(IV[0])), _mm512_set1_epi32(static_cast<int>(IV[1])),
                     _mm512_set1_epi32(static_cast<int>(IV[2])), _mm512_set1_epi32(static_cast<int>(IV[3])),
                     counter_lo, counter_hi, _mm512_set1_epi32(static_cast<int>(BLOCK_LEN)),
                     _mm512_set1_epi32(static_cast<int>(f))};
    for (const auto& s : SCHEDULE) {
      g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Folding the two halves of the state gives the chaining value that the next block starts
    // from; after the last block it is the chunk's result.
    for (int i = 0; i < 8; ++i) cv[i] = _mm512_xor_si512(v[i], v[i + 8]);
  }

  // Each register holds one word of all sixteen chunks, while out wants the eight words of one
  // chunk together, so the result is transposed through memory.
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], cv[i]);
  for (int lane = 0; lane < 16; ++lane) {
    for (int i = 0; i < 8; ++i) out[lane][i] = words[i][lane];
  }
}

}  // namespace

void hash_chunks_avx512(const std::uint8_t* input, std::size_t count, const Cv& key, std::uint64_t counter,
                        std::uint32_t flags, Cv* out) {
  // Input, counter and out move on together by 16 chunks. hash16 reads and writes sixteen whatever
  // is left, hence the rule on count.
  for (std::size_t c = 0; c < count; c += 16) hash16(input + c * CHUNK_LEN, key, counter + c, flags, out + c);
}

}  // namespace marvolin::blake3::detail

#endif
