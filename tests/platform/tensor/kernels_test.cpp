#include "platform/tensor/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "tests/platform/tensor/kernel_paths.h"
#include "platform/tensor/gemm.h"
#include "platform/tensor/gemm_library.h"

namespace marvolin::tensor {
namespace {

std::vector<float> random_vector(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

using testing::all_kernel_paths;
using testing::kernel_paths;

const Kernels& scalar_kernels() { return *kernel_paths().scalar; }

const std::size_t kLengths[] = {1, 7, 8, 15, 16, 17, 33, 64, 384, 1000};

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float abs_tol, float rel_tol,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_LE(std::abs(got[i] - want[i]), abs_tol + rel_tol * std::abs(want[i]))
        << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

TEST(Kernels, ErfMatchesTheLibrary) {
  VECTOR_PATHS_OR_SKIP(paths);
  std::vector<float> x;
  for (float v = -6.0f; v <= 6.0f; v += 0.00037f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-8f, 0.9f, 0.8999999f, 3.92f, 100.0f, -100.0f}) x.push_back(v);
  for (const Kernels* k : paths) {
    std::vector<float> y(x.size());
    k->erf(x.data(), y.data(), x.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double want = std::erf(static_cast<double>(x[i]));
      const double rel = want == 0 ? std::abs(y[i]) : std::abs(y[i] - want) / std::abs(want);
      worst = std::max(worst, rel);
    }
    EXPECT_LT(worst, 2e-7) << isa_name(k->isa);
  }
}

TEST(Kernels, BiasActivationMatchesScalar) {
  VECTOR_PATHS_OR_SKIP(paths);
  const Activation ops[] = {Activation::Identity, Activation::Gelu, Activation::GeluTanh, Activation::Relu, Activation::Silu};
  for (const Kernels* k : paths)
    for (Activation op : ops)
      for (std::size_t n : kLengths)
        for (bool with_bias : {false, true}) {
          auto x = random_vector(n, -8.0f, 8.0f, static_cast<unsigned>(n));
          auto bias = random_vector(n, -1.0f, 1.0f, 99);
          auto want = x, got = x;
          scalar_kernels().bias_act(want.data(), with_bias ? bias.data() : nullptr, n, op);
          k->bias_act(got.data(), with_bias ? bias.data() : nullptr, n, op);
          expect_close(got, want, 2e-6f, 1e-6f,
                       std::string(isa_name(k->isa)) + " op " +
                           std::to_string(static_cast<int>(op)) + " n " + std::to_string(n));
        }
}

TEST(Kernels, ActivationsAtKnownPoints) {
  struct Case {
    Activation op;
    float x, want;
  };
  // Reference values in double precision.
  const Case cases[] = {
      {Activation::Gelu, 1.0f, 0.8413447460685429f}, {Activation::Gelu, -3.0f, -0.004049694f},
      {Activation::GeluTanh, 1.0f, 0.8411919906f},   {Activation::Relu, -2.0f, 0.0f},
      {Activation::Silu, 2.0f, 1.7615941559557649f}, {Activation::Gelu, 0.0f, 0.0f},
  };
  for (const Kernels* k : all_kernel_paths())
    for (const auto& c : cases) {
      float x = c.x;
      k->bias_act(&x, nullptr, 1, c.op);
      EXPECT_NEAR(x, c.want, 1e-6f) << static_cast<int>(c.op) << " at " << c.x;
    }
}

TEST(Kernels, LayerNormMatchesScalarAndAliases) {
  const auto& paths = kernel_paths().vector;  // the constant row below checks scalar too
  for (const Kernels* k : paths)
    for (std::size_t n : kLengths) {
      auto x = random_vector(n, -3.0f, 5.0f, 1);
      auto bias = random_vector(n, -0.1f, 0.1f, 2);
      auto res = random_vector(n, -1.0f, 1.0f, 3);
      auto gamma = random_vector(n, 0.5f, 1.5f, 4);
      auto beta = random_vector(n, -0.2f, 0.2f, 5);
      std::vector<float> want(n), got(n);
      scalar_kernels().add_layer_norm(want.data(), x.data(), bias.data(), res.data(), gamma.data(), beta.data(), n,
                                      1e-12f);
      k->add_layer_norm(got.data(), x.data(), bias.data(), res.data(), gamma.data(), beta.data(), n, 1e-12f);
      expect_close(got, want, 2e-5f, 2e-6f, "n " + std::to_string(n));
      // In place over the residual, as the encoder calls it.
      auto in_place = res;
      k->add_layer_norm(in_place.data(), x.data(), bias.data(), in_place.data(), gamma.data(), beta.data(), n, 1e-12f);
      expect_close(in_place, got, 0.0f, 0.0f, "aliased n " + std::to_string(n));
    }
  // A constant row has zero variance: the output is beta, not NaN.
  for (const Kernels* k : all_kernel_paths()) {
    std::vector<float> x(20, 3.0f), g(20, 1.0f), b(20, 0.25f), out(20);
    k->add_layer_norm(out.data(), x.data(), nullptr, nullptr, g.data(), b.data(), 20, 1e-12f);
    for (float v : out) EXPECT_EQ(v, 0.25f) << isa_name(k->isa);
  }
}

TEST(Kernels, SoftmaxMatchesScalar) {
  VECTOR_PATHS_OR_SKIP(paths);
  for (const Kernels* k : paths)
    for (std::size_t n : kLengths)
      for (float scale : {1.0f, 0.125f}) {
        auto x = random_vector(n, -30.0f, 30.0f, static_cast<unsigned>(n + 7));
        auto want = x, got = x;
        scalar_kernels().softmax(want.data(), n, scale);
        k->softmax(got.data(), n, scale);
        expect_close(got, want, 1e-7f, 2e-6f, "n " + std::to_string(n));
        double sum = 0;
        for (float v : got) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-5);
      }
}

// Lengths around every block the vector kernels use (query rows 4 and 6, keys 8 and 16 per
// vector, 64 keys per score block, 8 x 8 transposition tiles) and head sizes with partial
// vectors; q, k, v interleaved with gaps, out rows with gaps that must stay untouched.
TEST(Kernels, AttentionMatchesScalar) {
  VECTOR_PATHS_OR_SKIP(paths);
  struct Inputs {
    float q_lo, q_hi, k_lo, k_hi;
    bool far_below_zero;  // q, k on a grid of 1/8: exact scores, every scaled score below -87
  };
  // The second set catches padding or stale scratch counted as a score of zero.
  const Inputs inputs[] = {{-2.0f, 2.0f, -2.0f, 2.0f, false}, {1.0f, 1.5f, -1.5f, -1.0f, true}};
  const std::size_t lengths[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 15,  16,  17,
                                 23, 24, 25, 31, 32, 33, 47, 48, 49, 63, 64, 65, 70, 127, 129};
  for (const Kernels* k : paths)
    for (const Inputs& in : inputs)
      for (std::size_t head_dim : {1u, 3u, 8u, 16u, 20u, 32u, 40u, 64u, 72u})
        for (std::size_t len : lengths) {
          const std::size_t stride = 3 * head_dim + 5;
          // Ends right after the last value row so that reading past it is caught under ASan.
          const std::size_t size = (len - 1) * stride + 1 + 3 * head_dim;
          const unsigned seed = static_cast<unsigned>(len * head_dim);
          auto qs = random_vector(size, in.q_lo, in.q_hi, seed);
          auto qkv = random_vector(size, in.k_lo, in.k_hi, seed + 1);
          if (in.far_below_zero) {
            for (float& x : qs) x = std::round(x * 8.0f) / 8.0f;
            for (float& x : qkv) x = std::round(x * 8.0f) / 8.0f;
          }
          for (std::size_t j = 0; j < len; ++j)
            std::copy_n(qs.begin() + j * stride + 1, head_dim, qkv.begin() + j * stride + 1);
          auto v = random_vector(size, -2.0f, 2.0f, seed + 2);
          for (std::size_t j = 0; j < len; ++j)
            std::copy_n(v.begin() + j * stride + 1 + 2 * head_dim, head_dim, qkv.begin() + j * stride + 1 + 2 * head_dim);
          const float* q = qkv.data() + 1;
          const float* kk = q + head_dim;
          const float* vv = kk + head_dim;
          const std::size_t out_stride = head_dim + 3;
          std::vector<float> want(len * out_stride, -1.0f), got = want;
          // The vector kernels must write scratch before reading it.
          std::vector<float> scratch(attention_scratch_floats(len, head_dim));
          std::vector<float> dirty(scratch.size(), std::numeric_limits<float>::quiet_NaN());
          const auto d = static_cast<float>(head_dim);
          const float scale = in.far_below_zero ? 100.0f / d : 1.0f / std::sqrt(d);
          scalar_kernels().attention(q, kk, vv, stride, want.data(), out_stride, len, head_dim, scale, scratch.data());
          k->attention(q, kk, vv, stride, got.data(), out_stride, len, head_dim, scale, dirty.data());
          expect_close(got, want, 2e-6f, 2e-6f,
                       std::string(isa_name(k->isa)) + " d " + std::to_string(head_dim) + " len " +
                           std::to_string(len) + " scale " + std::to_string(scale));
        }
}

// A weight [n, k] laid out as panels for panel_gemm.
std::vector<float> to_panels(const std::vector<float>& w, std::size_t n, std::size_t k, std::size_t kPanel) {
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  std::vector<float> out(panels * kPanel * k, 0.0f);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t p = 0; p < k; ++p) out[j / kPanel * kPanel * k + p * kPanel + j % kPanel] = w[j * k + p];
  return out;
}

