/*
 * Loads a weight and a bias and applies them to rows of floats. Building fails on a zero size or
 * on either tensor's error, so a Dense that exists has both. Applying checks the buffers before
 * the first write, then multiplies tile by tile and adds the bias to each finished row.
 */
#include "platform/tensor/layers/dense.h"

#include <string>

#include "platform/tensor/gemm.h"
#include "platform/tensor/kernels.h"

namespace marvolin::tensor {

Dense::Dense(std::size_t in, std::size_t out, Weight w, Weight b)
    : in_(in), out_(out), weight_(std::move(w)), bias_(std::move(b)) {}

Result<Dense> Dense::build(const WeightFile& weights, std::string_view prefix, std::size_t in, std::size_t out) {
  if (in == 0 || out == 0) return marvolin::error("dense layer sizes must be positive");
  std::string p(prefix);
  // "pooler" and "pooler." both read "pooler.weight"; an empty prefix reads plain "weight".
  if (!p.empty() && p.back() != '.') p += '.';
  const std::size_t ws[] = {out, in};
  const std::size_t bs[] = {out};
  auto w = weights.get(p + "weight", ws);
  if (!w) return marvolin::error(w.error());
  auto b = weights.get(p + "bias", bs);
  if (!b) return marvolin::error(b.error());
  warm_gemm(out, in);
  return Dense(in, out, std::move(*w), std::move(*b));
}

Status Dense::apply(std::span<const float> x, std::size_t rows, std::span<float> y) const {
  if (x.size() < rows * in_ || y.size() < rows * out_)
    return marvolin::error("dense layer " + std::to_string(in_) + " -> " + std::to_string(out_) + " given " +
                           std::to_string(x.size()) + " inputs and room for " + std::to_string(y.size()) +
                           " outputs for " + std::to_string(rows) + " rows");
  for (auto [r0, n] : row_tiles(rows)) {
    // Offsets count floats: with in 4 and out 2, a tile from row 3 reads at x + 12 and writes at y
    // + 6.
    gemm_tile(n, out_, in_, x.data() + r0 * in_, in_, weight_.data().data(), in_, y.data() + r0 * out_, out_);
    // The product carries no bias, so it is added here; Identity leaves the sum as it is.
    for (std::size_t r = r0; r < r0 + n; ++r)
      kernels().bias_act(y.data() + r * out_, bias_.data().data(), out_, Activation::Identity);
  }
  return {};
}

}  // namespace marvolin::tensor
