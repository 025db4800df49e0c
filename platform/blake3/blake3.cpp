// BLAKE3 written here because Debian 12 packages no BLAKE3 library; follows the published design
// (chunk states, a stack of chaining values, root output of any length).
#include "platform/blake3/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/blake3/blake3_impl.h"

namespace marvolin::blake3 {
namespace detail {
namespace {

// Mixes two message words into four state words. Each step uses the result of the one before, so
// the order is fixed, and the additions are meant to wrap modulo 2^32.
inline void g(Words& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
              std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

inline void round_fn(Words& s, const Words& m) {
  // The first four calls mix the columns of the 4x4 state, the last four its diagonals. Calls
  // within a group touch separate words; the groups themselves must stay in this order.
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

inline Words permute(const Words& m) {
  // Built in a second array, since permuting in place would overwrite words still to be read.
  Words out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = m[MSG_PERMUTATION[i]];
  return out;
}

// Reads a full 64 bytes, so a short block must already be padded.
Words words_of_block(const std::uint8_t* block) {
  Words w;
  for (std::size_t i = 0; i < 16; ++i) w[i] = load_le32(block + 4 * i);
  return w;
}

Cv first8(const Words& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

}  // namespace

// Returns all 16 words: the first eight are a chaining value, and root output uses the whole set.
Words compress(const Cv& cv, const Words& block, std::uint64_t counter, std::uint32_t block_len,
               std::uint32_t flags) {
  // The 64-bit counter takes two state words, low half first.
  Words s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
             IV[0], IV[1], IV[2], IV[3], static_cast<std::uint32_t>(counter),
             static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  Words m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // Seven rounds need six permutations; one after the last round would go unused.
    if (r < 6) m = permute(m);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // s[i] must take in the upper word before the next line changes that word.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Takes complete chunks only. Each chunk starts again from key and has its own counter, so chunks
// do not depend on each other.
void hash_chunks_portable(const std::uint8_t* input, std::size_t count, const Cv& key, std::uint64_t counter,
                          std::uint32_t flags, Cv* out) {
  for (std::size_t c = 0; c < count; ++c) {
    Cv cv = key;
    const std::uint8_t* chunk = input + c * CHUNK_LEN;
    for (std::size_t b = 0; b < CHUNK_LEN / BLOCK_LEN; ++b) {
      // Flags are rebuilt for each block: the first of a chunk adds CHUNK_START, the last
      // CHUNK_END.
      std::uint32_t f = flags;
      if (b == 0) f |= CHUNK_START;
      if (b + 1 == CHUNK_LEN / BLOCK_LEN) f |= CHUNK_END;
      cv = first8(compress(cv, words_of_block(chunk + b * BLOCK_LEN), counter + c, BLOCK_LEN, f));
    }
    out[c] = cv;
  }
}

}  // namespace detail

namespace {

using namespace detail;

// The last node of the tree: compressed once for a chaining value, or repeatedly with ROOT for output.
struct Output {
  // Holds the inputs of a compression that has not run yet, because ROOT may be added only once
  // the node is known to be the last.
  Cv input_cv;
  Words block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Cv chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      // The output block number replaces the node's own counter. Each pass yields 64 bytes, so 100
      // bytes take two passes, the second cut after 36.
      Words w = compress(input_cv, block, output_block++, block_len, flags | ROOT);
      for (std::size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (std::size_t k = 0; k < 4 && pos < out.size(); ++k) out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * k));
      }
    }
  }
};

// A parent starts from the key words, not from a child's value, and its counter is 0. Swapping
// left and right changes the hash.
Output parent_output(const Cv& left, const Cv& right, const Cv& key, std::uint32_t flags) {
  Words block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key, block, 0, BLOCK_LEN, PARENT | flags};
}

enum class Path { Portable, Avx512 };

Path detect_path() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Path::Avx512;
#endif
  return Path::Portable;
}

Path active() {
  // Detected on first use and then kept; initialising a local static is thread-safe.
  static const Path PATH = detect_path();
  return PATH;
}

// Chaining values of whole chunks, by the fastest path this processor offers.
void hash_chunks(const std::uint8_t* input, std::size_t count, const Cv& key, std::uint64_t counter,
                 std::uint32_t flags, Cv* out) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (active() == Path::Avx512 && count >= 16) {
    // The wide path gets multiples of 16 chunks. Of 40 chunks it takes 32, and the portable code
    // does the last 8 with the counter advanced by 32.
    done = count - count % 16;
    hash_chunks_avx512(input, done, key, counter, flags, out);
  }
#endif
  hash_chunks_portable(input + done * CHUNK_LEN, count - done, key, counter + done, flags, out + done);
}

Cv key_words_of(const std::uint8_t* key) {
  Cv w;
  for (std::size_t i = 0; i < 8; ++i) w[i] = load_le32(key + 4 * i);
  return w;
}

}  // namespace

