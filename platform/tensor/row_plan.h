#pragma once
// How the rows of a forward pass are shared between threads. A stage of at most one row tile is
// shared by column pieces: each thread then reads only its part of every weight, which is what
// bounds the speed for so few rows (weights stream from memory, they do not fit the caches).
// Larger stages are shared by row tiles, at least one per thread, each running a whole chain of
// products while its rows are in cache.
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/tensor/gemm.h"

namespace marvolin::tensor {

using RowTiles = std::vector<std::pair<std::size_t, std::size_t>>;  // (first row, rows)

class RowPlan {
 public:
  // any_height: the products take tiles of any height (our kernel's panels), so row tiles are
  // cut evenly over the threads; otherwise they keep the library's few fixed heights.
  explicit RowPlan(std::size_t threads, bool any_height = false)
      : threads_(threads == 0 ? 1 : threads), any_height_(any_height) {}
  std::size_t threads() const { return threads_; }
  bool by_columns(std::size_t rows) const { return rows <= kMaxRowTile && threads_ > 1; }
  RowTiles tiles(std::size_t rows) const {
    if (by_columns(rows)) return row_tiles(rows, 1);
    return any_height_ ? even_row_tiles(rows, threads_) : row_tiles(rows, threads_);
  }

 private:
  std::size_t threads_;
  bool any_height_;
};

}  // namespace marvolin::tensor
