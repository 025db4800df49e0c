/*
 * Feeds WeightFile small safetensors images built in memory and checks both sides of its contract.
 * Malformed headers must fail in from_bytes with a telling error, while well-formed tensors must
 * come back from get as 32-bit floats of the requested shape. Hand-written headers go through
 * raw_safetensors, and headers generated from tensors go through make_safetensors, whose padding
 * also shifts where the data area starts. The last test works on a real file and checks that a
 * Weight stays readable after the WeightFile handle and the file itself are gone.
 */
#include "platform/tensor/weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <tuple>
#include <limits>

#include "tests/platform/tensor/safetensors_writer.h"

namespace marvolin::tensor {
namespace {

using testing::f32_bytes;
using testing::make_safetensors;
using testing::raw_safetensors;
using testing::u16_bytes;

std::vector<std::byte> bytes_of(std::size_t n) { return std::vector<std::byte>(n, std::byte{0}); }

// A parse failure is recorded with its error text but does not stop the test, and the result is
// then null. Callers therefore need an ASSERT_TRUE on it before they dereference it.
std::shared_ptr<const WeightFile> open_ok(std::vector<std::byte> bytes) {
  auto f = WeightFile::from_bytes(std::move(bytes));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  return f ? *f : nullptr;
}

TEST(WeightFile, RejectsBrokenHeaders) {
  struct Case {
    const char* what;
    std::vector<std::byte> file;
    const char* error_part;
  };
  // Consistent in itself: two F32 values need 2 * 4 = 8 bytes, just what the offsets span. Paired
  // with 7 data bytes below, only the end of the range is wrong.
  const std::string ok_entry = R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // Each file should break one rule and satisfy the others, or a different check may answer first.
  // In the overflow case 4611686018427387904 is 2^62, and times 4 that is 2^64, which wraps to 0
  // in 64 bits and would then agree with the empty range [0,0]. In the overlap case 12 data bytes
  // hold both ranges, so the shared bytes 4 to 7 are the sole problem.
  std::vector<Case> cases = {
      {"shorter than the length field", bytes_of(5), "too short"},
      {"length beyond the file", raw_safetensors("{}", {}, 100), "exceeds the file"},
      {"huge length", raw_safetensors("{}", {}, std::uint64_t{1} << 62), "too large"},
      {"not JSON", raw_safetensors("{\"a\":"), "not valid JSON"},
      {"not an object", raw_safetensors("[1,2]"), "not a JSON object"},
      {"entry not an object", raw_safetensors(R"({"a":3})"), "tensor 'a'"},
      {"unknown dtype", raw_safetensors(R"({"a":{"dtype":"F7","shape":[1],"data_offsets":[0,4]}})", bytes_of(4)),
       "unknown dtype 'F7'"},
      {"missing dtype", raw_safetensors(R"({"a":{"shape":[1],"data_offsets":[0,4]}})", bytes_of(4)), "dtype"},
      {"negative dimension", raw_safetensors(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", bytes_of(4)),
       "shape"},
      {"fractional offset", raw_safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4.5]}})", bytes_of(8)),
       "data_offsets"},
      {"one offset", raw_safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4]}})", bytes_of(8)),
       "data_offsets"},
      {"reversed offsets", raw_safetensors(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", bytes_of(8)),
       "reversed"},
      {"size differs from shape",
       raw_safetensors(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", bytes_of(8)), "byte count"},
      {"shape product overflows",
       raw_safetensors(R"({"a":{"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,0]}})"), "byte count"},
      {"range past the end (truncated file)", raw_safetensors("{" + ok_entry + "}", bytes_of(7)),
       "outside the data area"},
      {"overlapping ranges",
       raw_safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                       R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                       bytes_of(12)),
       "overlap"},
      {"metadata not an object", raw_safetensors(R"({"__metadata__":[1]})"), "__metadata__"},
  };
  for (const auto& c : cases) {
    auto f = WeightFile::from_bytes(c.file);
    // Fatal, because the error text read next exists only when parsing failed.
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_NE(f.error().find(c.error_part), std::string::npos) << c.what << ": " << f.error();
  }
}

