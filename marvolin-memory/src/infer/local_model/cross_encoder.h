/*
 * Declares a reranker that is created through a fallible load and then scores documents against a
 * query through the common rerank interface.
 */
#pragma once
// Relevance scores from a BERT-family sequence-pair classifier with one output.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marvolin-memory/src/infer/backend/backend.h"
#include "platform/common/result.h"

namespace marvolin::memory {

class LocalCrossEncoder final : public RerankModel {
 public:
  // Gives either a fully loaded model or an error.
  static Result<std::shared_ptr<LocalCrossEncoder>> load(const std::filesystem::path& dir, const std::string& model_id);
  ~LocalCrossEncoder() override;

  const std::string& model_id() const;
  std::size_t width() const override;
  Result<std::vector<float>> rerank_batch(std::string_view query,
                                          std::span<const std::string> documents) const override;

  struct Impl;
  explicit LocalCrossEncoder(std::unique_ptr<Impl> impl);

 private:
  // Impl is incomplete here, so the constructor and destructor are defined in the source file,
  // where its size is known.
  std::unique_ptr<Impl> impl_;
};

}  // namespace marvolin::memory
