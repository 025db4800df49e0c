#pragma once
// Sentence vectors from a BERT-family encoder: mask-weighted mean of the last hidden states,
// scaled to unit length.
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "marvolin-memory/src/infer/backend/backend.h"
#include "platform/common/result.h"

namespace marvolin::memory {

class LocalEmbedder final : public EmbeddingModel {
 public:
  static Result<std::shared_ptr<LocalEmbedder>> load(const std::filesystem::path& dir, const std::string& model_id);
  ~LocalEmbedder() override;

  std::size_t dim() const override;
  const std::string& model_id() const;
  std::unique_ptr<PendingEmbed> embed(std::span<const EmbedInput> inputs) const override;
  // Writes every vector into the sink as soon as it is computed (nothing else holds them).
  std::unique_ptr<PendingEmbed> embed_into(std::span<const EmbedInput> inputs, VectorSink& sink) const override;

  struct Impl;
  explicit LocalEmbedder(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace marvolin::memory
