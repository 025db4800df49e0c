/*
 * Checks the BLAKE3 implementation against published vectors, two built-in digests and itself. One
 * helper generates the input bytes and another feeds them to a hasher in pieces of a chosen size,
 * so the same expected digest can be tested against many feeding patterns. The last test goes
 * below the public interface to compare two chunk routines directly.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/blake3/blake3_impl.h"
#include "tests/support/fixtures.h"

namespace marvolin::blake3 {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += DIGITS[b >> 4];
    s += DIGITS[b & 15];
  }
  return s;
}

// The published vectors define their inputs this way: bytes count from 0 to 250 and start over. As
// 251 is prime, the pattern doesn't line up with blocks or chunks, and mixing two of them up
// changes the digest.
std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Hashes `input` fed in pieces of `piece` bytes (0 = all at once) into `out_len` bytes.
std::string run(Hasher h, const std::vector<std::uint8_t>& input, std::size_t piece, std::size_t out_len) {
  // Zero needs its own branch, since a loop stepping by 0 would not end. Taking the hasher by
  // value leaves the caller's copy untouched.
  if (piece == 0) {
    h.update(input);
  } else {
    for (std::size_t pos = 0; pos < input.size(); pos += piece) {
      h.update(std::span<const std::uint8_t>(input).subspan(pos, std::min(piece, input.size() - pos)));
    }
  }
  std::vector<std::uint8_t> out(out_len);
  h.finalize(out);
  return hex(out);
}

TEST(Blake3, ReproducesPublishedVectorsInEveryModeAndFeedPattern) {
  FIXTURE_OR_SKIP(path, "blake3/test_vectors.json");
  std::ifstream in(path);
  const auto doc = nlohmann::json::parse(in);
  const std::string key_text = doc.at("key");
  Key key;
  // The key is the text's own bytes, not hex, and the copy relies on the text being no longer than
  // Key.
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = doc.at("context_string");

  // Guards against a cut-down fixture file passing with few or no cases.
  ASSERT_GE(doc.at("cases").size(), 30u);
  for (const auto& c : doc.at("cases")) {
    const std::size_t len = c.at("input_len");
    const auto input = pattern(len);
    const std::string expected_hash = c.at("hash");
    // Two hex digits stand for one byte. The vectors are longer than the default digest, whose 32
    // bytes are the first 64 digits.
    const std::size_t out_len = expected_hash.size() / 2;
    SCOPED_TRACE("input_len=" + std::to_string(len));

    // Extended output, the default 32 bytes, and the one-shot helper.
    EXPECT_EQ(run(Hasher(), input, 0, out_len), expected_hash);
    EXPECT_EQ(hex(hash(input)), expected_hash.substr(0, 64));
    // Odd piece sizes cross block and chunk borders at every offset; 1024 ends pieces on chunk borders.
    for (std::size_t piece : {1u, 63u, 1000u, 1024u, 1025u}) {
      // Of the listed sizes only piece 1 is skipped.
      if (len > 8200 && piece < 63) continue;  // long inputs byte by byte add nothing but time
      EXPECT_EQ(run(Hasher(), input, piece, 32), expected_hash.substr(0, 64)) << "piece=" << piece;
    }
    EXPECT_EQ(run(Hasher::keyed(key), input, 0, out_len), c.at("keyed_hash").get<std::string>());
    EXPECT_EQ(run(Hasher::derive_key(context), input, 0, out_len), c.at("derive_key").get<std::string>());
  }
}

// Keeps a basic check in place when the fixture file is absent and the test above is skipped.
TEST(Blake3, KnownDigestsWithoutFixtures) {
  EXPECT_EQ(hex(hash(std::string_view())), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(hash(std::string_view("abc"))), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Finalizing must not alter the running state. The stop at 1500 falls 476 bytes into the second
// 1024-byte chunk, so both a finished chunk and a partial one have to survive it.
TEST(Blake3, FinalizeLeavesHasherUsable) {
  const auto input = pattern(3000);
  Hasher h;
  h.update(std::span<const std::uint8_t>(input).first(1500));
  const auto early = h.finalize();
  EXPECT_EQ(early, hash(std::span<const std::uint8_t>(input).first(1500)));
  h.update(std::span<const std::uint8_t>(input).subspan(1500));
  EXPECT_EQ(h.finalize(), hash(input));
}

// The vectorised chunk path must agree with the portable one, including a chunk counter whose
// low word wraps inside the batch.
TEST(Blake3, VectorisedChunksMatchPortable) {
  // Calling the AVX-512 routine on a processor without it would crash on an illegal instruction.
  if (active_path() != "avx512") GTEST_SKIP() << "no AVX-512 on this processor";
  std::vector<std::uint8_t> input(32 * detail::CHUNK_LEN);
  std::uint32_t x = 12345;
  for (auto& b : input) {
    // A fixed seed makes failures repeatable. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  // From 0xFFFFFFF8 the first eight chunks use up the low word; the other 24 have a low word
  // restarting at 0 and a high word of 1, so a lost carry shows.
  for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xFFFFFFF8u}}) {
    for (std::uint32_t flags : {0u, detail::KEYED_HASH}) {
      std::vector<detail::Cv> portable(32), wide(32);
      detail::hash_chunks_portable(input.data(), 32, detail::IV, counter, flags, portable.data());
      detail::hash_chunks_avx512(input.data(), 32, detail::IV, counter, flags, wide.data());
      EXPECT_EQ(portable, wide) << "counter=" << counter << " flags=" << flags;
    }
  }
}

}  // namespace
}  // namespace marvolin::blake3
