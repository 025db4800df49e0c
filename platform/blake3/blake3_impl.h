#pragma once
// Internals shared by the portable and the vectorised BLAKE3 paths.
#include <array>
#include <cstddef>
#include <cstdint>

namespace marvolin::blake3::detail {

inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;

inline constexpr std::uint32_t CHUNK_START = 1u << 0;
inline constexpr std::uint32_t CHUNK_END = 1u << 1;
inline constexpr std::uint32_t PARENT = 1u << 2;
inline constexpr std::uint32_t ROOT = 1u << 3;
inline constexpr std::uint32_t KEYED_HASH = 1u << 4;
inline constexpr std::uint32_t DERIVE_KEY_CONTEXT = 1u << 5;
inline constexpr std::uint32_t DERIVE_KEY_MATERIAL = 1u << 6;

inline constexpr std::array<std::uint32_t, 8> IV = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline constexpr std::array<std::size_t, 16> MSG_PERMUTATION = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Cv = std::array<std::uint32_t, 8>;
using Words = std::array<std::uint32_t, 16>;

// The full 16-word compression output.
Words compress(const Cv& cv, const Words& block, std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags);

// Chaining values of `count` whole chunks laid out back to back at `input`, the first having
// chunk counter `counter`; writes count * 8 words to `out`.
void hash_chunks_portable(const std::uint8_t* input, std::size_t count, const Cv& key, std::uint64_t counter,
                          std::uint32_t flags, Cv* out);

// Same, 16 chunks at a time; needs AVX-512F. Count must be a multiple of 16.
void hash_chunks_avx512(const std::uint8_t* input, std::size_t count, const Cv& key, std::uint64_t counter,
                        std::uint32_t flags, Cv* out);

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace marvolin::blake3::detail
