#pragma once
// The embeddings layer: word + position + token type, then LayerNorm.
#include <optional>

#include "platform/common/result.h"
#include "platform/tensor/encoder_config.h"
#include "platform/tensor/layers/layer.h"
#include "platform/tensor/layers/layer_norm.h"

namespace marvolin::tensor {

class Embeddings {
 public:
  // word_embeddings, position_embeddings, token_type_embeddings (.weight) and LayerNorm under w.
  static Result<Embeddings> load(const WeightScope& w, const EncoderConfig& c);
  // Every id, type id and position inside its table; the error names the first one that is not.
  Status check(const RaggedBatch& batch) const;
  // x[t] for every token of `tiles`, rows of the hidden width.
  void forward(const ForwardContext& cx, const RowTiles& tiles, const RaggedBatch& batch, float* x) const;

 private:
  Embeddings(Weight word, Weight position, Weight type, LayerNorm norm)
      : word_(std::move(word)), position_(std::move(position)), type_(std::move(type)), norm_(std::move(norm)) {}
  Weight word_, position_, type_;
  LayerNorm norm_;
};

}  // namespace marvolin::tensor
