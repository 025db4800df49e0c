#include "marvolin-infer/src/service/inference_svc.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "marvolin-infer/src/cli/quoted.h"
#include "marvolin-infer/src/metrics/metrics.h"
#include "platform/common/stage_clock.h"
#include "marvolin-proto/src/wire/codec.h"

namespace marvolin::infer {
namespace {

using Clock = std::chrono::steady_clock;

std::string timestamp(long long unix_ms) {
  if (unix_ms < 0) unix_ms = 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "[%lld.%03lld]", unix_ms / 1000, unix_ms % 1000);
  return buf;
}

long long unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One write per line so that concurrent calls never interleave within a line.
void write_line(const std::string& line_with_newline) {
  std::fwrite(line_with_newline.data(), 1, line_with_newline.size(), stderr);
}

std::string task_failure(std::string_view kind, std::exception_ptr e) {
  std::string text(kind);
  text += " task join: task failed";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {
  }
  return text;
}

// Ends a call with INTERNAL and its failure line; never throws. Should even the message not fit
// in memory, the status goes out without it.
template <class Response>
void fail_call(proto::UnaryCall<Response>& call, std::string_view kind, std::size_t n, long long ms, bool cancelled,
               const std::string& message) noexcept {
  try {
    if (!cancelled) write_line(call_failed_line(kind, n, unix_now_ms(), ms, message) + "\n");
  } catch (...) {
  }
  try {
    call.fail(grpc::Status(grpc::StatusCode::INTERNAL, message));
  } catch (...) {
    call.fail(grpc::Status(grpc::StatusCode::INTERNAL, std::string()));
  }
}

// Completes a call whose model work ran on a blocking thread: the stderr line (unless the
// client has gone), then the response or the INTERNAL status. Nothing thrown here escapes; the
// response is already in wire form, so nothing after its line can fail for want of memory.
template <class Response>
void complete(proto::UnaryCall<Response>& call, std::string_view kind, std::size_t n, Clock::time_point start,
              Result<proto::EncodedMessage> outcome) noexcept {
  const long long ms = elapsed_ms(start);
  const bool cancelled = call.cancelled();
  std::string failure;
  try {
    if (outcome) {
      if (!cancelled) write_line(call_line(kind, n, unix_now_ms(), ms) + "\n");
      call.finish_encoded(std::move(*outcome));
      return;
    }
    failure = std::move(outcome).error();
  } catch (...) {
    try {
      failure = task_failure(kind, std::current_exception());
    } catch (...) {
    }
  }
  fail_call(call, kind, n, ms, cancelled, failure);
}

// A response holds the call's share of the memory budget until the transport has sent (and
// freed) its bytes; a failed call gives it back at once.
void hold_until_sent(Result<proto::EncodedMessage>& outcome, MemoryBudget::Lease lease) {
  if (outcome && lease.bytes() != 0) outcome->attach(std::make_shared<MemoryBudget::Lease>(std::move(lease)));
}

// The worker's own failure as the call's error; an empty text if even that cannot be built.
marvolin::Status task_error(std::string_view kind, std::exception_ptr e) noexcept {
  try {
    return error(task_failure(kind, e));
  } catch (...) {
    return error(std::string());
  }
}

// On the worker thread, as the call's work begins: new stage totals, starting with the time the
// work waited for this thread.
void begin_stages(Clock::time_point submitted) {
  stages::take();
  stages::add_since(stages::Stage::QueueWait, submitted);
}

template <class Response>
void fail_submit(proto::UnaryCall<Response>& call, std::string_view kind, std::size_t n, Clock::time_point start,
                 const std::string& why) noexcept {
  std::string text;
  try {
    text = std::string(kind) + " task join: " + why;
  } catch (...) {
  }
  fail_call(call, kind, n, elapsed_ms(start), call.cancelled(), text);
}

}  // namespace

std::string call_line(std::string_view kind, std::size_t n, long long unix_ms, long long ms) {
  return timestamp(unix_ms) + " " + std::string(kind) + " n=" + std::to_string(n) + " " + std::to_string(ms) + "ms";
}

std::string call_failed_line(std::string_view kind, std::size_t n, long long unix_ms, long long ms,
                             std::string_view message) {
  return timestamp(unix_ms) + " " + std::string(kind) + " n=" + std::to_string(n) + " FAILED after " +
         std::to_string(ms) + "ms: status: Internal, message: " + cli::quoted(message) +
         ", details: [], metadata: {}";
}

