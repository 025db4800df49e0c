#pragma once
// Random-weight BERT-family snapshots made in the test itself (any shape, layout, head and
// storage type), and an independent float64 forward pass over the same stored values to check
// the models against.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace marvolin::testing {

struct RandomModelSpec {
  std::string model_type = "xlm-roberta";  // "bert", "roberta", "xlm-roberta"
  std::string architecture = "XLMRobertaForSequenceClassification";
  std::string prefix = "roberta.";  // in front of the encoder's weight names ("" for bare names)
  std::size_t layers = 2, hidden = 32, heads = 4, intermediate = 64;
  std::size_t vocab = 50265, max_positions = 514, type_vocab = 1;
  std::uint32_t pad_token_id = 1;
  double layer_norm_eps = 1e-5;
  enum class Head { None, Classifier, RobertaClassification } head = Head::RobertaClassification;
  bool pooler = false;        // also store "<prefix>pooler.dense.*"
  std::string dtype = "F32";  // "F32" or "F16"
  std::uint64_t seed = 1234;
};

// The weights as stored (F16 values already rounded), by full tensor name.
struct RandomModel {
  RandomModelSpec spec;
  std::map<std::string, std::vector<float>> tensors;
  std::map<std::string, std::vector<std::size_t>> shapes;
};

RandomModel make_random_model(const RandomModelSpec& spec);

// config.json, model.safetensors and a copy of `tokenizer_json` into `dir`.
void write_snapshot(const RandomModel& model, const std::filesystem::path& dir,
                    const std::filesystem::path& tokenizer_json);

// Last hidden states of one sequence (rows of `hidden`), in float64, with the position ids the
// model family uses (from pad_token_id + 1 for the RoBERTa family, from 0 for BERT).
std::vector<double> reference_hidden(const RandomModel& model, std::span<const std::uint32_t> ids,
                                     std::span<const std::uint32_t> type_ids);

// The cross-encoder's score for one sequence: its head on the first token, then the sigmoid.
double reference_score(const RandomModel& model, std::span<const std::uint32_t> ids,
                       std::span<const std::uint32_t> type_ids);

// The embedder's vector for one sequence: mean of the hidden states, L2-normalised.
std::vector<double> reference_embedding(const RandomModel& model, std::span<const std::uint32_t> ids);

}  // namespace marvolin::testing
