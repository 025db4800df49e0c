/*
 * Loads a sequence-pair classifier and turns a query with its documents into one score between 0
 * and 1 per document. Loading picks the head layout from the tensor names present, builds the
 * encoder and the dense layers, and installs a truncation limit in the tokenizer. Scoring
 * tokenizes pairs in chunks, lets the batch builder cut each chunk into groups, and passes the
 * first-token row of each pair through the optional pooler, the classifier and a sigmoid. Scores
 * are appended in document order, and an error anywhere ends the call without partial results.
 */
#include "marvolin-memory/src/infer/local_model/cross_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marvolin-memory/src/infer/local_model/config.h"
#include "marvolin-memory/src/infer/local_model/batch_builder.h"
#include "marvolin-memory/src/infer/local_model/model_loading.h"
#include "platform/common/stage_clock.h"
#include "platform/tensor/bert_encoder.h"
#include "platform/tensor/weights.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::memory {

// Everything a loaded model needs for scoring. load() fills it by position, so the order of the
// fields has to match the initializer there. `hidden` is the length of one encoder row and is what
// buffer sizes are checked against.
struct LocalCrossEncoder::Impl {
  std::shared_ptr<const tensor::BertEncoder> model;
  tokenizer::Tokenizer tokenizer;
  std::string model_id;
  // Empty when the weights hold no pooler; the classifier then reads the encoder's row directly,
  // without the tanh.
  std::optional<tensor::Dense> pooler;
  tensor::Dense classifier;
  Device device = Device::Cpu;
  PositionRule positions;
  std::size_t hidden = 0;
};

namespace {

// Pairs tokenized per round, which bounds how many encodings are held at once. It does not fix the
// size of a forward: the builder may split one chunk into several groups. With 70 documents the
// rounds hold 32, 32 and 6 pairs.
constexpr std::size_t CHUNK = 32;
constexpr std::size_t MIN_TRUNCATION = 16;

// Overflow-free logistic sigmoid in float.
float sigmoid(float x) {
  // Each branch takes the exponential of a value that is not positive, so it stays at or below 1.
  // At x = -100 the first formula would need exp(100), which is beyond float range; the second
  // works with the tiny exp(-100) instead. At 0 the result is 1 / (1 + 1) = 0.5.
  if (x >= 0) return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (e + 1.0f);
}

// The longest pair the position table can hold, at least 16. RoBERTa-family positions start
// at pad_token_id + 1, so their table holds that many fewer tokens.
std::size_t truncation_limit(const BertConfig& config) {
  // With 514 table entries and pad_token_id 1, the RoBERTa offset is 2 and 512 tokens remain. The
  // comparison comes before the subtraction because the unsigned result would wrap around for a
  // table smaller than the offset.
  std::uint64_t limit = config.max_position_embeddings;
  if (uses_roberta_positions(config)) {
    const std::uint64_t offset = config.pad_token_id + 1;
    limit = limit > offset ? limit - offset : 0;
  }
  limit = std::max<std::uint64_t>(limit, MIN_TRUNCATION);
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
}

}  // namespace

LocalCrossEncoder::LocalCrossEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalCrossEncoder::~LocalCrossEncoder() = default;

const std::string& LocalCrossEncoder::model_id() const { return impl_->model_id; }
std::size_t LocalCrossEncoder::width() const { return impl_->hidden; }