// Every register-block edge (rows around 4, 6 and 8, columns around 16, 24, 48), with and without
// bias and activation, rows with gaps, an inner size long enough to be cut in pieces (300): the
// scalar kernel against plain arithmetic, the vector ones against the scalar one; nothing
// outside the asked columns is written.
TEST(Kernels, PanelGemmMatchesScalar) {
  const std::size_t row_counts[] = {1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17};
  const std::size_t col_counts[] = {1, 8, 16, 23, 24, 25, 47, 48, 49, 96, 100};
  for (std::size_t k : {1u, 5u, 64u, 300u})
    for (std::size_t cols : col_counts) {
      auto w = random_vector(cols * k, -1.0f, 1.0f, 11);
      auto bias = random_vector(cols, -1.0f, 1.0f, 12);
      const auto panels = to_panels(w, cols, k, scalar_kernels().panel);
      const std::size_t rows = 17, lda = k + 2, ldc = cols + 3;
      auto a = random_vector(rows * lda, -1.0f, 1.0f, 13);
      for (bool with_bias : {false, true})
        for (Activation op : {Activation::Identity, Activation::Gelu}) {
          std::vector<float> want(rows * ldc, 42.0f);
          scalar_kernels().panel_gemm(rows, k, a.data(), lda, panels.data(), cols, with_bias ? bias.data() : nullptr,
                                      op, want.data(), ldc);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < ldc; ++j) {
              if (j >= cols) {
                ASSERT_EQ(want[r * ldc + j], 42.0f);
                continue;
              }
              double sum = with_bias ? bias[j] : 0.0;
              for (std::size_t p = 0; p < k; ++p) sum += static_cast<double>(a[r * lda + p]) * w[j * k + p];
              if (op == Activation::Gelu) sum = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
              ASSERT_NEAR(want[r * ldc + j], sum, 1e-4 + 1e-5 * std::abs(sum)) << "k " << k << " cols " << cols;
            }
          for (const Kernels* kern : kernel_paths().vector)
            for (std::size_t n : row_counts) {
              std::vector<float> got(rows * ldc, 42.0f);
              const auto own_panels = to_panels(w, cols, k, kern->panel);  // the kernel's own width
              kern->panel_gemm(n, k, a.data(), lda, own_panels.data(), cols, with_bias ? bias.data() : nullptr, op,
                               got.data(), ldc);
              std::vector<float> expected = want;
              std::fill(expected.begin() + static_cast<std::ptrdiff_t>(n * ldc), expected.end(), 42.0f);
              expect_close(got, expected, 1e-4f, 1e-5f,
                           std::string(isa_name(kern->isa)) + " rows " + std::to_string(n) +
                               " cols " + std::to_string(cols) + " k " + std::to_string(k));
            }
        }
    }
}

