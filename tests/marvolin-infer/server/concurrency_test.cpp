// Calls in flight together, abandoned calls, and the blocking pool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/marvolin-infer/server/doubles.h"

namespace marvolin::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One blocking thread, so a second call queues behind a held one; `spy` sees every call.
ServerHooks one_thread_spied(std::shared_ptr<EmbedCallSpy>& spy) {
  ServerHooks hooks;
  hooks.pool_threads = 1;
  hooks.wrap = [&spy](auto inner) {
    spy = std::make_shared<EmbedCallSpy>(std::move(inner));
    return spy;
  };
  return hooks;
}

// One per-call line taken apart; nothing if the line is not exactly such a line.
struct CallLine {
  long long unix_ms;
  std::string kind;
  std::size_t n;
  long long ms;
};
std::optional<CallLine> parse_line(const std::string& line) {
  static const std::regex re(R"(\[(\d+)\.(\d{3})\] (embed|rerank) n=(\d+) (\d+)ms)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return CallLine{std::stoll(m[1]) * 1000 + std::stoll(m[2]), m[3], std::stoul(m[4]), std::stoll(m[5])};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string embed_request(std::size_t texts) {
  std::string req;
  for (std::size_t k = 0; k < texts; ++k) req += std::string("\x0a\x01", 2) + static_cast<char>('a' + k % 26);
  return req;
}

// Calls in flight together all reach the model before any finishes, and every one of their
// lines comes out whole: interleaved writes would break a line apart.
TEST(Concurrency, CallsRunTogetherOnSeparateThreads) {
  auto b = std::make_shared<ModelBehaviour>();
  b->gate = std::make_shared<Gate>();
  auto state = std::make_shared<infer::InferState>();
  state->embedder.emplace(std::make_shared<FakeEmbedder>(384, b), "org/emb");
  state->reranker.emplace(std::make_shared<FakeReranker>(b), "cross/rr");
  TestServer server(state);
  auto channel = server.channel();
  constexpr std::size_t kCalls = 16;
  CaptureStderr();
  std::vector<std::future<grpc::Status>> calls;
  // Call i carries i + 1 items, so each line names its call.
  for (std::size_t i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      std::string req;
      if (i % 2)
        for (std::size_t k = 0; k <= i; ++k) req += std::string("\x12\x01" "d", 3);
      else
        req = embed_request(i + 1);
      return raw_call(*channel, i % 2 ? "/marvolin.v1.InferenceService/Rerank" : "/marvolin.v1.InferenceService/Embed",
                      req)
          .status;
    }));
  b->wait_started(kCalls);  // nothing is serialised: every call is inside the model at once
  b->gate->open();
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  const std::string err = GetCapturedStderr();
  std::vector<bool> seen(kCalls, false);
  for (const auto& line : lines_of(err)) {
    auto l = parse_line(line);
    ASSERT_TRUE(l) << "not a whole call line: " << line;
    ASSERT_TRUE(l->n >= 1 && l->n <= kCalls) << line;
    EXPECT_EQ(l->kind, (l->n - 1) % 2 ? "rerank" : "embed") << line;
    EXPECT_FALSE(seen[l->n - 1]) << "twice: " << line;
    seen[l->n - 1] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(kCalls)) << err;
}

// The line's timestamp is the wall clock when the call ended, and its milliseconds cover the
// whole call, including the wait for a blocking thread when every thread is busy.
TEST(CallLine, ValuesAreTheCallsTimes) {
  using Clock = std::chrono::steady_clock;
  auto b = std::make_shared<ModelBehaviour>();
  b->gate = std::make_shared<Gate>();
  auto state = std::make_shared<infer::InferState>();
  state->embedder.emplace(std::make_shared<FakeEmbedder>(4, b), "org/emb");
  std::shared_ptr<EmbedCallSpy> spy;
  const ServerHooks hooks = one_thread_spied(spy);
  TestServer server(state, hooks);
  auto channel = server.channel();
  CaptureStderr();
  const long long wall_before = wall_ms();
  const auto client_start = Clock::now();
  // Call 1 (one text) takes the only blocking thread and is held there; call 2 (two texts)
  // waits in the pool's queue behind it.
  auto first = std::async(std::launch::async, [&] {
    return raw_call(*channel, "/marvolin.v1.InferenceService/Embed", embed_request(1)).status;
  });
  b->wait_started(1);
  auto second = std::async(std::launch::async, [&] {
    return raw_call(*channel, "/marvolin.v1.InferenceService/Embed", embed_request(2)).status;
  });
  while (!spy->handed_over(2)) std::this_thread::yield();
  // Both calls' clocks run from before this moment. The held minimum: the calls are kept in
  // the server this long after it.
  constexpr auto kHold = 30ms;
  std::this_thread::sleep_for(kHold);
  b->gate->open();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  const auto client_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - client_start).count();
  const long long wall_after = wall_ms();
  const auto lines = lines_of(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto l = parse_line(line);
    ASSERT_TRUE(l);
    EXPECT_GE(l->unix_ms, wall_before);
    EXPECT_LE(l->unix_ms, wall_after);
    // Both calls began before the hold and ended after it: the second one spent it queued for
    // a thread, and the queue wait is counted.
    EXPECT_GE(l->ms, std::chrono::duration_cast<std::chrono::milliseconds>(kHold).count());
    EXPECT_LE(l->ms, client_ms);
  }
}