namespace {

Result<std::vector<memory::Embedding>> drive(std::unique_ptr<memory::PendingEmbed> pending) {
  for (;;) {
    auto outcome = pending->poll();
    if (outcome) {
      pending.reset();
      if (outcome->has_value()) return std::move(outcome->value());
      return error(outcome->error().display());
    }
    std::this_thread::yield();
  }
}

// The response's wire bytes as the place the embedder writes its vectors into.
class ResponseSink final : public memory::VectorSink {
 public:
  ResponseSink(std::size_t n, std::size_t dim, std::string_view model) : writer_(n, dim, model) {}
  std::size_t count() const override { return writer_.count(); }
  std::size_t dim() const override { return writer_.dim(); }
  void put(std::size_t i, const float* values) override {
    writer_.put(i, values);
    ++puts_;
  }
  bool filled() const { return puts_ == writer_.count(); }
  proto::EncodedMessage take() && { return std::move(writer_).take(); }

 private:
  proto::EmbedResponseWriter writer_;
  std::size_t puts_ = 0;
};

}  // namespace

Result<std::vector<memory::Embedding>> futures_executor(const memory::EmbeddingModel& embedder, std::span<const memory::EmbedInput> inputs) {
  return drive(embedder.embed(inputs));
}

Result<std::vector<memory::Embedding>> futures_executor(const memory::EmbeddingModel& embedder, std::span<const memory::EmbedInput> inputs,
                                                memory::VectorSink& sink) {
  return drive(embedder.embed_into(inputs, sink));
}

grpc::Status response_too_large(std::size_t response_bytes, std::size_t limit) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "the response would be " + std::to_string(response_bytes) + " bytes, over the limit of " +
                          std::to_string(limit) + " bytes set by " + kMaxResponseBytesVar +
                          "; send fewer items per call");
}

namespace {

// OK when a response of `response_bytes` is within `limit`, else the refusal naming both.
grpc::Status check_response_size(std::size_t response_bytes, std::size_t limit) {
  return response_bytes <= limit ? grpc::Status::OK : response_too_large(response_bytes, limit);
}

// The budget's grant for `cost` bytes (an empty lease without a budget); the wait counts as
// queue wait.
MemoryBudget::Lease admit(MemoryBudget* budget, std::size_t cost) {
  if (!budget) return {};
  const auto waiting = stages::Clock::now();
  MemoryBudget::Lease lease = budget->acquire(cost);
  stages::add_since(stages::Stage::QueueWait, waiting);
  return lease;
}

}  // namespace

InferenceSvc::InferenceSvc(std::shared_ptr<const InferState> s, std::shared_ptr<BlockingPool> pool,
                           ServiceLimits limits)
    : state(std::move(s)), pool_(std::move(pool)), limits_(limits) {}

void InferenceSvc::get_capabilities(proto::GetCapabilitiesRequest, proto::UnaryCall<proto::GetCapabilitiesResponse>& call) {
  proto::GetCapabilitiesResponse r;
  if (state->embedder) {
    r.embed_enabled = true;
    r.embed_dim = static_cast<std::uint32_t>(state->embedder->first->dim());
    r.models.push_back(state->embedder->second);
  }
  if (state->reranker) {
    r.rerank_enabled = true;
    r.models.push_back(state->reranker->second);
  }
  r.device = kDeviceName;
  r.version = kServiceVersion;
  call.finish(std::move(r));
}

grpc::Status InferenceSvc::precheck_embed(std::size_t texts, std::string_view model) const {
  // A switched-off model or another model's name is answered by embed() itself, as always.
  if (!state->embedder || (!model.empty() && model != state->embedder->second)) return grpc::Status::OK;
  const auto& [embedder, repo] = *state->embedder;
  return check_response_size(proto::embed_response_size(texts, embedder->dim(), repo.size()),
                             limits_.max_response_bytes);
}

grpc::Status InferenceSvc::precheck_rerank(std::size_t documents, std::string_view model) const {
  if (!state->reranker || (!model.empty() && model != state->reranker->second)) return grpc::Status::OK;
  return check_response_size(proto::rerank_response_size(documents, state->reranker->second.size()),
                             limits_.max_response_bytes);
}

