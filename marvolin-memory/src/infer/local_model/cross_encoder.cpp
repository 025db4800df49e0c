#include "marvolin-memory/src/infer/local_model/cross_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marvolin-memory/src/infer/local_model/config.h"
#include "marvolin-memory/src/infer/local_model/model_loading.h"
#include "platform/common/stage_clock.h"
#include "platform/tensor/bert_encoder.h"
#include "platform/tensor/weights.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::memory {

struct LocalCrossEncoder::Impl {
  std::shared_ptr<const tensor::BertEncoder> model;
  tokenizer::Tokenizer tokenizer;
  std::string model_id;
  std::optional<tensor::Dense> pooler;
  tensor::Dense classifier;
  Device device = Device::Cpu;
  PositionRule positions;
  std::size_t hidden = 0;
};

namespace {

constexpr std::size_t CHUNK = 32;
constexpr std::size_t MIN_TRUNCATION = 16;

// Overflow-free logistic sigmoid in float.
float sigmoid(float x) {
  if (x >= 0) return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (e + 1.0f);
}

// The longest pair the position table can hold, at least 16. RoBERTa-family positions start
// at pad_token_id + 1, so their table holds that many fewer tokens.
std::size_t truncation_limit(const BertConfig& config) {
  std::uint64_t limit = config.max_position_embeddings;
  if (uses_roberta_positions(config)) {
    const std::uint64_t offset = config.pad_token_id + 1;
    limit = limit > offset ? limit - offset : 0;
  }
  limit = std::max<std::uint64_t>(limit, MIN_TRUNCATION);
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
}

bool starts_with_any(const tensor::WeightFile& weights, std::string_view prefix) {
  for (const auto& name : weights.names())
    if (name.size() >= prefix.size() && std::string_view(name).substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace

LocalCrossEncoder::LocalCrossEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalCrossEncoder::~LocalCrossEncoder() = default;

const std::string& LocalCrossEncoder::model_id() const { return impl_->model_id; }
std::size_t LocalCrossEncoder::width() const { return impl_->hidden; }

Result<std::shared_ptr<LocalCrossEncoder>> LocalCrossEncoder::load(const std::filesystem::path& dir,
                                                                   const std::string& model_id) {
  const std::string prefix = "local reranker '" + model_id + "': ";
  auto common = load_config_and_weights(dir, model_id, prefix);
  if (!common) return marvolin::error(common.error());
  const BertConfig& config = common->config;
  const tensor::WeightFile& weights = *common->weights;
  const bool roberta = uses_roberta_positions(config);

  // Layout: encoder weights under "bert." (or "roberta." for the RoBERTa family) when any
  // tensor carries that prefix, else bare names. The classifier is never prefixed.
  std::string layout;
  if (starts_with_any(weights, "bert."))
    layout = "bert.";
  else if (roberta && starts_with_any(weights, "roberta."))
    layout = "roberta.";
  // Head: a one-output "classifier" after an optional pooler, or the RoBERTa classification head
  // ("classifier.dense" then tanh, then "classifier.out_proj"), which is the same computation:
  // its dense layer takes the pooler's place and the encoder's own pooler, if stored, is unused.
  const bool roberta_head = !weights.contains("classifier.weight") &&
                            (starts_with_any(weights, "classifier.dense.") || starts_with_any(weights, "classifier.out_proj."));
  const bool has_pooler = !roberta_head && (weights.contains("pooler.dense.weight") ||
                                            weights.contains("bert.pooler.dense.weight") ||
                                            (roberta && weights.contains("roberta.pooler.dense.weight")));

  const std::string prefixes[] = {layout};
  auto model = build_encoder(config, weights, prefixes);
  if (!model) return marvolin::error(prefix + "constructing BERT model: " + model.error());

  const auto h = static_cast<std::size_t>(config.hidden_size);
  std::optional<tensor::Dense> pooler;
  if (has_pooler || roberta_head) {
    auto p = tensor::Dense::build(weights, roberta_head ? "classifier.dense" : layout + "pooler.dense", h, h);
    if (!p) return marvolin::error(prefix + (roberta_head ? "classifier head: " : "pooler head: ") + p.error());
    pooler = std::move(*p);
  }
  auto classifier = tensor::Dense::build(weights, roberta_head ? "classifier.out_proj" : "classifier", h, 1);
  if (!classifier) {
    std::string why = classifier.error();
    if (!roberta_head && !weights.contains("classifier.weight"))
      why += " (nor a RoBERTa classification head: 'classifier.dense.weight' with 'classifier.out_proj.weight')";
    return marvolin::error(prefix + "classifier head: " + why);
  }

  auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tok) return marvolin::error(prefix + "loading tokenizer.json: " + tok.error());
  tokenizer::TruncationParams trunc;
  trunc.max_length = truncation_limit(config);
  trunc.strategy = tokenizer::TruncationStrategy::OnlySecond;
  trunc.direction = tokenizer::Direction::Right;
  trunc.stride = 0;
  auto installed = tok->set_truncation(trunc);
  if (!installed) return marvolin::error(prefix + "truncation config: " + installed.error());

  auto impl = std::make_unique<Impl>(Impl{std::move(*model), std::move(*tok), model_id, std::move(pooler),
                                          std::move(*classifier), common->device, position_rule(config), h});
  return std::make_shared<LocalCrossEncoder>(std::move(impl));
}

Result<std::vector<float>> LocalCrossEncoder::rerank_batch(std::string_view query,
                                                           std::span<const std::string> documents) const {
  const Impl& m = *impl_;
  const std::string prefix = "local reranker '" + m.model_id + "': ";
  std::vector<float> scores;
  if (documents.empty()) return scores;
  scores.reserve(documents.size());

  const std::size_t h = m.hidden;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::uint32_t> ids, type_ids, positions;
  std::vector<std::size_t> offsets;
  std::vector<float> cls, pooled, logits;
  for (std::size_t begin = 0; begin < documents.size(); begin += CHUNK) {
    const std::size_t b = std::min(CHUNK, documents.size() - begin);
    pairs.clear();
    for (std::size_t k = 0; k < b; ++k) pairs.emplace_back(std::string(query), documents[begin + k]);
    const auto tokenizing = stages::Clock::now();
    auto enc = m.tokenizer.encode_pair_batch(pairs, true);
    stages::add_since(stages::Stage::Tokenize, tokenizing);
    if (!enc) return marvolin::error(prefix + "tokenising: " + enc.error());
    for (std::size_t i = 0; i < enc->size(); ++i) stages::add_tokens(enc->length(i));
    if (enc->size() != b)
      return marvolin::error(prefix + "tokenising: " + std::to_string(enc->size()) + " encodings for " +
                             std::to_string(b) + " pairs");

    // Only real tokens are computed. The score reads the first real token (the classification
    // token), wherever padding put it in the padded row. A pair without any token is run as
    // one padding token so that it still gets a defined score.
    ids.clear();
    type_ids.clear();
    positions.clear();
    offsets.assign(1, 0);
    for (std::size_t k = 0; k < b; ++k) {
      if (enc->length(k) == 0) {
        ids.push_back(enc->pad_id);
        type_ids.push_back(enc->pad_type_id);
        positions.push_back(m.positions.roberta ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                      m.positions.pad_token_id + 1, UINT32_MAX))
                                                : 0u);
      } else {
        auto si = enc->ids_of(k);
        auto st = enc->type_ids_of(k);
        ids.insert(ids.end(), si.begin(), si.end());
        type_ids.insert(type_ids.end(), st.begin(), st.end());
        auto pos = append_positions(m.positions, *enc, k, positions);
        if (!pos) return marvolin::error(prefix + "forward: " + pos.error());
      }
      offsets.push_back(ids.size());
    }

    tensor::RaggedBatch batch{ids, type_ids, positions, offsets};
    // The first token of each pair only: the encoder then skips the other rows where it can.
    auto first = m.model->forward(batch, tensor::BertEncoder::Rows::First);
    if (!first) return marvolin::error(prefix + "forward: " + first.error());
    if (first->size() != b * h)
      return marvolin::error(prefix + "forward: the encoder returned " + std::to_string(first->size()) +
                             " values for " + std::to_string(b) + " sequences");
    cls = std::move(*first);
    const std::vector<float>* features = &cls;
    if (m.pooler) {
      pooled.resize(b * h);
      if (auto ok = m.pooler->apply(cls, b, pooled); !ok) return marvolin::error(prefix + "pooler head: " + ok.error());
      for (float& x : pooled) x = std::tanh(x);
      features = &pooled;
    }
    logits.resize(b);
    if (auto ok = m.classifier.apply(*features, b, logits); !ok)
      return marvolin::error(prefix + "classifier head: " + ok.error());

    for (float x : logits)
      if (!std::isfinite(x))
        return marvolin::error(prefix +
                               "produced non-finite logits (a misbehaving device kernel?); set "
                               "MARVOLIN_EMBEDDER_CPU=1 to force the CPU path");
    for (float x : logits) scores.push_back(sigmoid(x));
  }
  return scores;
}

}  // namespace marvolin::memory