TEST(Concurrency, AbandonedCallFinishesSilently) {
  auto b = std::make_shared<ModelBehaviour>();
  b->gate = std::make_shared<Gate>();
  auto state = std::make_shared<infer::InferState>();
  auto model = std::make_shared<FakeEmbedder>(4, b);
  state->embedder.emplace(model, "org/emb");
  {
    std::shared_ptr<EmbedCallSpy> spy;
    ServerHooks hooks;
    hooks.wrap = [&](auto inner) {
      spy = std::make_shared<EmbedCallSpy>(std::move(inner));
      return spy;
    };
    TestServer server(state, hooks);
    auto stub = server.stub();
    CaptureStderr();
    grpc::ClientContext ctx;
    marvolin::v1::EmbedRequest req;
    req.add_texts("x");
    marvolin::v1::EmbedResponse resp;
    auto pending = std::async(std::launch::async, [&] { return stub->Embed(&ctx, req, &resp); });
    b->wait_started(1);
    ctx.TryCancel();
    EXPECT_EQ(pending.get().error_code(), grpc::StatusCode::CANCELLED);
    // The work ends only once the server knows the client has gone (the call is held in the
    // model until then, so its handle is valid).
    while (!spy->last_embed()->cancelled()) std::this_thread::yield();
    b->gate->open();
    EXPECT_TRUE(eventually([&] { return b->finished.load() == 1; }));
    // The next call is served normally and is the only one that writes a line.
    grpc::ClientContext ctx2;
    EXPECT_TRUE(stub->Embed(&ctx2, req, &resp).ok());
    std::string err = GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // The work item held its own reference; after the server is gone only ours remains.
  EXPECT_EQ(model.use_count(), 2);  // `model` and the state's copy
}

// A call whose client gives up while it waits for a blocking thread is never computed: when the
// thread comes free the model is left to the calls still waiting, and the call writes no line.
TEST(Concurrency, CallCancelledWhileQueuedNeverReachesTheModel) {
  for (const bool rerank : {false, true}) {
    SCOPED_TRACE(rerank ? "rerank" : "embed");
    auto b = std::make_shared<ModelBehaviour>();
    b->gate = std::make_shared<Gate>();
    auto state = std::make_shared<infer::InferState>();
    state->embedder.emplace(std::make_shared<FakeEmbedder>(4, b), "org/emb");
    state->reranker.emplace(std::make_shared<FakeReranker>(b), "cross/rr");
    std::shared_ptr<EmbedCallSpy> spy;
    const ServerHooks hooks = one_thread_spied(spy);
    CaptureStderr();
    {
      TestServer server(state, hooks);
      auto stub = server.stub();
      // The first call takes the only blocking thread and is held in the model.
      marvolin::v1::EmbedRequest held_req;
      held_req.add_texts("held");
      marvolin::v1::EmbedResponse held_resp;
      grpc::ClientContext held_ctx;
      auto held = std::async(std::launch::async, [&] { return stub->Embed(&held_ctx, held_req, &held_resp); });
      b->wait_started(1);
      // The second waits for the thread, and its client gives up.
      grpc::ClientContext ctx;
      auto queued = std::async(std::launch::async, [&] {
        if (rerank) {
          marvolin::v1::RerankRequest req;
          req.set_query("q");
          req.add_documents("d");
          marvolin::v1::RerankResponse resp;
          return stub->Rerank(&ctx, req, &resp);
        }
        marvolin::v1::EmbedRequest req;
        req.add_texts("queued");
        marvolin::v1::EmbedResponse resp;
        return stub->Embed(&ctx, req, &resp);
      });
      // Cancel only once the server holds the call, queued behind the first.
      ASSERT_TRUE(eventually([&] { return rerank ? spy->last_rerank() != nullptr : spy->embeds_handed_over() == 2; }));
      ctx.TryCancel();
      EXPECT_EQ(queued.get().error_code(), grpc::StatusCode::CANCELLED);
      ASSERT_TRUE(eventually([&] {
        return rerank ? spy->last_rerank()->cancelled() : spy->last_embed()->cancelled();
      }));
      b->gate->open();
      EXPECT_TRUE(held.get().ok());
    }  // the server has drained: the queued call's work item has run
    EXPECT_EQ(b->started.load(), 1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Stopping while a call is held inside the model: the serve loop keeps running and takes no new
// connection; once the model lets go the call is answered with its vectors and its line, and
// only then does the serve loop return.
TEST(Drain, CallInFlightIsAnsweredBeforeServeReturns) {
  auto b = std::make_shared<ModelBehaviour>();
  b->gate = std::make_shared<Gate>();
  auto state = std::make_shared<infer::InferState>();
  state->embedder.emplace(std::make_shared<FakeEmbedder>(4, b), "org/emb");
  std::promise<void> stop_seen;
  ServerHooks hooks;
  hooks.on_stop = [&] { stop_seen.set_value(); };
  TestServer server(state, hooks);
  auto stub = server.stub();
  CaptureStderr();
  marvolin::v1::EmbedRequest req;
  req.add_texts("alpha");
  req.add_texts("beta");
  marvolin::v1::EmbedResponse resp;
  grpc::ClientContext ctx;
  auto pending = std::async(std::launch::async, [&] { return stub->Embed(&ctx, req, &resp); });
  b->wait_started(1);

  server.request_stop();
  stop_seen.get_future().wait();  // the accept loop has ended; the drain is under way
  {
    // A new client is not served while the drain waits for the call.
    // Its own subchannel pool: a new connection, not the one the call in flight came on.
    grpc::ChannelArguments own_connection;
    own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto late = marvolin::v1::InferenceService::NewStub(
        grpc::CreateCustomChannel(server.target(), grpc::InsecureChannelCredentials(), own_connection));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 300ms);
    marvolin::v1::GetCapabilitiesResponse r;
    EXPECT_EQ(late->GetCapabilities(&c, {}, &r).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  EXPECT_FALSE(server.serve_returned());
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(b->finished.load(), 0);

  b->gate->open();
  auto status = pending.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(resp.embeddings_size(), 2);
  EXPECT_EQ(std::vector<float>(resp.embeddings(0).values().begin(), resp.embeddings(0).values().end()),
            fake_vector("alpha", 0, 4));
  EXPECT_EQ(std::vector<float>(resp.embeddings(1).values().begin(), resp.embeddings(1).values().end()),
            fake_vector("beta", 1, 4));
  server.wait_served();
  const auto lines = lines_of(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  auto l = parse_line(lines[0]);
  ASSERT_TRUE(l) << lines[0];
  EXPECT_EQ(l->n, 2u);
}

TEST(BlockingPool, GrowsOnDemandUpToTheCapAndShrinksWhenIdle) {
  infer::BlockingPool pool(2, 100ms);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.submit([&] {
      gate.wait();
      ++done;
    }).has_value());
  EXPECT_EQ(pool.threads(), 2u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done.load() == 5; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // A later item starts a fresh thread.
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }).has_value());
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// After a burst, a steady trickle of work must not keep the burst's threads alive: the most
// recently idle thread takes the next item, so the others time out.
TEST(BlockingPool, ThreadsABurstAddedRetireUnderASteadyTrickle) {
  infer::BlockingPool pool(16, 200ms);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(pool.submit([&] {
      gate.wait();
      ++done;
    }).has_value());
  EXPECT_EQ(pool.threads(), 8u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done.load() == 8; }));
  // One item at a time, every 20 ms, for well over the idle timeout.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }).has_value());
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(pool.threads(), 2u);
}

TEST(BlockingPool, DestructionWaitsForQueuedWork) {
  std::atomic<int> done{0};
  {
    infer::BlockingPool pool(1, 10s);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pool.submit([&] {
        std::this_thread::sleep_for(10ms);
        ++done;
      }).has_value());
  }
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace marvolin::testing