// Forwards of several calls are merged into one product, so a row's result must not depend on
// how many rows share the product with it: every row count, bit for bit the same as the row
// computed alone, including counts the kernel computes in pieces of the inner dimension.
TEST(Kernels, PanelGemmRowsDoNotDependOnTheirNeighbours) {
  const std::size_t k = 384, cols = 40, rows = 40;
  auto w = random_vector(cols * k, -1.0f, 1.0f, 21);
  auto bias = random_vector(cols, -1.0f, 1.0f, 22);
  auto a = random_vector(rows * k, -1.0f, 1.0f, 23);
  for (const Kernels* kern : kernel_paths().vector) {
    const auto panels = to_panels(w, cols, k, kern->panel);
    std::vector<float> alone(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
      kern->panel_gemm(1, k, a.data() + r * k, k, panels.data(), cols, bias.data(), Activation::Gelu,
                       alone.data() + r * cols, cols);
    for (std::size_t n = 2; n <= rows; ++n) {
      std::vector<float> together(n * cols);
      kern->panel_gemm(n, k, a.data(), k, panels.data(), cols, bias.data(), Activation::Gelu, together.data(), cols);
      for (std::size_t i = 0; i < n * cols; ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(together[i]), std::bit_cast<std::uint32_t>(alone[i]))
            << isa_name(kern->isa) << " rows " << n << " at row " << i / cols << " column " << i % cols;
    }
  }
}

TEST(Gemm, LibraryMatchesPortable) {
  struct Shape {
    std::size_t m, n, k;
  };
  for (Shape s : {Shape{1, 1, 1}, Shape{5, 7, 3}, Shape{16, 96, 32}, Shape{70, 33, 65}, Shape{64, 384, 1536}}) {
    const std::size_t lda = s.k + 3, ldb = s.k + 1, ldc = s.n + 2;
    auto a = random_vector(s.m * lda, -1.0f, 1.0f, 1);
    auto b = random_vector(s.n * ldb, -1.0f, 1.0f, 2);
    for (bool accumulate : {false, true}) {
      auto want = random_vector(s.m * ldc, -1.0f, 1.0f, 3), got = want;
      gemm(GemmBackend::Portable, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, want.data(), ldc, accumulate);
      gemm(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, got.data(), ldc, accumulate);
      expect_close(got, want, 1e-4f, 1e-5f, "m " + std::to_string(s.m) + " k " + std::to_string(s.k));
    }
  }
}

TEST(Gemm, RowTilesCoverEveryRowOnce) {
  for (std::size_t min_tiles : {1u, 2u, 4u})
    for (std::size_t m : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 1000u}) {
      std::size_t next = 0;
      const auto tiles = row_tiles(m, min_tiles);
      for (auto [first, rows] : tiles) {
        EXPECT_EQ(first, next);
        EXPECT_GT(rows, 0u);
        EXPECT_LE(rows, kMaxRowTile);
        next += rows;
      }
      EXPECT_EQ(next, m);
      if (m >= 8 * min_tiles) {
        EXPECT_GE(tiles.size(), min_tiles) << m;
      }
    }
  // Tiles of any height: every row once, at most kMaxRowTile rows, tallest first, all but one a
  // multiple of 8, and for as many rows as the threads can share, a multiple of the threads in
  // count with the rows each thread takes in turn differing by at most 8.
  for (std::size_t threads : {1u, 2u, 3u, 4u})
    for (std::size_t m : {0u, 1u, 7u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 168u, 176u, 1000u, 4160u}) {
      std::size_t next = 0;
      const auto tiles = even_row_tiles(m, threads);
      std::vector<std::size_t> per_thread(threads, 0);
      std::size_t uneven = 0;
      for (std::size_t t = 0; t < tiles.size(); ++t) {
        auto [first, rows] = tiles[t];
        EXPECT_EQ(first, next);
        EXPECT_GT(rows, 0u);
        EXPECT_LE(rows, kMaxRowTile);
        if (t > 0) {
          EXPECT_LE(rows, tiles[t - 1].second) << m;
        }
        uneven += rows % 8 != 0;
        per_thread[t % threads] += rows;
        next += rows;
      }
      EXPECT_EQ(next, m);
      EXPECT_LE(uneven, 1u) << m;
      if (m >= 8 * threads) {
        EXPECT_EQ(tiles.size() % threads, 0u) << m << " rows, " << threads << " threads";
        const auto [lo, hi] = std::minmax_element(per_thread.begin(), per_thread.end());
        EXPECT_LE(*hi - *lo, 8u) << m << " rows, " << threads << " threads";
      }
    }
  // A padded remainder tile writes only its own rows.
  const std::size_t n = 24, k = 40, rows = 5;
  auto a = random_vector(rows * k, -1.0f, 1.0f, 4);
  auto b = random_vector(n * k, -1.0f, 1.0f, 5);
  std::vector<float> want(rows * n), got((rows + 1) * n, 42.0f);
  gemm(GemmBackend::Portable, rows, n, k, a.data(), k, b.data(), k, want.data(), n);
  gemm_tile(rows, n, k, a.data(), k, b.data(), k, got.data(), n);
  expect_close(std::vector<float>(got.begin(), got.begin() + rows * n), want, 1e-5f, 1e-5f, "tile");
  for (std::size_t i = rows * n; i < got.size(); ++i) EXPECT_EQ(got[i], 42.0f);
}