TEST(WeightFile, AcceptsMetadataEmptyTensorsAndNonFloatDtypes) {
  // The I64 tensor fills 2 * 8 = 16 bytes, and the empty one starts and ends at 16, the very end
  // of the data area, which must still count as inside it.
  auto f = open_ok(raw_safetensors(R"({"__metadata__":{"format":"pt"},)"
                                   R"("ids":{"dtype":"I64","shape":[1,2],"data_offsets":[0,16]},)"
                                   R"("empty":{"dtype":"F32","shape":[0,3],"data_offsets":[16,16]}})",
                                   bytes_of(16)));
  ASSERT_TRUE(f);
  // The header lists ids first, so this order is not the order in the file.
  EXPECT_EQ(f->names(), (std::vector<std::string>{"empty", "ids"}));
  EXPECT_FALSE(f->contains("__metadata__"));
  const std::size_t ids_shape[] = {1, 2};
  // The shape matches, which leaves the dtype as the reason for refusal. An integer tensor does
  // not stop the file from loading; it fails only when asked for as a weight.
  auto ids = f->get("ids", ids_shape);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(),
            "tensor 'ids' has dtype I64, expected a floating type (F64, F32, F16, BF16, F8_E4M3 or F8_E5M2)");
  const std::size_t empty_shape[] = {0, 3};
  auto empty = f->get("empty", empty_shape);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->data().empty());
}

TEST(WeightFile, GetNamesTheTensorInErrors) {
  auto f = open_ok(make_safetensors({{"w", "F32", {2, 3}, f32_bytes({1, 2, 3, 4, 5, 6})}}));
  ASSERT_TRUE(f);
  // Both wrong shapes hold 6 elements like the stored [2, 3], so comparing element counts alone
  // would let them through.
  const std::size_t wrong[] = {3, 2};
  auto r = f->get("w", wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "tensor 'w' has shape [2, 3], expected [3, 2]");
  const std::size_t rank1[] = {6};
  EXPECT_FALSE(f->get("w", rank1).has_value());
  auto missing = f->get("x", wrong);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing tensor 'x'");
}

TEST(WeightFile, ConvertsEveryFloatStorage) {
  const float inf = std::numeric_limits<float>::infinity();
  // F16: 1, -2, 65504 (max), 2^-24 (smallest subnormal), 2^-14 (smallest normal), -0, inf.
  const std::vector<std::uint16_t> f16 = {0x3c00, 0xc000, 0x7bff, 0x0001, 0x0400, 0x8000, 0x7c00};
  const std::vector<float> f16_values = {1.0f,  -2.0f, 65504.0f, std::ldexp(1.0f, -24), std::ldexp(1.0f, -14),
                                         -0.0f, inf};
  // BF16: the upper halves of 1.0, -3.5, 1e-40 (subnormal) and 3.3895e38.
  const std::vector<std::uint16_t> bf16 = {0x3f80, 0xc060, 0x0001, 0x7f7f};
  const std::vector<float> f32 = {0.5f, -1.25f, 3.0f};
  // Padding moves all three tensors together. With 2, the F32 data begins 2 bytes past a multiple
  // of 8 in the file image, while the 16-bit tensors still begin at even offsets.
  for (std::size_t pad : {0u, 2u}) {  // 2: the data area starts off a 4-byte boundary
    auto f = open_ok(make_safetensors(
        {{"a", "F32", {3}, f32_bytes(f32)}, {"h", "F16", {7}, u16_bytes(f16)}, {"b", "BF16", {2, 2}, u16_bytes(bf16)}},
        pad));
    ASSERT_TRUE(f);
    const std::size_t s3[] = {3}, s7[] = {7}, s22[] = {2, 2};
    auto a = f->get("a", s3);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::vector<float>(a->data().begin(), a->data().end()), f32) << "pad " << pad;
    auto h = f->get("h", s7);
    ASSERT_TRUE(h.has_value());
    for (std::size_t i = 0; i < f16.size(); ++i) {
      EXPECT_EQ(h->data()[i], f16_values[i]) << i;
      // Equality treats -0 and +0 as the same value, so the sign lost from 0x8000 would show up
      // only here.
      EXPECT_EQ(std::signbit(h->data()[i]), std::signbit(f16_values[i])) << i;
    }
    auto b = f->get("b", s22);
    ASSERT_TRUE(b.has_value());
    for (std::size_t i = 0; i < bf16.size(); ++i) {
      // The expected value is built from bits: 0xc060 becomes 0xc0600000, which is -3.5 as a
      // 32-bit float. The comparison is exact because widening loses nothing.
      std::uint32_t bits = static_cast<std::uint32_t>(bf16[i]) << 16;
      float want;
      std::memcpy(&want, &bits, 4);
      EXPECT_EQ(b->data()[i], want) << i;
    }
    EXPECT_EQ(b->shape(), (std::vector<std::size_t>{2, 2}));
  }
}

