/*
 * Lets server tests make real gRPC calls while the test decides how the models behave. A request
 * travels from a stub or raw_call over a loopback channel to TestServer, through the dispatcher
 * and service, and on to FakeEmbedder or FakeReranker. The fakes share a ModelBehaviour with the
 * test, which picks failures and delays through it and watches progress by its counters. Outputs
 * depend only on input lengths and positions, so expected values can be worked out by hand.
 */
#pragma once
// Test doubles for the two models and an in-process server on a loopback port.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infer/backend/backend.h"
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
  // The gate stays open for good, so calls that arrive later pass straight through.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    // The predicate covers both a gate opened before the wait and spurious wake-ups.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The settings are plain fields that model calls read without a lock, so set them before the first
// call; only the two counters are atomic and can be polled while calls run.
struct ModelBehaviour {
  std::optional<std::string> fail;  // the backend error message
  bool throw_exception = false;
  bool empty_vectors = false;
  // Number of polls that answer "not ready" first: with 2, the third poll gives the result. Only
  // the embedder uses this and empty_vectors.
  int not_ready_polls = 0;
  std::shared_ptr<Gate> gate;  // when set, model work waits for it
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

// Vector i of a call: {len(text), i, dim-2 zeros...}; in input order.
class FakeEmbedder final : public infer::EmbeddingModel {
 public:
  explicit FakeEmbedder(std::size_t dim, std::shared_ptr<ModelBehaviour> b = std::make_shared<ModelBehaviour>())
      : dim_(dim), b_(std::move(b)) {}
  std::size_t dim() const override { return dim_; }

  // Waiting on the gate blocks inside embed itself, before a pending object exists. The result is
  // built later in poll, so finished counts calls that got past the gate, even if poll then throws
  // or returns an error.
  std::unique_ptr<infer::PendingEmbed> embed(std::span<const infer::EmbedInput> inputs) const override {
    class Pending final : public infer::PendingEmbed {
     public:
      // Only a reference and a view are kept, so the model and the inputs must outlive the last
      // poll.
      Pending(const FakeEmbedder& m, std::span<const infer::EmbedInput> in) : m_(m), in_(in) {}
      std::optional<infer::EmbedOutcome> poll() override {
        const auto& b = *m_.b_;
        if (polls_++ < b.not_ready_polls) return std::nullopt;
        if (b.throw_exception) throw std::runtime_error("kaboom");
        if (b.fail) return infer::EmbedOutcome(std::unexpected(infer::InferError(infer::InferError::Backend{*b.fail, false})));
        std::vector<infer::Embedding> out;
        for (std::size_t i = 0; i < in_.size(); ++i) {
          infer::Embedding e;
          if (!b.empty_vectors) {
            e.values.assign(m_.dim_, 0.0f);
            // Needs a dimension of at least 1; the second slot is guarded separately. With
            // dimension 4, the text "abc" at index 1 gives {3, 1, 0, 0}.
            e.values[0] = static_cast<float>(in_[i].text.size());
            if (m_.dim_ > 1) e.values[1] = static_cast<float>(i);
          }
          out.push_back(std::move(e));
        }
        return infer::EmbedOutcome(std::move(out));
      }

     private:
      const FakeEmbedder& m_;
      std::span<const infer::EmbedInput> in_;
      int polls_ = 0;
    };
    ++b_->started;
    if (b_->gate) b_->gate->wait();
    ++b_->finished;
    return std::make_unique<Pending>(*this, inputs);
  }

 private:
  std::size_t dim_;
  std::shared_ptr<ModelBehaviour> b_;
};

// Score of a document: its length / 100, in document order.
class FakeReranker final : public infer::RerankModel {
 public:
  explicit FakeReranker(std::shared_ptr<ModelBehaviour> b = std::make_shared<ModelBehaviour>()) : b_(std::move(b)) {}
  // The query is ignored, so a 50-byte document scores 0.5 whatever was asked. Both counters are
  // raised before a configured failure takes effect, so failing calls count as finished too.
  Result<std::vector<float>> rerank_batch(std::string_view, std::span<const std::string> documents) const override {
    ++b_->started;
    if (b_->gate) b_->gate->wait();
    ++b_->finished;
    if (b_->throw_exception) throw std::runtime_error("kaboom");
    if (b_->fail) return error(*b_->fail);
    std::vector<float> s;
    for (const auto& d : documents) s.push_back(static_cast<float>(d.size()) / 100.0f);
    return s;
  }

 private:
  std::shared_ptr<ModelBehaviour> b_;
};

// The whole serving stack on 127.0.0.1 with an OS-chosen port.
class TestServer {
 public:
  // Binding happens before the thread starts, so the chosen port is known once the constructor
  // returns, and a failed bind or pipe throws while there is no thread to join.
  explicit TestServer(std::shared_ptr<const infer::InferState> state) {
    infer::quiet_runtime();
    pool_ = std::make_shared<infer::BlockingPool>();
    dispatcher_ = std::make_unique<proto::InferenceServiceServer>(std::make_shared<infer::InferenceSvc>(state, pool_));
    server_ = std::make_unique<infer::Server>(*dispatcher_);
    auto addr = cli::SocketAddress::parse("127.0.0.1:0");
    if (!server_->bind(*addr)) throw std::runtime_error("bind failed");
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { server_->serve(stop_[0], [] {}); });
  }
  ~TestServer() {
    char b = 1;
    // The byte is the stop request for serve, which holds the read end. The thread is joined
    // before the server is destroyed and the pipe closed, because serve uses both until it
    // returns.
    [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    thread_.join();
    server_.reset();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(server_->bound_port()); }
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
  }
  std::unique_ptr<marvolin::v1::InferenceService::Stub> stub() const {
    return marvolin::v1::InferenceService::NewStub(channel());
  }

 private:
  // Members are destroyed in reverse order, so the pool and dispatcher outlive the server that was
  // built on them.
  std::shared_ptr<infer::BlockingPool> pool_;
  std::unique_ptr<proto::InferenceServiceServer> dispatcher_;
  std::unique_ptr<infer::Server> server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

struct RawReply {
  grpc::Status status;
  std::string body;
};

// A unary call with raw request bytes to any path.
inline RawReply raw_call(grpc::Channel& channel, const std::string& path, const std::string& request,
                         const std::function<void(grpc::ClientContext&)>& setup = {}) {
  // The empty deleter lends the caller's channel to the stub without taking ownership, so the
  // channel must stay alive for the whole call.
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext ctx;
  if (setup) setup(ctx);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> done;
  // The callback writes to locals of this function by reference; the wait below keeps them alive
  // until it has run.
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
    std::lock_guard l(mu);
    done = std::move(s);
    // Notifying under the lock stops the waiter from returning and destroying cv while notify_all
    // is still running.
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done.has_value(); });
  RawReply r{*done, {}};
  std::vector<grpc::Slice> slices;
  // A reply body may arrive in several slices, which are joined in order; without one, body stays
  // empty.
  if (resp.Length() > 0 && resp.Dump(&slices).ok())
    for (auto& s : slices) r.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return r;
}

}  // namespace marvolin::testing