// Both layouts (our kernel's panels for every vector path this CPU runs, the library's form for
// the scalar one, and the library's form asked for), cut into pieces, with and without bias and
// activation: whole tiles, and piece by piece into wider rows where each piece writes its own
// columns only.
TEST(Gemm, PackedWeightMatchesPortable) {
  std::vector<std::pair<PackedWeight::Layout, const Kernels*>> packings;
  for (const Kernels* with : all_kernel_paths()) packings.emplace_back(PackedWeight::Layout::Best, with);
  packings.emplace_back(PackedWeight::Layout::Library, &kernels());
  for (auto [layout, with] : packings)
    for (auto [n, k] : {std::pair<std::size_t, std::size_t>{1, 40}, {96, 32}, {130, 70}})
      for (std::size_t pieces : {1u, 2u, 3u})
        for (bool epilogue : {false, true}) {
          const std::string what = "layout " + std::to_string(static_cast<int>(layout)) + " for " +
                                   isa_name(with->isa) + " n " + std::to_string(n) + " k " + std::to_string(k) +
                                   " pieces " + std::to_string(pieces) + (epilogue ? " bias+gelu" : "");
          auto w = random_vector(n * k, -1.0f, 1.0f, 6);
          auto bias = random_vector(n, -1.0f, 1.0f, 8);
          const float* b = epilogue ? bias.data() : nullptr;
          const Activation op = epilogue ? Activation::Gelu : Activation::Identity;
          const PackedWeight packed = PackedWeight::pack(Weight({n, k}, w), pieces, nullptr, layout, *with);
          EXPECT_EQ(packed.n(), n);
          EXPECT_EQ(packed.k(), k);
          // The pieces cut the columns, and the column blocks, in order, none empty, at most as
          // many as asked.
          ASSERT_GE(packed.pieces(), 1u);
          ASSERT_LE(packed.pieces(), pieces);
          std::size_t next = 0, next_block = 0;
          for (std::size_t p = 0; p < packed.pieces(); ++p) {
            auto [first, cols] = packed.piece_columns(p);
            EXPECT_EQ(first, next) << what;
            EXPECT_GT(cols, 0u) << what;
            next += cols;
            auto [first_block, blocks] = packed.piece_blocks(p);
            EXPECT_EQ(first_block, next_block) << what;
            EXPECT_GT(blocks, 0u) << what;
            next_block += blocks;
          }
          EXPECT_EQ(next, n) << what;
          EXPECT_EQ(next_block, packed.blocks()) << what;

          const std::size_t m = 64 + 32 + 16 + 8 + 5;
          for (std::size_t lda : {k, k + 3}) {  // contiguous rows and rows with a gap
            auto a = random_vector(m * lda, -1.0f, 1.0f, 7);
            std::vector<float> want(m * n), got(m * n, 42.0f);
            gemm(GemmBackend::Portable, m, n, k, a.data(), lda, w.data(), k, want.data(), n);
            for (std::size_t i = 0; i < m; ++i) scalar_kernels().bias_act(want.data() + i * n, b, n, op);
            for (auto [r0, rows] : row_tiles(m))
              EXPECT_TRUE(packed.tile(rows, a.data() + r0 * lda, lda, got.data() + r0 * n, n, b, op));
            expect_close(got, want, 1e-4f, 1e-5f, what);

            // Block by block, the last first (as a thread done with its own piece takes them
            // from the others): the same bits as whole tiles.
            std::vector<float> by_blocks(m * n, 42.0f);
            for (std::size_t block = packed.blocks(); block-- > 0;)
              for (auto [r0, rows] : row_tiles(m))
                EXPECT_TRUE(packed.tile_block(block, rows, a.data() + r0 * lda, lda, by_blocks.data() + r0 * n, n, b, op));
            EXPECT_EQ(by_blocks, got) << what;

            const std::size_t ldc = n + 2;
            std::vector<float> wide(m * ldc, 42.0f);
            for (std::size_t p = packed.pieces(); p-- > 0;) {
              for (auto [r0, rows] : row_tiles(m))
                EXPECT_TRUE(packed.tile_piece(p, rows, a.data() + r0 * lda, lda, wide.data() + r0 * ldc, ldc, b, op));
              auto [first, cols] = packed.piece_columns(p);
              for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < ldc; ++j) {
                  const float v = wide[i * ldc + j];
                  if (j >= first && j < first + cols) {
                    ASSERT_NEAR(v, want[i * n + j], 1e-4f + 1e-5f * std::abs(want[i * n + j])) << what;
                  } else if (j < first || j >= n) {
                    ASSERT_EQ(v, 42.0f) << what << " row " << i << " column " << j;
                  }
                }
            }
          }
        }
}

