#pragma once
// The contract between the service handlers and an inference backend.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::memory {

// One input item of an embed call; construction copies the text.
struct EmbedInput {
  std::string text;
  explicit EmbedInput(std::string_view t) : text(t) {}
};

// One output vector.
struct Embedding {
  std::vector<float> values;
};

class InferError {
 public:
  struct Unsupported { std::string_view operation; };
  struct NoBackendForRole { std::string role; std::string reason; };
  struct Refusal {};
  struct MissingReplayFixture { std::string role; std::string model; std::string prompt_version; };
  struct StructuredOutput { std::string json_error; };
  struct Backend { std::string message; bool retryable; };
  using Variant = std::variant<Unsupported, NoBackendForRole, Refusal, MissingReplayFixture, StructuredOutput, Backend>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  InferError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from any variant
  const Variant& variant() const { return v_; }
  // The error's display text, the only form in which it is reported.
  std::string display() const;

 private:
  Variant v_;
};

using EmbedOutcome = std::expected<std::vector<Embedding>, InferError>;

// A pending embed operation. It borrows the backend and the inputs until it completes; poll()
// drives it and yields the outcome once ready (nothing while not ready). Polling again after
// the outcome was produced is a programming error.
class PendingEmbed {
 public:
  virtual ~PendingEmbed() = default;
  virtual std::optional<EmbedOutcome> poll() = 0;
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  virtual std::unique_ptr<PendingEmbed> embed(std::span<const EmbedInput> inputs) const = 0;
};

// Where an embed call may write its vectors as they are computed, instead of returning them:
// vector i of count(), each of dim() floats.
class VectorSink {
 public:
  virtual std::size_t count() const = 0;
  virtual std::size_t dim() const = 0;
  virtual void put(std::size_t i, const float* values) = 0;

 protected:
  ~VectorSink() = default;
};

// What the service needs of a loaded embedding model.
class EmbeddingModel : public InferenceBackend {
 public:
  virtual std::size_t dim() const = 0;
  // As embed(), except that the model may write each vector into `sink` (which must have one
  // place per input, of dim() floats) and then yield an empty list. The default returns the
  // vectors and leaves the sink alone. The sink is borrowed like the inputs.
  virtual std::unique_ptr<PendingEmbed> embed_into(std::span<const EmbedInput> inputs, VectorSink& sink) const {
    (void)sink;
    return embed(inputs);
  }
};

// What the service needs of a loaded reranking model: one score per document, in order, or
// the error text.
class RerankModel {
 public:
  virtual ~RerankModel() = default;
  virtual Result<std::vector<float>> rerank_batch(std::string_view query,
                                                  std::span<const std::string> documents) const = 0;
  // The encoder's width (0: not known), for estimating what a call holds.
  virtual std::size_t width() const { return 0; }
};

}  // namespace marvolin::memory
