// What the serving stack costs per call: GetCapabilities, and Embed answering 32 x 384 floats,
// from 1 and 16 concurrent clients (one channel each).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "marvolin-infer/src/cli/socket_address.h"
#include "marvolin-infer/src/server/server.h"
#include "marvolin-infer/src/service/blocking_pool.h"
#include "marvolin-infer/src/service/inference_svc.h"
#include "marvolin-proto/src/service/inference_service_server.h"
#include "marvolin/v1/inference.grpc.pb.h"

namespace {

using namespace marvolin;

// Answers with constants, so the time measured is that of the serving stack and not of a model.
class InstantEmbedder final : public memory::EmbeddingModel {
 public:
  std::size_t dim() const override { return 384; }
  std::unique_ptr<memory::PendingEmbed> embed(std::span<const memory::EmbedInput> inputs) const override {
    // Keeps only the number of inputs, so it does not depend on the span outliving embed(). The
    // first poll() already returns the outcome; it never reports "not ready".
    struct Ready final : memory::PendingEmbed {
      std::size_t n;
      explicit Ready(std::size_t k) : n(k) {}
      std::optional<memory::EmbedOutcome> poll() override {
        std::vector<memory::Embedding> out(n);
        for (auto& e : out) e.values.assign(384, 0.05f);
        return memory::EmbedOutcome(std::move(out));
      }
    };
    return std::make_unique<Ready>(inputs.size());
  }
};

// A whole server inside the benchmark process, listening on loopback. The serving thread captures
// this, so a Stack must stay at its address once built.
struct Stack {
  std::shared_ptr<infer::BlockingPool> pool = std::make_shared<infer::BlockingPool>();
  std::unique_ptr<proto::InferenceServiceServer> dispatcher;
  std::unique_ptr<infer::Server> server;
  // serve() gets the read end; nothing here writes to or closes the other end.
  int stop[2];
  std::thread thread;
  std::string target;

  Stack() {
    infer::quiet_runtime();
    auto state = std::make_shared<infer::InferState>();
    state->embedder.emplace(std::make_shared<InstantEmbedder>(), "bench/emb");
    dispatcher = std::make_unique<proto::InferenceServiceServer>(std::make_shared<infer::InferenceSvc>(state, pool));
    server = std::make_unique<infer::Server>(*dispatcher);
    // Port 0 lets the system pick a free port, so bound_port() can give the real one only after
    // this bind.
    if (!server->bind(*infer::cli::SocketAddress::parse("127.0.0.1:0"))) std::abort();
    if (::pipe(stop) != 0) std::abort();
    thread = std::thread([this] { server->serve(stop[0], [] {}); });
    target = "127.0.0.1:" + std::to_string(server->bound_port());
    // The per-call lines would swamp the output.
    if (!std::freopen("/dev/null", "w", stderr)) std::abort();
  }
};

// Initialising a local static is thread-safe: when 16 clients arrive at once, one builds the
// server and the others wait. Deleting it would also destroy a thread that was never joined, which
// ends in std::terminate.
Stack& stack() {
  static Stack* s = new Stack();  // lives until exit: threads of the benchmark may still use it
  return *s;
}

std::unique_ptr<marvolin::v1::InferenceService::Stub> new_stub() {
  grpc::ChannelArguments args;
  // By default, channels with equal target and arguments share connections through a global pool,
  // and 16 clients would then queue on one.
  args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own per client
  return marvolin::v1::InferenceService::NewStub(
      grpc::CreateCustomChannel(stack().target, grpc::InsecureChannelCredentials(), args));
}

void BM_GetCapabilities(benchmark::State& state) {
  auto stub = new_stub();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    marvolin::v1::GetCapabilitiesResponse r;
    if (!stub->GetCapabilities(&ctx, {}, &r).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Embed32x384(benchmark::State& state) {
  auto stub = new_stub();
  // Built once outside the loop, so filling the request is not timed. Each reply carries 32 x 384
  // = 12,288 floats, or 49,152 bytes of values.
  marvolin::v1::EmbedRequest req;
  for (int i = 0; i < 32; ++i) req.add_texts("a short passage of text to embed, about this long");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    marvolin::v1::EmbedResponse r;
    if (!stub->Embed(&ctx, req, &r).ok() || r.embeddings_size() != 32) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time, because the client thread mostly sleeps while the server works, and its CPU
// time would leave that wait out.
BENCHMARK(BM_GetCapabilities)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Embed32x384)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