// The names the setting takes and refuses; whether this CPU runs a set is asked of the CPU
// itself, not of the code under test.
TEST(Kernels, NamedInstructionSets) {
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const std::string unknown = "unknown instruction set (expected avx512, avx2 or scalar)";
  const std::string no_vectors = "this build has no x86-64 vector kernels (only scalar)";
  struct Case {
    std::string name;
    bool runs;
    Isa isa;
    std::string error;
  };
  const Case cases[] = {
      {"avx512", MARVOLIN_VECTOR_KERNELS_BUILT && avx512, Isa::Avx512,
       MARVOLIN_VECTOR_KERNELS_BUILT ? "this CPU lacks AVX-512 (avx512f, avx512dq)" : no_vectors},
      {"avx2", MARVOLIN_VECTOR_KERNELS_BUILT && avx2, Isa::Avx2,
       MARVOLIN_VECTOR_KERNELS_BUILT ? "this CPU lacks AVX2 and FMA" : no_vectors},
      {"scalar", true, Isa::Scalar, ""},
      {"AVX2", false, Isa::Scalar, unknown},
      {"avx2 ", false, Isa::Scalar, unknown},
      {"avx", false, Isa::Scalar, unknown},
      {"", false, Isa::Scalar, unknown},
  };
  for (const Case& c : cases) {
    auto k = kernels_named(c.name);
    ASSERT_EQ(k.has_value(), c.runs) << '"' << c.name << '"';
    if (c.runs) {
      EXPECT_EQ((*k)->isa, c.isa) << c.name;
      EXPECT_EQ(*k, kernels_for(c.isa)) << c.name;
    } else {
      EXPECT_EQ(k.error(), c.error) << '"' << c.name << '"';
    }
  }
}

