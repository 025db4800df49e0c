// Built where the x86-64 vector kernels are not: only the scalar kernels exist.
#include "platform/tensor/kernels_isa.h"

namespace marvolin::tensor {

const Kernels* avx512_kernels() { return nullptr; }
const Kernels* avx2_kernels() { return nullptr; }
bool vector_kernels_built() { return false; }

}  // namespace marvolin::tensor