// Reaches CHUNK_LEN with the last block still uncompressed: 15 * 64 + 64 = 1024.
std::size_t Hasher::ChunkState::len() const { return BLOCK_LEN * blocks_compressed + block_len; }

Hasher::Hasher() : Hasher(IV, 0) {}

Hasher::Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags)
    : key_words_(key_words), flags_(flags) {
  reset_chunk(0);
}

// The key replaces IV as the starting value, and KEYED_HASH goes into each compression through
// flags_.
Hasher Hasher::keyed(const Key& key) { return Hasher(key_words_of(key.data()), KEYED_HASH); }

// Works in two stages: the context is hashed under its own flag, and that digest becomes the key
// of the returned hasher, which then takes the key material through update().
Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(IV, DERIVE_KEY_CONTEXT);
  context_hasher.update(context);
  const Digest context_key = context_hasher.finalize();
  return Hasher(key_words_of(context_key.data()), DERIVE_KEY_MATERIAL);
}

// Starts the next chunk from the key words; the previous chunk's value lives on only in the stack.
void Hasher::reset_chunk(std::uint64_t chunk_counter) {
  chunk_ = ChunkState{};
  chunk_.cv = key_words_;
  chunk_.chunk_counter = chunk_counter;
  chunk_.flags = flags_;
}

void Hasher::chunk_update(const std::uint8_t* input, std::size_t len) {
  while (len > 0) {
    // A full block waits until more input arrives, because the last block of a chunk needs
    // CHUNK_END, which is added elsewhere.
    if (chunk_.block_len == BLOCK_LEN) {
      const std::uint32_t f = chunk_.flags | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0);
      chunk_.cv = first8(compress(chunk_.cv, words_of_block(chunk_.block.data()), chunk_.chunk_counter, BLOCK_LEN, f));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);  // a final partial block is hashed zero-padded
    }
    const std::size_t take = std::min(BLOCK_LEN - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, input, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input += take;
    len -= take;
  }
}

// Merges completed subtrees: each trailing zero bit of the chunk count closes one level.
void Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // total_chunks counts the chunk being pushed and must not be 0, or the loop would not end. At 4
  // (binary 100) the value merges with chunk 3's and then with the pair of chunks 1 and 2; at 3 it
  // is just pushed.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    // The stacked subtree covers earlier input, so it is the left child.
    cv = parent_output(cv_stack_[cv_stack_len_], cv, key_words_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t len = input.size();
  while (len > 0) {
    // A chunk is closed only once more input is known to follow: the last chunk may be the root.
    if (chunk_.len() == CHUNK_LEN) {
      const Output out{chunk_.cv, words_of_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
                       chunk_.flags | CHUNK_END | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0)};
      const std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(out.chaining_value(), total);
      reset_chunk(total);
    }
    if (chunk_.len() == 0 && len > CHUNK_LEN) {
      // Whole chunks with input after them go through the chunk-parallel path in batches.
      constexpr std::size_t BATCH = 64;
      std::array<Cv, BATCH> cvs;
      // The -1 keeps at least one byte back for the final chunk: 2048 bytes give one whole chunk
      // and leave 1024, 3000 give two and leave 952.
      std::size_t whole = (len - 1) / CHUNK_LEN;
      while (whole > 0) {
        const std::size_t n = std::min(whole, BATCH);
        hash_chunks(p, n, key_words_, chunk_.chunk_counter, flags_, cvs.data());
        // Pushed in input order, each with the chunk total up to and including itself, which
        // decides the merges.
        for (std::size_t i = 0; i < n; ++i) push_chunk_cv(cvs[i], chunk_.chunk_counter + i + 1);
        reset_chunk(chunk_.chunk_counter + n);
        p += n * CHUNK_LEN;
        len -= n * CHUNK_LEN;
        whole -= n;
      }
    }
    const std::size_t take = std::min(CHUNK_LEN - chunk_.len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

void Hasher::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// Works on copies and leaves the hasher unchanged, so more input may follow and finalize() may be
// called again. Without input, the single zero-filled block of length 0 is hashed.
void Hasher::finalize(std::span<std::uint8_t> out) const {
  Output output{chunk_.cv, words_of_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
                chunk_.flags | CHUNK_END | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0)};
  // Joins the open chunk, as the right child, with the stacked subtrees from newest to oldest.
  // With an empty stack the chunk itself is the root.
  for (std::size_t level = cv_stack_len_; level > 0; --level) {
    output = parent_output(cv_stack_[level - 1], output.chaining_value(), key_words_, flags_);
  }
  output.root_bytes(out);
}

Digest Hasher::finalize() const {
  Digest d;
  finalize(std::span<std::uint8_t>(d));
  return d;
}

Digest hash(std::span<const std::uint8_t> input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

Digest hash(std::string_view input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

// Reports the path chosen for this processor; runs of fewer than 16 chunks use the portable code
// even when this says avx512.
std::string_view active_path() { return active() == Path::Avx512 ? "avx512" : "portable"; }

}  // namespace marvolin::blake3
