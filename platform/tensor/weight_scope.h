#pragma once
// Tensor names under a prefix: the one place where weight names are put together. A layer
// loads its weights from the scope it is given ("bert.encoder.layer.3." and so on) and knows
// only its own names below it.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/common/result.h"
#include "platform/tensor/weights.h"

namespace marvolin::tensor {

class WeightScope {
 public:
  WeightScope(const WeightFile& file, std::string_view prefix) : file_(&file), prefix_(prefix) {}
  // The scope of a child: "encoder" under "bert." is "bert.encoder.".
  WeightScope operator/(std::string_view child) const { return WeightScope(*file_, prefix_ + std::string(child) + "."); }
  WeightScope operator/(std::size_t index) const { return *this / std::to_string(index); }

  const std::string& prefix() const { return prefix_; }
  std::string name(std::string_view local) const { return prefix_ + std::string(local); }
  bool contains(std::string_view local) const { return file_->contains(name(local)); }
  // The tensor as F32 with this shape; a missing name or another shape is an error naming it.
  Result<Weight> get(std::string_view local, std::initializer_list<std::size_t> shape) const {
    const std::vector<std::size_t> s(shape);
    return file_->get(name(local), s);
  }

 private:
  const WeightFile* file_;
  std::string prefix_;
};

}  // namespace marvolin::tensor
