#pragma once
// A BERT encoder (the published architecture, post-LN) run on ragged batches: only real tokens
// are computed, attention stays within each sequence. It is composed of layer objects
// (layers/: Embeddings, then per layer SelfAttention and FeedForward), each loading its own
// weights from its scope and running a small forward; this class plans the rows and the memory
// of a pass and strings them together.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/common/result.h"
#include "platform/tensor/encoder_config.h"
#include "platform/tensor/layers/dense.h"
#include "platform/tensor/runtime.h"
#include "platform/tensor/weights.h"

namespace marvolin::tensor {

class BertEncoder {
 public:
  // Weights under prefix ("" or e.g. "bert."): embeddings.{word,position,token_type}_embeddings,
  // embeddings.LayerNorm, encoder.layer.N.{attention.self.{query,key,value},attention.output.
  // {dense,LayerNorm},intermediate.dense,output.{dense,LayerNorm}}. The config is checked for
  // sane sizes before anything is allocated; every shape must match it. Forward passes compute
  // with `runtime`, which must outlive the encoder.
  static Result<std::shared_ptr<const BertEncoder>> build(const EncoderConfig& config, const WeightFile& weights,
                                                          std::string_view prefix,
                                                          const Runtime& runtime = Runtime::process());
  ~BertEncoder();

  const EncoderConfig& config() const;

  enum class Rows {
    All,    // one row per token (tokens x hidden_size)
    First,  // one row per sequence, its first token's (sequences x hidden_size; zeros for an
            // empty sequence); cheaper, as the last layer then runs past attention on those rows only
    Mean,   // one row per sequence, the mean of its tokens' rows, summed in double (sequences x
            // hidden_size; zeros for an empty sequence); the token rows never leave the pass's memory
  };
  // Last hidden states, rows of hidden_size floats. Ids, type ids or positions out of their
  // tables are an error. Safe for concurrent calls: those waiting for the runtime's gate at the
  // same time are computed together, up to kGroupTokenBudget tokens, in one pass (each gets
  // exactly the rows it would get alone).
  Result<std::vector<float>> forward(const RaggedBatch& batch, Rows rows = Rows::All) const;
  // Passes computed so far; calls computed together count once.
  std::uint64_t passes() const;
  // Forwards waiting to be taken into a pass.
  std::size_t queued() const;

  struct Impl;

 private:
  explicit BertEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marvolin::tensor
