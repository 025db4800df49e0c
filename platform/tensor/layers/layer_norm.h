#pragma once
// LayerNorm parameters of one place in the model, applied with a residual and a bias.
#include <cstddef>
#include <string_view>

#include "platform/common/result.h"
#include "platform/tensor/kernels.h"
#include "platform/tensor/weight_scope.h"

namespace marvolin::tensor {

struct LayerNorm {
  Weight gamma, beta;
  float eps;

  // `name`.weight and `name`.bias, or the older `name`.gamma and `name`.beta, of `width` floats.
  static Result<LayerNorm> load(const WeightScope& w, std::string_view name, std::size_t width, float eps);

  std::size_t width() const { return gamma.data().size(); }
  // out = LN(x + bias + residual); bias and residual may be null, out may alias x or residual.
  void apply(const Kernels& k, float* out, const float* x, const float* bias, const float* residual) const {
    k.add_layer_norm(out, x, bias, residual, gamma.data().data(), beta.data().data(), width(), eps);
  }
  // xs = LN(xs + ts + bias) for `rows` rows of width() floats.
  void add_rows(const Kernels& k, float* xs, const float* ts, const float* bias, std::size_t rows) const {
    for (std::size_t r = 0; r < rows; ++r) apply(k, xs + r * width(), ts + r * width(), bias, xs + r * width());
  }
};

}  // namespace marvolin::tensor
