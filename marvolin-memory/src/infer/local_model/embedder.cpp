/*
 * Turns texts into unit-length vectors by averaging the encoder's output over each text's tokens.
 * Asking for an embedding only creates a pending operation; the first poll does all the work on
 * the calling thread and returns the finished outcome. That work tokenizes every text, runs the
 * encoder group by group, and hands each vector to a list or to the caller's sink as soon as it is
 * scaled. Each run is also recorded in the global usage log, whether it succeeds or fails.
 */
#include "marvolin-memory/src/infer/local_model/embedder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marvolin-memory/src/infer/local_model/config.h"
#include "marvolin-memory/src/infer/local_model/batch_builder.h"
#include "marvolin-memory/src/infer/local_model/model_loading.h"
#include "marvolin-memory/src/infer/usage/usage.h"
#include "platform/common/stage_clock.h"
#include "platform/tensor/bert_encoder.h"
#include "platform/tensor/weights.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::memory {

// Loaded once and only read afterwards; pending operations refer to it without owning it. load()
// fills it by position, so field order matters there.
struct LocalEmbedder::Impl {
  std::shared_ptr<const tensor::BertEncoder> model;
  tokenizer::Tokenizer tokenizer;
  std::string model_id;
  std::size_t dim = 0;
  Device device = Device::Cpu;
  PositionRule positions;
};

namespace {

using Clock = std::chrono::steady_clock;

// Fractions are dropped: 1,234,567,890 ns splits into 1 s and 234,567,890 ns, giving 1000 + 234 =
// 1234. A negative duration gives 0.
std::uint64_t whole_ms(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  auto secs = static_cast<std::uint64_t>(ns / 1000000000);
  auto rest = static_cast<std::uint64_t>(ns % 1000000000);
  return secs * 1000 + rest / 1000000;
}

// The embedder's estimate of input tokens: a quarter of the bytes, rounded up, per text.
std::uint64_t estimated_input_tokens(std::span<const EmbedInput> inputs) {
  std::uint64_t total = 0;
  for (const auto& in : inputs) {
    // A text of 9 bytes counts as 9 / 4 = 2, plus 1 for the remainder, so 3; an empty text counts
    // as 0. The sum stops at the 64-bit maximum instead of wrapping.
    std::uint64_t t = in.text.size() / 4 + (in.text.size() % 4 != 0 ? 1 : 0);
    total = total > UINT64_MAX - t ? UINT64_MAX : total + t;
  }
  return total;
}

// Mean of each sequence's real-token rows, scaled to unit length (dim floats per sequence),
// handed to emit(i, values) as soon as it is known. A sequence without tokens gives all zeros.
template <class Emit>
Status pooled_vectors(const LocalEmbedder::Impl& m, const tokenizer::BatchEncoding& enc, Emit&& emit) {
  const std::size_t n = enc.size();
  const std::size_t h = m.dim;
  const std::vector<float> zeros(h, 0.0f);
  std::vector<float> vector(h);

  // Texts without tokens are answered up front because the builder, with its default layout,
  // leaves them out of the groups. As a result emit is not called in index order, and its receiver
  // must go by the index it is given.
  for (std::size_t i = 0; i < n; ++i)
    if (enc.length(i) == 0) emit(i, zeros.data());

  BatchBuilder builder(enc, BatchLayout{.positions = m.positions});
  TokenGroup group;
  for (;;) {
    auto more = builder.next(group);
    if (!more) return marvolin::error("forward: " + more.error());
    if (!*more) break;
    const std::size_t seqs = group.members.size();
    auto means = m.model->forward(group.view(), tensor::BertEncoder::Rows::Mean);
    if (!means) return marvolin::error("forward: " + means.error());
    if (means->size() != seqs * h)
      return marvolin::error("forward: the encoder returned " + std::to_string(means->size()) + " values for " +
                             std::to_string(seqs) + " sequences");

    for (std::size_t k = 0; k < seqs; ++k) {
      const float* mean = means->data() + k * h;
      double sq = 0;
      // Summing in double keeps the square of a large float from overflowing. A mean of (3, 4)
      // gives 25, so the norm is 5 and the vector (0.6, 0.8).
      for (std::size_t d = 0; d < h; ++d) sq += static_cast<double>(mean[d]) * mean[d];
      // The floor prevents a division by zero, so an all-zero mean stays all zeros. A NaN passes
      // through std::max, because it is the first argument and the comparison is false, and so
      // reaches the finite check in compute().
      const double norm = std::max(std::sqrt(sq), static_cast<double>(1e-12f));
      for (std::size_t d = 0; d < h; ++d) vector[d] = static_cast<float>(mean[d] / norm);
      // The same buffer is refilled for the next sequence, so the receiver has to copy the values
      // before it returns. `members` maps the row within the group back to the index of the text.
      emit(group.members[k], vector.data());
    }
  }
  return {};
}

// One embed call waiting to be polled. It holds references to the model, the inputs and the sink,
// all of which must stay alive until the poll has finished.
class PendingLocalEmbed final : public PendingEmbed {
 public:
  PendingLocalEmbed(const LocalEmbedder::Impl& model, std::span<const EmbedInput> inputs, VectorSink* sink)
      : model_(model), inputs_(inputs), sink_(sink) {}

  std::optional<EmbedOutcome> poll() override {
    if (done_)
      return EmbedOutcome(std::unexpect, InferError::Backend{"local embedder '" + model_.model_id +
                                                                  "': embed operation polled after it completed",
                                                              false});
    // Set before the work starts, so a failed run counts as completed too and is not repeated by
    // another poll.
    done_ = true;
    return run();
  }

