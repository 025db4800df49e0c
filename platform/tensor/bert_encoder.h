#pragma once
// A BERT encoder (the published architecture, post-LN) run on ragged batches: only real tokens
// are computed, attention stays within each sequence.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.h"
#include "platform/tensor/weights.h"

namespace marvolin::tensor {

enum class Activation { Gelu, GeluTanh, Relu, Silu };

// "gelu"; "gelu_new" / "gelu_pytorch_tanh"; "relu"; "silu" / "swish". Anything else is an error
// naming it.
Result<Activation> parse_activation(std::string_view name);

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
};

// Sequences back to back: sequence i is tokens [offsets[i], offsets[i+1]).
struct RaggedBatch {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> type_ids;
  std::span<const std::uint32_t> positions;  // position id of every token
  std::span<const std::size_t> offsets;      // sequences + 1 entries, offsets[0] == 0
};

class BertEncoder {
 public:
  // Weights under prefix ("" or e.g. "bert."): embeddings.{word,position,token_type}_embeddings,
  // embeddings.LayerNorm, encoder.layer.N.{attention.self.{query,key,value},attention.output.
  // {dense,LayerNorm},intermediate.dense,output.{dense,LayerNorm}}. The config is checked for
  // sane sizes before anything is allocated; every shape must match it.
  static Result<std::shared_ptr<const BertEncoder>> build(const EncoderConfig& config, const WeightFile& weights,
                                                          std::string_view prefix);
  ~BertEncoder();

  const EncoderConfig& config() const;

  enum class Rows {
    All,    // one row per token (tokens x hidden_size)
    First,  // one row per sequence, its first token's (sequences x hidden_size; zeros for an
            // empty sequence); cheaper, as the last layer then runs past attention on those rows only
  };
  // Last hidden states, rows of hidden_size floats. Ids, type ids or positions out of their
  // tables are an error. Safe for concurrent calls.
  Result<std::vector<float>> forward(const RaggedBatch& batch, Rows rows = Rows::All) const;

  struct Impl;

 private:
  explicit BertEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A dense layer y = x W^T + b, weight [out, in], bias [out].
class Dense {
 public:
  static Result<Dense> build(const WeightFile& weights, std::string_view prefix, std::size_t in, std::size_t out);
  std::size_t in() const { return in_; }
  std::size_t out() const { return out_; }
  // x: rows x in, y: rows x out.
  void apply(std::span<const float> x, std::size_t rows, std::span<float> y) const;

 private:
  Dense(std::size_t in, std::size_t out, Weight w, Weight b);
  std::size_t in_, out_;
  Weight weight_, bias_;
};

// Forwards keep their scratch buffers for the next ones; this hands those not in use back to the
// system (for when the process has gone idle after large calls).
void release_cached_scratch();

}  // namespace marvolin::tensor
