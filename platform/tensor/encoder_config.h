#pragma once
// The sizes of a BERT encoder and the ragged batch it runs on, shared by its layers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/common/result.h"
#include "platform/tensor/activation.h"

namespace marvolin::tensor {

struct EncoderConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_layers = 0;
  std::size_t num_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  float layer_norm_eps = 1e-12f;
  Activation activation = Activation::Gelu;

  // Sane sizes (each between 1 and a bound far above any real model, heads dividing the width),
  // checked before anything is allocated; the error names the config.json key.
  Status check() const;
};

// The most real tokens one forward pass computes (a single longer sequence is computed on its
// own): callers cut large calls into groups of this size, and concurrent calls are merged up to
// it, so memory stays bounded however many texts are in flight. Grouping changes no result:
// every sequence is computed on its own.
inline constexpr std::size_t kGroupTokenBudget = 8192;

// Sequences back to back: sequence i is tokens [offsets[i], offsets[i+1]).
struct RaggedBatch {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> type_ids;
  std::span<const std::uint32_t> positions;  // position id of every token
  std::span<const std::size_t> offsets;      // sequences + 1 entries, offsets[0] == 0

  // The spans agree with each other (lengths, offsets from 0 to the token count, not decreasing).
  Status check_shape() const;
};

}  // namespace marvolin::tensor