// A forced set is what the process computes with throughout, the matrix library included, and a
// bad setting stops the first use instead of falling back. Each case runs in a fresh process, as
// the choice is made once; this test therefore touches no kernels outside the cases.
TEST(Kernels, ProcessComputesWithTheForcedSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto report = [] {
    const std::string lib = library::available() ? library::instruction_set() : "none";
    std::fprintf(stderr, "kernels %s, library %s\n", isa_name(process_kernels().value()->isa), lib.c_str());
    std::fflush(stderr);
    std::_Exit(0);
  };
  for (Isa isa : {Isa::Avx512, Isa::Avx2, Isa::Scalar}) {
    if (!kernels_named(isa_name(isa))) continue;
    const std::string lib = !library::available() ? "none" : isa == Isa::Scalar ? "sse41" : isa_name(isa);
    EXPECT_EXIT(
        {
          ::setenv(kIsaVariable, isa_name(isa), 1);
          if (kernels().isa != isa) std::_Exit(1);
          report();
        },
        ::testing::ExitedWithCode(0), std::string("kernels ") + isa_name(isa) + ", library " + lib + "\n")
        << isa_name(isa);
  }
  EXPECT_DEATH(
      {
        ::setenv(kIsaVariable, "avx3", 1);
        kernels();
      },
      "MARVOLIN_ISA: unknown instruction set");
}

}  // namespace
}  // namespace marvolin::tensor
