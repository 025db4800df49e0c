#pragma once
// The BLAKE3 hash: plain hashing, keyed hashing and key derivation, with output of any length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace marvolin::blake3 {

inline constexpr std::size_t OUT_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;

using Digest = std::array<std::uint8_t, OUT_LEN>;
using Key = std::array<std::uint8_t, KEY_LEN>;

// Incremental hasher. Feeding the input in pieces gives the same result as feeding it at once.
class Hasher {
 public:
  Hasher();  // plain hash mode
  static Hasher keyed(const Key& key);
  static Hasher derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  // Writes out.size() bytes of output; the first 32 are the default-length digest. The hasher is
  // left unchanged, so more input may follow.
  void finalize(std::span<std::uint8_t> out) const;
  Digest finalize() const;

 private:
  Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);

  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;

    std::size_t len() const;
  };

  void reset_chunk(std::uint64_t chunk_counter);
  void chunk_update(const std::uint8_t* input, std::size_t len);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_words_{};
  std::uint32_t flags_ = 0;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};  // 54 levels cover 2^64 bytes
  std::uint8_t cv_stack_len_ = 0;
};

Digest hash(std::span<const std::uint8_t> input);
Digest hash(std::string_view input);

// Which chunk-parallel path update() uses on this processor: "avx512" or "portable".
std::string_view active_path();

}  // namespace marvolin::blake3
