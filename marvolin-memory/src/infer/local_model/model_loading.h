#pragma once
// Load steps and token layout shared by the embedder and the cross-encoder (internal).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marvolin-memory/src/infer/local_model/config.h"
#include "platform/common/result.h"
#include "platform/tensor/bert_encoder.h"
#include "platform/tensor/weights.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::memory {

struct LoadedSnapshot {
  BertConfig config;
  Device device = Device::Cpu;
  std::shared_ptr<const tensor::WeightFile> weights;
};

// The first load steps of both backends, in order: the three files exist, config.json is read,
// the architecture check, the typed parse, the device choice, the weights are opened. Errors
// carry `prefix` ("local embedder 'id': " or "local reranker 'id': "), except the architecture
// check's, which are returned unchanged.
Result<LoadedSnapshot> load_config_and_weights(const std::filesystem::path& dir, std::string_view model_id,
                                               const std::string& prefix);

// Builds the encoder under the first prefix that works; on failure the error of the first.
Result<std::shared_ptr<const tensor::BertEncoder>> build_encoder(const BertConfig& config,
                                                                 const tensor::WeightFile& weights,
                                                                 std::span<const std::string> prefixes);

// How position ids are numbered. BERT: by place in the padded row (so left padding shifts
// them). RoBERTa family: pad_token_id + 1 + index of the real token, as those checkpoints were
// trained.
struct PositionRule {
  bool roberta = false;
  std::uint64_t pad_token_id = 0;
};
PositionRule position_rule(const BertConfig& config);

// Appends the position ids of sequence i's real tokens.
Status append_positions(const PositionRule& rule, const tokenizer::BatchEncoding& enc, std::size_t i,
                        std::vector<std::uint32_t>& out);

}  // namespace marvolin::memory
