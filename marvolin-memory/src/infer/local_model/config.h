#pragma once
// The load steps both local backends share: the BERT-family architecture check, the typed
// config.json record and the choice of the compute device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.h"
#include "platform/tensor/activation.h"

namespace marvolin::memory {

// Model types accepted, in the order the refusal message lists them.
inline constexpr std::string_view SUPPORTED_MODEL_TYPES[] = {"bert", "xlm-roberta", "roberta", "camembert"};

enum class PositionEmbeddingType { Absolute };

// The typed config.json. Unknown keys are ignored; a top-level key given twice is an error.
struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  tensor::Activation hidden_act = tensor::Activation::Gelu;  // named as tensor::kActivationNames lists
  double hidden_dropout_prob = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  std::uint64_t pad_token_id = 0;
  PositionEmbeddingType position_embedding_type = PositionEmbeddingType::Absolute;
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;

  // The parser's message on failure names the offending key, e.g.
  // "missing field `hidden_act` at line 25 column 1" or "duplicate field `vocab_size`".
  static Result<BertConfig> parse(std::string_view json_text);
};

// True for the types whose checkpoints number positions from pad_token_id + 1
// ("roberta", "xlm-roberta", "camembert").
bool uses_roberta_positions(const BertConfig& config);

// Refuses configurations that are not BERT-family encoders. Messages begin
// "local embedder '<model_id>': " for both backends.
Status validate_architecture(std::string_view config_text, std::string_view model_id);

enum class Device { Cpu };

// Always the CPU. When MARVOLIN_EMBEDDER_CPU is present in the environment (any value) a notice
// naming the model is written to standard error.
Device select_device(std::string_view model_id);

}  // namespace marvolin::memory
