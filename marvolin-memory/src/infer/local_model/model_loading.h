#pragma once
// Load steps shared by the embedder and the cross-encoder (internal).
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

// Whether any tensor's name starts with `prefix`.
bool any_weight_under(const tensor::WeightFile& weights, std::string_view prefix);

// Where the encoder's weights sit in a checkpoint, as prefixes of their standard names.
enum class PrefixSearch {
  // Every place they may be, to try in order: bare names, then "<model_type>.", then (for the
  // RoBERTa family, whose checkpoints use that prefix whatever their model_type) "roberta.".
  TryInOrder,
  // The one layout the file shows: "bert." when any tensor name starts so, else "roberta." for
  // the RoBERTa family when any starts so, else bare names.
  DetectLayout,
};
std::vector<std::string> encoder_prefixes(const BertConfig& config, const tensor::WeightFile& weights,
                                          PrefixSearch search);

// Builds the encoder under the first prefix that works; on failure the error of the first.
Result<std::shared_ptr<const tensor::BertEncoder>> build_encoder(const BertConfig& config,
                                                                 const tensor::WeightFile& weights,
                                                                 std::span<const std::string> prefixes);

}  // namespace marvolin::memory
