#pragma once
// A dense layer y = x W^T + b, weight [out, in], bias [out]: the building block of the heads on
// top of an encoder (pooler, classifier).
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/common/result.h"
#include "platform/tensor/weights.h"

namespace marvolin::tensor {

class Dense {
 public:
  static Result<Dense> build(const WeightFile& weights, std::string_view prefix, std::size_t in, std::size_t out);
  std::size_t in() const { return in_; }
  std::size_t out() const { return out_; }
  // x: rows x in, y: rows x out; buffers shorter than that are an error (nothing is written).
  Status apply(std::span<const float> x, std::size_t rows, std::span<float> y) const;

 private:
  Dense(std::size_t in, std::size_t out, Weight w, Weight b);
  std::size_t in_, out_;
  Weight weight_, bias_;
};

}  // namespace marvolin::tensor
