#pragma once
// The feed-forward block of one encoder layer: x = LN(x + act(x Wi + bi) Wf + bf).
#include <cstddef>
#include <optional>

#include "platform/common/result.h"
#include "platform/tensor/encoder_config.h"
#include "platform/tensor/layers/layer.h"
#include "platform/tensor/layers/layer_norm.h"

namespace marvolin::tensor {

class FeedForward {
 public:
  // intermediate.dense and output.{dense,LayerNorm} under w (a layer's scope); pack() lays the
  // weights out.
  static Result<FeedForward> load(const WeightScope& w, const EncoderConfig& c);
  static constexpr std::size_t kPackParts = 2;
  void pack(std::size_t part, const Packing& packing);

  std::size_t inner() const { return inner_; }
  // One row tile; inter holds rows x inner() floats, tmp rows x width.
  void tile(const ForwardContext& cx, std::size_t rows, float* x, float* inter, float* tmp) const;
  // At most one tile of rows, the threads sharing each weight by column pieces.
  void by_columns(const ForwardContext& cx, const RowTiles& tiles, std::size_t rows, float* x, float* inter,
                  float* tmp) const;

 private:
  FeedForward(std::size_t width, std::size_t inner, Activation act) : width_(width), inner_(inner), act_(act) {}
  std::size_t width_, inner_;
  Activation act_;
  std::optional<Weight> pending_in_, pending_out_;  // until packed
  std::optional<PackedWeight> in_w_, out_w_;
  std::optional<Weight> in_b_, out_b_;
  std::optional<LayerNorm> norm_;
};

}  // namespace marvolin::tensor
