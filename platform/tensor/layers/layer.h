#pragma once
// What the layers of an encoder share: how their weights are laid out at load, and the context
// of one forward pass (the runtime, the row plan, a flag for products that failed).
#include <atomic>
#include <cstddef>

#include "platform/tensor/gemm.h"
#include "platform/tensor/row_plan.h"
#include "platform/tensor/runtime.h"

namespace marvolin::tensor {

// Weights are packed in `pieces` column pieces (so that threads can share a product of few
// rows), into `arena` where it has room, for `kernels`.
struct Packing {
  std::size_t pieces;
  WeightArena* arena;
  const Kernels& kernels;

  PackedWeight operator()(Weight w) const {
    return PackedWeight::pack(std::move(w), pieces, arena, PackedWeight::Layout::Best, kernels);
  }
};

struct ForwardContext {
  const Runtime& rt;
  RowPlan plan;
  std::atomic<bool>& failed;  // set when a product could not be computed

  const Kernels& kernels() const { return rt.kernels; }
  void check(bool ok) const {
    if (!ok) failed.store(true, std::memory_order_relaxed);
  }
  // out[rows, n] = op(in[rows, k] W^T + bias) over `tiles`, the threads sharing W by column pieces.
  void by_pieces(const PackedWeight& w, const RowTiles& tiles, const float* in, float* out, const float* bias,
                 Activation op) const;
};

}  // namespace marvolin::tensor
