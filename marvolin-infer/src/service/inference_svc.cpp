#include "marvolin-infer/src/service/inference_svc.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "marvolin-infer/src/cli/quoted.h"
#include "marvolin-infer/src/metrics/metrics.h"
#include "platform/common/stage_clock.h"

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
void write_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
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

// Completes a call whose model work ran on a blocking thread: the stderr line (unless the
// client has gone), then the response or the INTERNAL status.
template <class Response>
void complete(proto::UnaryCall<Response>& call, std::string_view kind, std::size_t n, Clock::time_point start,
              Result<Response> outcome) {
  const long long ms = elapsed_ms(start);
  const bool cancelled = call.cancelled();
  if (outcome) {
    if (!cancelled) write_line(call_line(kind, n, unix_now_ms(), ms));
    call.finish(std::move(*outcome));
  } else {
    if (!cancelled) write_line(call_failed_line(kind, n, unix_now_ms(), ms, outcome.error()));
    call.fail(grpc::Status(grpc::StatusCode::INTERNAL, outcome.error()));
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
                 const std::string& why) {
  complete<Response>(call, kind, n, start, error(std::string(kind) + " task join: " + why));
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

Result<std::vector<Embedding>> futures_executor(const EmbeddingModel& embedder, std::span<const EmbedInput> inputs) {
  auto pending = embedder.embed(inputs);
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

InferenceSvc::InferenceSvc(std::shared_ptr<const InferState> s, std::shared_ptr<BlockingPool> pool)
    : state(std::move(s)), pool_(std::move(pool)) {}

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
  const auto start = Clock::now();
  auto work = [&call, n, start, model = model, repo = repo, texts = std::move(request.texts)]() mutable {
    begin_stages(start);
    Result<proto::EmbedResponse> outcome = error(std::string());
    try {
      Result<std::vector<Embedding>> vectors = error(std::string());
      {
        std::vector<EmbedInput> inputs;
        inputs.reserve(texts.size());
        for (const auto& t : texts) inputs.emplace_back(t);
        vectors = futures_executor(*model, inputs);
      }
      texts = {};
      model.reset();
      if (vectors) {
        proto::EmbedResponse r;
        r.embeddings.reserve(vectors->size());
        for (auto& v : *vectors) r.embeddings.push_back(proto::EmbeddingVector{std::move(v.values)});
        r.model = repo;
        outcome = std::move(r);
      } else {
        outcome = error(std::move(vectors).error());
      }
    } catch (...) {
      outcome = error(task_failure("embed", std::current_exception()));
    }
    metrics::work_done(metrics::Kind::Embed, n, stages::take());
    complete(call, "embed", n, start, std::move(outcome));
  };
  auto submitted = pool_->submit(std::move(work));
  if (!submitted) fail_submit(call, "embed", n, start, submitted.error());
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
  const auto start = Clock::now();
  auto work = [&call, n, start, model = model, repo = repo, query = std::move(request.query),
               documents = std::move(request.documents)]() mutable {
    begin_stages(start);
    Result<proto::RerankResponse> outcome = error(std::string());
    try {
      auto scores = model->rerank_batch(query, documents);
      query = {};
      documents = {};
      model.reset();
      if (scores) {
        outcome = proto::RerankResponse{std::move(*scores), repo};
      } else {
        outcome = error(std::move(scores).error());
      }
    } catch (...) {
      outcome = error(task_failure("rerank", std::current_exception()));
    }
    metrics::work_done(metrics::Kind::Rerank, n, stages::take());
    complete(call, "rerank", n, start, std::move(outcome));
  };
  auto submitted = pool_->submit(std::move(work));
  if (!submitted) fail_submit(call, "rerank", n, start, submitted.error());
}

}  // namespace marvolin::infer
