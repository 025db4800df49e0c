#pragma once
// The token batch of one call, as the encoder takes it: each sequence's ids, token type ids and
// position ids back to back, cut into groups under a token budget. Both backends build their
// forwards here, so the position rule of a model family lives in one place (internal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "marvolin-memory/src/infer/local_model/config.h"
#include "platform/common/result.h"
#include "platform/tensor/encoder_config.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::memory {

// How position ids are numbered. BERT: by place in the padded row (so left padding shifts
// them). RoBERTa family: pad_token_id + 1 + index of the real token, as those checkpoints were
// trained.
struct PositionRule {
  bool roberta = false;
  std::uint64_t pad_token_id = 0;
};
PositionRule position_rule(const BertConfig& config);

struct BatchLayout {
  PositionRule positions;
  // Token type ids from the encoding (pairs); otherwise every token has type 0, as the padded
  // batch of single texts would.
  bool token_types = false;
  // A sequence without tokens runs as one padding token (so that it still gets a defined
  // result); otherwise it is left out of every group and its index never appears in `members`.
  bool empty_as_padding = false;
  // Tokens per group; a single longer sequence forms a group of its own.
  std::size_t token_budget = tensor::kGroupTokenBudget;
};

// One forward's worth of sequences.
struct TokenGroup {
  std::vector<std::uint32_t> ids, type_ids, positions;
  std::vector<std::size_t> offsets{0};  // members + 1 entries
  std::vector<std::size_t> members;     // the encoding's index of each sequence in the group

  tensor::RaggedBatch view() const { return {ids, type_ids, positions, offsets}; }
  std::size_t tokens() const { return ids.size(); }
};

// Walks an encoding in order, group by group. The encoding must outlive the builder.
class BatchBuilder {
 public:
  BatchBuilder(const tokenizer::BatchEncoding& enc, BatchLayout layout) : enc_(enc), layout_(layout) {}
  // Fills `group` with the next sequences; false once every sequence has been handed out. The
  // error is a position id beyond 32 bits.
  Result<bool> next(TokenGroup& group);

 private:
  const tokenizer::BatchEncoding& enc_;
  BatchLayout layout_;
  std::size_t next_ = 0;
};

}  // namespace marvolin::memory