// 8-bit floats become 32-bit ones: E4M3 ("fn": no infinities, one NaN code) and E5M2 (IEEE-like).
TEST(WeightFile, ConvertsEightBitFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // One byte is read under both layouts. For example 0x7b is 0 1111 011 in E4M3, giving 1.375 *
  // 2^8 = 352, and 0 11110 11 in E5M2, giving 1.75 * 2^15 = 57344.
  struct Case {
    std::uint8_t byte;
    float e4m3, e5m2;
  } cases[] = {
      {0x00, 0.0f, 0.0f},
      {0x80, -0.0f, -0.0f},
      {0x01, std::ldexp(1.0f, -9), std::ldexp(1.0f, -16)},   // smallest subnormals
      {0x07, 7 * std::ldexp(1.0f, -9), 1.75f * std::ldexp(1.0f, -14)},
      {0x08, std::ldexp(1.0f, -6), std::ldexp(1.0f, -13)},          // smallest normal of E4M3
      {0x38, 1.0f, 0.5f},
      {0x3c, 1.5f, 1.0f},
      {0xc0, -2.0f, -2.0f},
      {0x7b, 352.0f, 57344.0f},  // E5M2: largest finite
      {0x7c, 384.0f, inf},
      {0x7e, 448.0f, nan},                       // E4M3: largest finite
      {0x7f, nan, nan},
      {0xfc, -384.0f, -inf},
      {0xff, nan, nan},
  };
  std::vector<std::byte> bytes;
  for (const auto& c : cases) bytes.push_back(static_cast<std::byte>(c.byte));
  const std::size_t n = std::size(cases);
  // Both tensors carry the same bytes under different dtypes, so index i refers to the same case
  // in p and q.
  auto f = open_ok(make_safetensors({{"p", "F8_E4M3", {n}, bytes}, {"q", "F8_E5M2", {n}, bytes}}));
  ASSERT_TRUE(f);
  const std::size_t shape[] = {n};
  auto p = f->get("p", shape), q = f->get("q", shape);
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE(q.has_value()) << q.error();
  for (std::size_t i = 0; i < n; ++i) {
    for (auto [got, want, kind] : {std::tuple{p->data()[i], cases[i].e4m3, "E4M3"}, std::tuple{q->data()[i], cases[i].e5m2, "E5M2"}}) {
      SCOPED_TRACE(std::string(kind) + " byte " + std::to_string(cases[i].byte));
      // NaN compares unequal even to itself and needs its own check. Its sign is left open.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::signbit(got), std::signbit(want));
      }
    }
  }
}

TEST(WeightFile, OpensFilesAndOutlivesTheWeights) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "/weights_test_" + std::to_string(::getpid()) + ".safetensors";
  auto bytes = make_safetensors({{"w", "F32", {2}, f32_bytes({7, 8})}});
  {
    // The stream closes at the end of this block, so the bytes are written out before the file is
    // opened for reading.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Declared outside the next block so that it outlives f, which is destroyed at the block's end.
  std::optional<Weight> w;
  {
    auto f = WeightFile::open(path);
    ASSERT_TRUE(f.has_value()) << f.error();
    const std::size_t s[] = {2};
    auto r = (*f)->get("w", s);
    ASSERT_TRUE(r.has_value());
    w.emplace(std::move(*r));
  }
  // From here neither the handle nor the directory entry exists, so the reads below pass only if
  // the Weight keeps its own data alive. The removal also makes the later open of the same path a
  // missing-file case.
  std::remove(path.c_str());
  EXPECT_EQ(w->data()[0], 7.0f);
  EXPECT_EQ(w->data()[1], 8.0f);

  EXPECT_FALSE(WeightFile::open(path).has_value());
  EXPECT_FALSE(WeightFile::open(::testing::TempDir()).has_value());  // a directory
}

}  // namespace
}  // namespace marvolin::tensor