 private:
  EmbedOutcome run() const {
    const auto start = Clock::now();
    std::vector<std::string> texts;
    texts.reserve(inputs_.size());
    for (const auto& in : inputs_) texts.push_back(in.text);

    // The measured time covers copying the texts, tokenizing and the encoder, but not the
    // recording below.
    Result<std::vector<Embedding>> result = compute(std::move(texts));

    const std::uint64_t latency = whole_ms(Clock::now() - start);
    std::optional<InferError> failure;
    std::optional<std::string> error_text;
    if (!result) {
      failure.emplace(InferError::Backend{"local embedder '" + model_.model_id + "': " + result.error(), false});
      // The text is kept in its own string because record() receives only a view of it, which has
      // to stay valid during that call.
      error_text = failure->display();
    }
    usage::GLOBAL().record("local", model_.model_id, "embedder", usage::LlmCallKind::Embed,
                           estimated_input_tokens(inputs_), 0, std::nullopt, true,
                           error_text ? std::optional<std::string_view>(*error_text) : std::nullopt, latency);
    if (failure) return EmbedOutcome(std::unexpect, std::move(*failure));
    return EmbedOutcome(std::move(*result));
  }

  // The work of one call; errors are the message after the model prefix. With a sink the
  // vectors go there and the list stays empty.
  Result<std::vector<Embedding>> compute(std::vector<std::string> texts) const {
    // Comes before the sink check, so an empty call succeeds whatever shape the sink has.
    if (texts.empty()) return std::vector<Embedding>{};
    // Checked before any work, since put() is later called with indexes up to the number of texts
    // and with `dim` values each.
    if (sink_ && (sink_->count() != texts.size() || sink_->dim() != model_.dim))
      return marvolin::error("the output has room for " + std::to_string(sink_->count()) + " vectors of " +
                             std::to_string(sink_->dim()) + " values, not " + std::to_string(texts.size()) +
                             " of " + std::to_string(model_.dim));
    const auto tokenizing = stages::Clock::now();
    auto enc = model_.tokenizer.encode_batch(texts, true);
    stages::add_since(stages::Stage::Tokenize, tokenizing);
    if (!enc) return marvolin::error("tokenising: " + enc.error());
    for (std::size_t i = 0; i < enc->size(); ++i) stages::add_tokens(enc->length(i));
    // Results are matched to texts by index alone, so a differing count would attach vectors to
    // the wrong text.
    if (enc->size() != texts.size())
      return marvolin::error("tokenising: " + std::to_string(enc->size()) + " encodings for " +
                             std::to_string(texts.size()) + " texts");
    texts = {};  // only the encodings are needed from here on
    std::vector<Embedding> vectors(sink_ ? 0 : enc->size());
    bool finite = true;
    auto pooled = pooled_vectors(model_, *enc, [&](std::size_t i, const float* values) {
      // One flag covers the whole call: a single NaN or infinity in any vector fails all of them.
      // With a sink the values are written before the verdict is known, so after an error it may
      // already hold some vectors.
      for (std::size_t d = 0; d < model_.dim; ++d) finite = finite && std::isfinite(values[d]);
      if (sink_)
        sink_->put(i, values);
      else
        vectors[i].values.assign(values, values + model_.dim);
    });
    if (!pooled) return marvolin::error(pooled.error());
    // Checked once every vector is known, so that an error of a later group still comes first.
    if (!finite)
      return marvolin::error(
          "produced non-finite embedding values (a misbehaving device kernel?); set MARVOLIN_EMBEDDER_CPU=1 "
          "to force the CPU path");
    return vectors;
  }

  const LocalEmbedder::Impl& model_;
  std::span<const EmbedInput> inputs_;
  VectorSink* sink_;
  bool done_ = false;
};

}  // namespace

LocalEmbedder::LocalEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalEmbedder::~LocalEmbedder() = default;

std::size_t LocalEmbedder::dim() const { return impl_->dim; }
const std::string& LocalEmbedder::model_id() const { return impl_->model_id; }

// The null sink selects the mode in which the vectors come back in the outcome. Nothing is
// computed until the result is polled, so the inputs must outlive it.
std::unique_ptr<PendingEmbed> LocalEmbedder::embed(std::span<const EmbedInput> inputs) const {
  return std::make_unique<PendingLocalEmbed>(*impl_, inputs, nullptr);
}

std::unique_ptr<PendingEmbed> LocalEmbedder::embed_into(std::span<const EmbedInput> inputs, VectorSink& sink) const {
  return std::make_unique<PendingLocalEmbed>(*impl_, inputs, &sink);
}

Result<std::shared_ptr<LocalEmbedder>> LocalEmbedder::load(const std::filesystem::path& dir,
                                                           const std::string& model_id) {
  const std::string prefix = "local embedder '" + model_id + "': ";
  auto common = load_config_and_weights(dir, model_id, prefix);
  if (!common) return marvolin::error(common.error());
  const BertConfig& config = common->config;
  const tensor::WeightFile& weights = *common->weights;

  // The candidate prefixes are tried in order here, while the reranker detects a single layout
  // because it also needs that prefix to name its pooler.
  auto model = build_encoder(config, weights, encoder_prefixes(config, weights, PrefixSearch::TryInOrder));
  if (!model) return marvolin::error(prefix + "constructing BERT model: " + model.error());

  auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tok) return marvolin::error(prefix + "loading tokenizer.json: " + tok.error());

  // The members are moved in only after every fallible step has succeeded, so no partly loaded
  // embedder can be returned.
  auto impl = std::make_unique<Impl>(Impl{std::move(*model), std::move(*tok), model_id,
                                          static_cast<std::size_t>(config.hidden_size), common->device,
                                          position_rule(config)});
  return std::make_shared<LocalEmbedder>(std::move(impl));
}

}  // namespace marvolin::memory
