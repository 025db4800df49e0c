#pragma once
// Test doubles for the two models and an in-process server on a loopback port.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "marvolin-memory/src/infer/backend/backend.h"
#include "marvolin-infer/src/cli/socket_address.h"
#include "marvolin-infer/src/server/server.h"
#include "marvolin-infer/src/service/blocking_pool.h"
#include "marvolin-infer/src/service/inference_svc.h"
#include "marvolin-proto/src/service/inference_service_server.h"
#include "marvolin/v1/inference.grpc.pb.h"

namespace marvolin::testing {

// A gate a model call can wait on, so a test controls when model work ends.
class Gate {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ModelBehaviour {
  std::optional<std::string> fail;  // the backend error message
  bool throw_exception = false;
  bool empty_vectors = false;
  int not_ready_polls = 0;
  std::shared_ptr<Gate> gate;  // when set, model work waits for it
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

  // Called by a model when work reaches it: counts, then waits at the gate if there is one.
  void begin() {
    {
      std::lock_guard l(mu_);
      ++started;
      cv_.notify_all();
    }
    if (gate) gate->wait();
    ++finished;
  }
  // Blocks until `n` calls have reached the model (no polling, no time limit: a test that
  // hangs here has lost a call, and ctest's timeout reports it).
  void wait_started(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started.load() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// What the stand-in models compute. Every output depends on every input that reaches the model
// (texts, their order, the query and each document), so a handler that drops, swaps, reorders
// or mangles an input between the socket and the model gives a different answer.

// FNV-1a, 32 bits: a digest of the whole text that any changed byte alters.
inline std::uint32_t text_digest(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Vector of the text at `index` of a call: {index, byte length, low and high 16 bits of the
// digest, zeros...}, every component an exact small integer; the first `dim` of them.
inline std::vector<float> fake_vector(std::string_view text, std::size_t index, std::size_t dim) {
  const std::uint32_t d = text_digest(text);
  const float head[4] = {static_cast<float>(index), static_cast<float>(text.size()), static_cast<float>(d & 0xFFFF),
                         static_cast<float>(d >> 16)};
  std::vector<float> v(dim, 0.0f);
  for (std::size_t k = 0; k < dim && k < 4; ++k) v[k] = head[k];
  return v;
}

// Score of a document: the digest of query, a separator and document, as a fraction of 2^32.
inline float fake_score(std::string_view query, std::string_view document) {
  std::string both(query);
  both.push_back('\x1f');
  both.append(document);
  return static_cast<float>(static_cast<double>(text_digest(both)) / 4294967296.0);
}

class FakeEmbedder final : public memory::EmbeddingModel {
 public:
  explicit FakeEmbedder(std::size_t dim, std::shared_ptr<ModelBehaviour> b = std::make_shared<ModelBehaviour>())
      : dim_(dim), b_(std::move(b)) {}
  std::size_t dim() const override { return dim_; }

  std::unique_ptr<memory::PendingEmbed> embed(std::span<const memory::EmbedInput> inputs) const override {
    class Pending final : public memory::PendingEmbed {
     public:
      Pending(const FakeEmbedder& m, std::span<const memory::EmbedInput> in) : m_(m), in_(in) {}
      std::optional<memory::EmbedOutcome> poll() override {
        const auto& b = *m_.b_;
        if (polls_++ < b.not_ready_polls) return std::nullopt;
        if (b.throw_exception) throw std::runtime_error("kaboom");
        if (b.fail) return memory::EmbedOutcome(std::unexpected(memory::InferError(memory::InferError::Backend{*b.fail, false})));
        std::vector<memory::Embedding> out;
        for (std::size_t i = 0; i < in_.size(); ++i) {
          memory::Embedding e;
          if (!b.empty_vectors) e.values = fake_vector(in_[i].text, i, m_.dim_);
          out.push_back(std::move(e));
        }
        return memory::EmbedOutcome(std::move(out));
      }

     private:
      const FakeEmbedder& m_;
      std::span<const memory::EmbedInput> in_;
      int polls_ = 0;
    };
    b_->begin();
    return std::make_unique<Pending>(*this, inputs);
  }

 private:
  std::size_t dim_;
  std::shared_ptr<ModelBehaviour> b_;
};

class FakeReranker final : public memory::RerankModel {
 public:
  explicit FakeReranker(std::shared_ptr<ModelBehaviour> b = std::make_shared<ModelBehaviour>()) : b_(std::move(b)) {}
  Result<std::vector<float>> rerank_batch(std::string_view query, std::span<const std::string> documents) const override {
    b_->begin();
    if (b_->throw_exception) throw std::runtime_error("kaboom");
    if (b_->fail) return error(*b_->fail);
    std::vector<float> s;
    for (const auto& d : documents) s.push_back(fake_score(query, d));
    return s;
  }

 private:
  std::shared_ptr<ModelBehaviour> b_;
};

// What a test may add to the serving stack.
struct ServerHooks {
  // Runs on the serve thread once the stop request is seen, before the drain.
  std::function<void()> on_stop;
  // Threads of the blocking pool (the program's is 512).
  std::size_t pool_threads = 512;
  // Wraps the service, e.g. to watch the calls it gets.
  std::function<std::shared_ptr<proto::InferenceService>(std::shared_ptr<proto::InferenceService>)> wrap;
};

// The whole serving stack on 127.0.0.1 with an OS-chosen port.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const infer::InferState> state, ServerHooks hooks = {})
      : hooks_(std::move(hooks)) {
    infer::quiet_runtime();
    pool_ = std::make_shared<infer::BlockingPool>(hooks_.pool_threads);
    std::shared_ptr<proto::InferenceService> svc = std::make_shared<infer::InferenceSvc>(state, pool_);
    if (hooks_.wrap) svc = hooks_.wrap(std::move(svc));
    dispatcher_ = std::make_unique<proto::InferenceServiceServer>(std::move(svc));
    server_ = std::make_unique<infer::Server>(*dispatcher_);
    auto addr = infer::cli::SocketAddress::parse("127.0.0.1:0");
    if (!server_->bind(*addr)) throw std::runtime_error("bind failed");
    port_ = server_->bound_port();
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    served_ = served_promise_.get_future().share();
    thread_ = std::thread([this] {
      server_->serve(stop_[0], [this] {
        if (hooks_.on_stop) hooks_.on_stop();
      });
      served_promise_.set_value();
    });
  }
  ~TestServer() {
    request_stop();
    thread_.join();
    server_.reset();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // Asks the serve loop to stop, as SIGINT does in the program: it drains, then returns.
  void request_stop() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
  }
  // Whether the serve loop has returned; wait_served() blocks until it has.
  bool serve_returned() const { return served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void wait_served() const { served_.wait(); }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
  }
  std::unique_ptr<marvolin::v1::InferenceService::Stub> stub() const {
    return marvolin::v1::InferenceService::NewStub(channel());
  }

 private:
  ServerHooks hooks_;
  std::shared_ptr<infer::BlockingPool> pool_;
  std::unique_ptr<proto::InferenceServiceServer> dispatcher_;
  std::unique_ptr<infer::Server> server_;
  std::uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::promise<void> served_promise_;
  std::shared_future<void> served_;
  std::thread thread_;
};

// Forwards every call to the real service and keeps what a test needs to see of Embed calls:
// the last call's handle (what the server knows of it, e.g. that the client has gone) and, per
// call, a moment after the handler has started the call's clock.
class EmbedCallSpy final : public proto::InferenceService {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EmbedCallSpy(std::shared_ptr<proto::InferenceService> inner) : inner_(std::move(inner)) {}
  void get_capabilities(proto::GetCapabilitiesRequest r, proto::UnaryCall<proto::GetCapabilitiesResponse>& c) override {
    inner_->get_capabilities(std::move(r), c);
  }
  void embed(proto::EmbedRequest r, proto::UnaryCall<proto::EmbedResponse>& c) override {
    last_.store(&c);
    const std::size_t n = r.texts.size();
    inner_->embed(std::move(r), c);  // the handler returns once the work is handed over
    std::lock_guard l(mu_);
    handed_over_.emplace_back(n, Clock::now());
  }
  void rerank(proto::RerankRequest r, proto::UnaryCall<proto::RerankResponse>& c) override {
    last_rerank_.store(&c);
    inner_->rerank(std::move(r), c);
  }
  // Valid only while that call is held inside the server (in the model, or queued for it).
  proto::UnaryCall<proto::EmbedResponse>* last_embed() const { return last_.load(); }
  proto::UnaryCall<proto::RerankResponse>* last_rerank() const { return last_rerank_.load(); }
  std::size_t embeds_handed_over() const {
    std::lock_guard l(mu_);
    return handed_over_.size();
  }
  // When the handler of the Embed call with `n` texts had handed its work over.
  std::optional<Clock::time_point> handed_over(std::size_t n) const {
    std::lock_guard l(mu_);
    for (const auto& [count, at] : handed_over_)
      if (count == n) return at;
    return std::nullopt;
  }

 private:
  std::shared_ptr<proto::InferenceService> inner_;
  std::atomic<proto::UnaryCall<proto::EmbedResponse>*> last_{nullptr};
  std::atomic<proto::UnaryCall<proto::RerankResponse>*> last_rerank_{nullptr};
  mutable std::mutex mu_;
  std::vector<std::pair<std::size_t, Clock::time_point>> handed_over_;
};

struct RawReply {
  grpc::Status status;
  std::string body;
};

// A unary call with raw request bytes to any path.
inline RawReply raw_call(grpc::Channel& channel, const std::string& path, const std::string& request,
                         const std::function<void(grpc::ClientContext&)>& setup = {}) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext ctx;
  if (setup) setup(ctx);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> done;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
    std::lock_guard l(mu);
    done = std::move(s);
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done.has_value(); });
  RawReply r{*done, {}};
  std::vector<grpc::Slice> slices;
  if (resp.Length() > 0 && resp.Dump(&slices).ok())
    for (auto& s : slices) r.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return r;
}

}  // namespace marvolin::testing
