#pragma once
// InferenceSvc: the three calls of marvolin.v1.InferenceService over the loaded models.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "marvolin-memory/src/infer/backend/backend.h"
#include "marvolin-infer/src/service/blocking_pool.h"
#include "marvolin-infer/src/service/limits.h"
#include "marvolin-proto/src/service/inference_service.h"
#include "platform/common/result.h"

namespace marvolin::infer {

inline constexpr const char* kServiceVersion = "0.1.0";
inline constexpr const char* kDeviceName = "cpu";

// The models loaded at start-up, each with the repository id it was loaded under. A member is
// absent exactly when that model was switched off. Immutable once built.
struct InferState {
  std::optional<std::pair<std::shared_ptr<const memory::EmbeddingModel>, std::string>> embedder;
  std::optional<std::pair<std::shared_ptr<const memory::RerankModel>, std::string>> reranker;
};

// Drives the embedder's pending computation to completion on the calling thread (a blocking
// worker): polls, yielding the thread between polls, with no timeout.
Result<std::vector<memory::Embedding>> futures_executor(const memory::EmbeddingModel& embedder, std::span<const memory::EmbedInput> inputs);
// The same over embed_into(): the vectors may land in `sink` instead of the returned list.
Result<std::vector<memory::Embedding>> futures_executor(const memory::EmbeddingModel& embedder, std::span<const memory::EmbedInput> inputs,
                                                memory::VectorSink& sink);

class InferenceSvc final : public proto::InferenceService {
 public:
  // Model work runs on `pool`, which must outlive every call in flight.
  InferenceSvc(std::shared_ptr<const InferState> state, std::shared_ptr<BlockingPool> pool,
               ServiceLimits limits = {});

  void get_capabilities(proto::GetCapabilitiesRequest request,
                        proto::UnaryCall<proto::GetCapabilitiesResponse>& call) override;
  void embed(proto::EmbedRequest request, proto::UnaryCall<proto::EmbedResponse>& call) override;
  void rerank(proto::RerankRequest request, proto::UnaryCall<proto::RerankResponse>& call) override;
  // The response limit, before the request is decoded.
  grpc::Status precheck_embed(std::size_t texts, std::string_view model) const override;
  grpc::Status precheck_rerank(std::size_t documents, std::string_view model) const override;

  std::shared_ptr<const InferState> state;

 private:
  std::shared_ptr<BlockingPool> pool_;
  ServiceLimits limits_;
};

// The refusal of a call whose response would exceed the limit: RESOURCE_EXHAUSTED, naming both
// sizes and the variable that sets the limit.
grpc::Status response_too_large(std::size_t response_bytes, std::size_t limit);

// The per-call diagnostic lines, without the trailing line feed; `unix_ms` is wall-clock
// milliseconds since the epoch (negative reads as 0).
std::string call_line(std::string_view kind, std::size_t n, long long unix_ms, long long elapsed_ms);
std::string call_failed_line(std::string_view kind, std::size_t n, long long unix_ms, long long elapsed_ms,
                             std::string_view message);

}  // namespace marvolin::infer
