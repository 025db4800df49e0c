// Built when no matrix library is configured: gemm() and PackedWeight use plain C++ or our panel
// kernel only.
#include "platform/tensor/gemm_library.h"

namespace marvolin::tensor {

struct PackedWeight::Packed {};

namespace library {

bool available() { return false; }

std::string instruction_set() { return ""; }

void abt(std::size_t, std::size_t, std::size_t, const float*, std::size_t, const float*, std::size_t, float*,
         std::size_t, bool) {}

std::shared_ptr<const PackedWeight::Packed> pack(const float*, std::size_t, std::size_t, std::size_t, std::size_t,
                                                 WeightArena*) {
  return nullptr;
}

bool run(const PackedWeight::Packed&, std::size_t, const float*, std::size_t, float*, std::size_t, std::size_t,
         std::size_t, std::size_t, std::size_t) {
  return false;
}

}  // namespace library
}  // namespace marvolin::tensor