void InferenceSvc::embed(proto::EmbedRequest request, proto::UnaryCall<proto::EmbedResponse>& call) {
  if (!state->embedder) {
    call.fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this sidecar was started with --no-embed (rerank only)"));
    return;
  }
  const auto& [model, repo] = *state->embedder;
  if (!request.model.empty() && request.model != repo) {
    call.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                           "unknown embed model " + cli::quoted(request.model) + " (serving " + cli::quoted(repo) + ")"));
    return;
  }
  const std::size_t n = request.texts.size();
  // The response's size is known now: refuse an oversized one before any work.
  const std::size_t response_bytes = proto::embed_response_size(n, model->dim(), repo.size());
  if (grpc::Status refusal = check_response_size(response_bytes, limits_.max_response_bytes); !refusal.ok()) {
    call.fail(std::move(refusal));
    return;
  }
  std::size_t text_bytes = 0;
  for (const auto& t : request.texts) text_bytes += t.size();
  const std::size_t cost = embed_call_bytes(n, text_bytes, model->dim(), response_bytes);
  const auto start = Clock::now();
  // Nothing in building the work item allocates: a throw before the pool has it is caught below.
  auto work = [&call, n, start, cost, budget = limits_.budget, idle = limits_.idle_release, model = model, state = state,
               texts = std::move(request.texts)]() mutable {
    Result<proto::EncodedMessage> outcome = error(std::string());
    MemoryBudget::Lease lease;
    if (idle) idle->call_started();
    begin_stages(start);
    try {
      lease = admit(budget.get(), cost);
      // Nobody can read the answer of a call whose client has gone: the model is left to the
      // calls still waiting, and the call ends without a line, as every such call.
      if (!call.cancelled()) {
        const std::string& repo = state->embedder->second;
        // The vectors are written once, into the response's own bytes.
        ResponseSink sink(n, model->dim(), repo);
        Result<std::vector<memory::Embedding>> vectors = error(std::string());
        {
          std::vector<memory::EmbedInput> inputs;
          inputs.reserve(texts.size());
          for (const auto& t : texts) inputs.emplace_back(t);
          vectors = futures_executor(*model, inputs, sink);
        }
        texts = {};
        model.reset();
        if (!vectors) {
          outcome = error(std::move(vectors).error());
        } else if (vectors->empty() && sink.filled()) {
          outcome = std::move(sink).take();
        } else {
          // A model that returned its vectors instead: the answer holds exactly those.
          proto::EmbedResponse r;
          r.embeddings.reserve(vectors->size());
          for (auto& v : *vectors) r.embeddings.push_back(proto::EmbeddingVector{std::move(v.values)});
          r.model = repo;
          vectors = error(std::string());
          outcome = proto::encode_message(r);
        }
        hold_until_sent(outcome, std::move(lease));
      }
    } catch (...) {
      outcome = error(task_error("embed", std::current_exception()).error());
    }
    metrics::work_done(metrics::Kind::Embed, n, stages::take());
    complete(call, "embed", n, start, std::move(outcome));
    if (idle) idle->call_ended(cost);
  };
  try {
    auto submitted = pool_->submit(std::move(work));
    if (!submitted) fail_submit(call, "embed", n, start, submitted.error());
  } catch (...) {
    fail_call(call, "embed", n, elapsed_ms(start), call.cancelled(), task_error("embed", std::current_exception()).error());
  }
}

void InferenceSvc::rerank(proto::RerankRequest request, proto::UnaryCall<proto::RerankResponse>& call) {
  if (!state->reranker) {
    call.fail(
        grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this sidecar was started with --no-rerank (embeddings only)"));
    return;
  }
  const auto& [model, repo] = *state->reranker;
  if (!request.model.empty() && request.model != repo) {
    call.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                           "unknown rerank model " + cli::quoted(request.model) + " (serving " + cli::quoted(repo) + ")"));
    return;
  }
  const std::size_t n = request.documents.size();
  const std::size_t response_bytes = proto::rerank_response_size(n, repo.size());
  if (grpc::Status refusal = check_response_size(response_bytes, limits_.max_response_bytes); !refusal.ok()) {
    call.fail(std::move(refusal));
    return;
  }
  std::size_t text_bytes = 0;
  for (const auto& d : request.documents) text_bytes += d.size();
  const std::size_t cost = rerank_call_bytes(n, text_bytes, request.query.size(), model->width(), response_bytes);
  const auto start = Clock::now();
  auto work = [&call, n, start, cost, budget = limits_.budget, idle = limits_.idle_release, model = model, state = state,
               query = std::move(request.query), documents = std::move(request.documents)]() mutable {
    Result<proto::EncodedMessage> outcome = error(std::string());
    MemoryBudget::Lease lease;
    if (idle) idle->call_started();
    begin_stages(start);
    try {
      lease = admit(budget.get(), cost);
      if (!call.cancelled()) {  // as for Embed
        auto scores = model->rerank_batch(query, documents);
        query = {};
        documents = {};
        model.reset();
        if (scores) {
          outcome = proto::encode_message(proto::RerankResponse{std::move(*scores), state->reranker->second});
        } else {
          outcome = error(std::move(scores).error());
        }
        hold_until_sent(outcome, std::move(lease));
      }
    } catch (...) {
      outcome = error(task_error("rerank", std::current_exception()).error());
    }
    metrics::work_done(metrics::Kind::Rerank, n, stages::take());
    complete(call, "rerank", n, start, std::move(outcome));
    if (idle) idle->call_ended(cost);
  };
  try {
    auto submitted = pool_->submit(std::move(work));
    if (!submitted) fail_submit(call, "rerank", n, start, submitted.error());
  } catch (...) {
    fail_call(call, "rerank", n, elapsed_ms(start), call.cancelled(), task_error("rerank", std::current_exception()).error());
  }
}

}  // namespace marvolin::infer