Result<std::shared_ptr<LocalCrossEncoder>> LocalCrossEncoder::load(const std::filesystem::path& dir,
                                                                   const std::string& model_id) {
  const std::string prefix = "local reranker '" + model_id + "': ";
  // The prefix is handed down, so an error from this step is returned as it is; the later steps
  // add the prefix themselves.
  auto common = load_config_and_weights(dir, model_id, prefix);
  if (!common) return marvolin::error(common.error());
  const BertConfig& config = common->config;
  const tensor::WeightFile& weights = *common->weights;
  const bool roberta = uses_roberta_positions(config);

  // The encoder's one layout; the classifier is never prefixed.
  const std::vector<std::string> prefixes = encoder_prefixes(config, weights, PrefixSearch::DetectLayout);
  // Refers into `prefixes`, which must stay alive and unchanged while the pooler's name is put
  // together from it.
  const std::string& layout = prefixes.front();
  // Head: a one-output "classifier" after an optional pooler, or the RoBERTa classification head
  // ("classifier.dense" then tanh, then "classifier.out_proj"), which is the same computation:
  // its dense layer takes the pooler's place and the encoder's own pooler, if stored, is unused.
  const bool roberta_head = !weights.contains("classifier.weight") &&
                            (any_weight_under(weights, "classifier.dense.") || any_weight_under(weights, "classifier.out_proj."));
  // A pooler under the "roberta." prefix counts only when the config itself uses RoBERTa
  // positions.
  const bool has_pooler = !roberta_head && (weights.contains("pooler.dense.weight") ||
                                            weights.contains("bert.pooler.dense.weight") ||
                                            (roberta && weights.contains("roberta.pooler.dense.weight")));

  auto model = build_encoder(config, weights, prefixes);
  if (!model) return marvolin::error(prefix + "constructing BERT model: " + model.error());

  const auto h = static_cast<std::size_t>(config.hidden_size);
  std::optional<tensor::Dense> pooler;
  if (has_pooler || roberta_head) {
    // The pooler maps h values to h values, so its output can stand in for the encoder row as the
    // classifier's input.
    auto p = tensor::Dense::build(weights, roberta_head ? "classifier.dense" : layout + "pooler.dense", h, h);
    if (!p) return marvolin::error(prefix + (roberta_head ? "classifier head: " : "pooler head: ") + p.error());
    pooler = std::move(*p);
  }
  auto classifier = tensor::Dense::build(weights, roberta_head ? "classifier.out_proj" : "classifier", h, 1);
  if (!classifier) {
    std::string why = classifier.error();
    // The hint is added only when neither kind of head was found. With a partial RoBERTa head the
    // layer's own error already names the problem.
    if (!roberta_head && !weights.contains("classifier.weight"))
      why += " (nor a RoBERTa classification head: 'classifier.dense.weight' with 'classifier.out_proj.weight')";
    return marvolin::error(prefix + "classifier head: " + why);
  }

  auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tok) return marvolin::error(prefix + "loading tokenizer.json: " + tok.error());
  // The query is the first text of each pair and the document the second, so cutting only the
  // second keeps the query whole, and documents lose their end, not their beginning.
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
  // No documents is a normal case: the result is empty and neither the tokenizer nor the encoder
  // runs.
  if (documents.empty()) return scores;
  scores.reserve(documents.size());

  const std::size_t h = m.hidden;
  std::vector<std::pair<std::string, std::string>> pairs;
  // The group and the float buffers are declared outside the loop so that their storage can be
  // reused from one group to the next.
  TokenGroup group;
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
    BatchBuilder builder(*enc, BatchLayout{.positions = m.positions, .token_types = true, .empty_as_padding = true});
    for (;;) {
      auto more = builder.next(group);
      if (!more) return marvolin::error(prefix + "forward: " + more.error());
      if (!*more) break;
      const std::size_t g = group.members.size();
      // The first token of each pair only: the encoder then skips the other rows where it can.
      auto first = m.model->forward(group.view(), tensor::BertEncoder::Rows::First);
      if (!first) return marvolin::error(prefix + "forward: " + first.error());
      // The heads read g rows of h floats, so a result of any other size is refused before it is
      // used.
      if (first->size() != g * h)
        return marvolin::error(prefix + "forward: the encoder returned " + std::to_string(first->size()) +
                               " values for " + std::to_string(g) + " sequences");
      cls = std::move(*first);
      // Points at whichever buffer feeds the classifier. Both buffers are declared outside the
      // loop and stay untouched until the classifier has run.
      const std::vector<float>* features = &cls;
      if (m.pooler) {
        pooled.resize(g * h);
        if (auto ok = m.pooler->apply(cls, g, pooled); !ok)
          return marvolin::error(prefix + "pooler head: " + ok.error());
        // The dense layer yields only the linear part; tanh completes the pooler, and the RoBERTa
        // head needs the same step before its output projection.
        for (float& x : pooled) x = std::tanh(x);
        features = &pooled;
      }
      logits.resize(g);
      if (auto ok = m.classifier.apply(*features, g, logits); !ok)
        return marvolin::error(prefix + "classifier head: " + ok.error());

      for (float x : logits)
        if (!std::isfinite(x))
          return marvolin::error(prefix +
                                 "produced non-finite logits (a misbehaving device kernel?); set "
                                 "MARVOLIN_EMBEDDER_CPU=1 to force the CPU path");
      // Appending without looking at `members` is right only because groups come in encoding order
      // and pairs without tokens still run as padding. If such pairs were left out, every later
      // score would move to the wrong document. The finite check has to come first, since the
      // sigmoid would turn an infinite logit into an ordinary-looking 0 or 1.
      for (float x : logits) scores.push_back(sigmoid(x));
    }
  }
  return scores;
}

}  // namespace marvolin::memory
