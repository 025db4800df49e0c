#pragma once
// Multi-head self-attention of one encoder layer with its output block: the query, key and value
// projections (stacked into one product), attention per sequence and head, then
// x = LN(x + context Wo + bo).
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "platform/common/result.h"
#include "platform/tensor/encoder_config.h"
#include "platform/tensor/layers/layer.h"
#include "platform/tensor/layers/layer_norm.h"

namespace marvolin::tensor {

class SelfAttention {
 public:
  // One head of one sequence: tokens [begin, begin + len).
  struct Head {
    std::size_t begin, len, head;
  };
  // The heads of every non-empty sequence of a batch.
  static std::vector<Head> heads_of(std::span<const std::size_t> offsets, std::size_t heads);

  // attention.self.{query,key,value} and attention.output.{dense,LayerNorm} under w (a layer's
  // scope). The weights are checked here; pack() lays them out.
  static Result<SelfAttention> load(const WeightScope& w, const EncoderConfig& c);
  // Lays out weight part `part` (< kPackParts), so that the parts of many layers can be packed
  // on several threads at once.
  static constexpr std::size_t kPackParts = 2;
  void pack(std::size_t part, const Packing& packing);

  // qkv[t] = x[t] [Wq Wk Wv]^T + b for the `rows` tokens cut into `tiles` (the plan's tiles for
  // rows); qkv rows hold 3 x width floats.
  void project(const ForwardContext& cx, std::size_t rows, const RowTiles& tiles, const float* x, float* qkv) const;
  // ctx[t] = attention of every head over its own sequence (rows of width floats).
  void attend(const ForwardContext& cx, std::span<const Head> heads, const float* qkv, float* ctx) const;
  // x = LN(x + ctx Wo + bo) for one row tile; tmp holds rows x width floats.
  void output_tile(const ForwardContext& cx, std::size_t rows, const float* ctx, float* x, float* tmp) const;
  // The same for at most one tile of rows, the threads sharing Wo by column pieces.
  void output_by_columns(const ForwardContext& cx, const RowTiles& tiles, std::size_t rows, const float* ctx, float* x,
                         float* tmp) const;

 private:
  SelfAttention(std::size_t width, std::size_t heads) : width_(width), heads_(heads) {}
  std::size_t width_, heads_;
  std::optional<Weight> pending_qkv_[3], pending_out_;  // until packed
  std::optional<PackedWeight> qkv_w_;                    // [3 x width, width]
  std::vector<float> qkv_b_;                             // [3 x width]
  std::optional<PackedWeight> out_w_;
  std::optional<Weight> out_b_;
  std::optional<LayerNorm> out_norm_;
};

}  // namespace marvolin::tensor
