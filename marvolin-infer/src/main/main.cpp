// marvolin-infer: loads the enabled models, then serves marvolin.v1.InferenceService until SIGINT.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "marvolin-memory/src/infer/local_model/cross_encoder.h"
#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "marvolin-memory/src/infer/local_model/model_store.h"
#include "marvolin-infer/src/cli/args.h"
#include "marvolin-infer/src/cli/quoted.h"
#include "marvolin-infer/src/metrics/http_endpoint.h"
#include "marvolin-infer/src/metrics/metrics.h"
#include "marvolin-infer/src/server/server.h"
#include "marvolin-infer/src/service/blocking_pool.h"
#include "marvolin-infer/src/service/idle_release.h"
#include "marvolin-infer/src/service/inference_svc.h"
#include "marvolin-proto/src/service/inference_service_server.h"
#include "platform/tensor/kernels.h"
#include "platform/tensor/runtime.h"

namespace {

void say(const std::string& text) {
  std::string line = "marvolin-infer: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

constexpr const char* kMetricsListenVariable = "MARVOLIN_METRICS_LISTEN";

}  // namespace

int main(int argc, char** argv) {
  using namespace marvolin;
  using namespace marvolin::infer;

  configure_malloc();
  quiet_runtime();
  bound_connection_reads();
  // Torn down last: waits for model work still running on its threads.
  auto pool = std::make_shared<BlockingPool>();

  auto args = cli::parse_args(argc, argv);
  if (!args) {
    say(args.error());
    return 2;
  }

  // The metrics listener's address, when one is asked for; same grammar as --listen.
  std::optional<cli::SocketAddress> metrics_listen;
  if (const char* text = std::getenv(kMetricsListenVariable)) {
    metrics_listen = cli::SocketAddress::parse(text);
    if (!metrics_listen) {
      say(std::string(kMetricsListenVariable) + " " + cli::quoted(text) + ": invalid socket address syntax");
      return 2;
    }
  }
  auto limits = limits_from_environment();
  if (!limits) {
    say(limits.error());
    return 2;
  }
  // The instruction set every forward computes with; a forced one this CPU cannot run is not
  // quietly replaced by another.
  if (auto isa = tensor::process_kernels(); !isa) {
    say(std::string(tensor::kIsaVariable) + " " + cli::quoted(std::getenv(tensor::kIsaVariable)) + ": " + isa.error());
    return 1;
  }
  // After large calls, once the process is quiet: the encoder's kept scratch and malloc's free
  // pages go back to the system. Under a load that never goes quiet, malloc's free pages alone,
  // every 10 s (a trim takes a few milliseconds).
  limits->idle_release = std::make_shared<IdleRelease>(
      [] {
        tensor::Runtime::process().scratch.clear();
        trim_malloc();
      },
      std::size_t{16} << 20, std::chrono::seconds(1), trim_malloc, std::chrono::seconds(10));

  auto state = std::make_shared<InferState>();
  if (args->embed_model) {
    const std::string& repo = *args->embed_model;
    auto dir = memory::download_model(args->models_dir, repo, "");
    if (!dir) {
      say("resolving '" + repo + "': " + dir.error());
      return 1;
    }
    auto embedder = memory::LocalEmbedder::load(*dir, repo);
    if (!embedder) {
      say("loading embedder '" + repo + "': " + embedder.error());
      return 1;
    }
    say("embedder '" + repo + "' ready (dim " + std::to_string((*embedder)->dim()) + ")");
    state->embedder.emplace(std::move(*embedder), repo);
  }
  if (args->rerank_model) {
    const std::string& repo = *args->rerank_model;
    auto dir = memory::download_model(args->models_dir, repo, "");
    if (!dir) {
      say("resolving '" + repo + "': " + dir.error());
      return 1;
    }
    auto reranker = memory::LocalCrossEncoder::load(*dir, repo);
    if (!reranker) {
      say("loading reranker '" + repo + "': " + reranker.error());
      return 1;
    }
    say("reranker '" + repo + "' ready");
    state->reranker.emplace(std::move(*reranker), repo);
  }

  metrics::set_build(kServiceVersion, tensor::isa_name(tensor::kernels().isa));
  if (auto budget = limits->budget) {
    metrics::add_gauge("marvolin_memory_budget_bytes", "Bytes the calls in flight may hold at once.",
                       [budget] { return std::optional<double>(static_cast<double>(budget->capacity())); });
    metrics::add_gauge("marvolin_memory_budget_in_use_bytes", "Bytes the calls in flight hold now.",
                       [budget] { return std::optional<double>(static_cast<double>(budget->in_use())); });
  }
  if (state->embedder)
    metrics::set_model({metrics::Kind::Embed, state->embedder->second, state->embedder->first->dim()});
  if (state->reranker) metrics::set_model({metrics::Kind::Rerank, state->reranker->second, 0});

  {
    auto svc = std::make_shared<InferenceSvc>(std::move(state), pool, *limits);
    proto::InferenceServiceServer dispatcher(std::move(svc));
    Server::InterceptorFactories interceptors;
    interceptors.push_back(metrics::make_call_interceptor_factory());
    Server server(dispatcher, std::move(interceptors));

    say("serving marvolin.v1.InferenceService on " + args->listen.to_string());
    if (auto bound = server.bind(args->listen); !bound) {
      say("serve failed: " + bound.error());
      return 1;
    }
    std::unique_ptr<metrics::HttpEndpoint> metrics_endpoint;
    if (metrics_listen) {
      auto endpoint = metrics::HttpEndpoint::start(*metrics_listen, &metrics::render);
      if (!endpoint) {
        say("serving metrics on " + metrics_listen->to_string() + " failed: " + endpoint.error());
        return 1;
      }
      metrics_endpoint = std::move(*endpoint);
      say("serving metrics on " + metrics_listen->to_string());
    }
    // The interrupt listener exists only from here on; if it cannot be set up, shutdown
    // begins at once.
    int stop_fd = -1;
    int never_fds[2] = {-1, -1};
    if (auto sig = install_sigint_pipe()) {
      stop_fd = *sig;
    } else if (::pipe(never_fds) == 0) {
      ::close(never_fds[1]);  // reads as end-of-file: readable at once
      stop_fd = never_fds[0];
    }
    server.serve(stop_fd, [] { say("shutdown signal received"); });
  }
  return 0;
}
