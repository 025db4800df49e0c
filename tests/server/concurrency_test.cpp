// Calls in flight together, abandoned calls, and the blocking pool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "doubles.h"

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

TEST(Concurrency, CallsRunTogetherOnSeparateThreads) {
  auto b = std::make_shared<ModelBehaviour>();
  b->gate = std::make_shared<Gate>();
  auto state = std::make_shared<infer::InferState>();
  state->embedder.emplace(std::make_shared<FakeEmbedder>(384, b), "org/emb");
  state->reranker.emplace(std::make_shared<FakeReranker>(b), "cross/rr");
  TestServer server(state);
  auto channel = server.channel();
  constexpr int kCalls = 16;
  CaptureStderr();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      std::string req = i % 2 ? std::string("\x12\x01" "d", 3) : std::string(32, '\0');
      if (i % 2 == 0)
        for (int k = 0; k < 16; ++k) req[2 * k] = '\x0a';  // 16 empty texts
      return raw_call(*channel, i % 2 ? "/marvolin.v1.InferenceService/Rerank" : "/marvolin.v1.InferenceService/Embed",
                      req)
          .status;
    }));
  // Every call reaches its model before any is allowed to finish: nothing is serialised.
  EXPECT_TRUE(eventually([&] { return b->started.load() == kCalls; }));
  b->gate->open();
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kCalls);
}

TEST(Concurrency, AbandonedCallFinishesSilently) {
  auto b = std::make_shared<ModelBehaviour>();
  b->gate = std::make_shared<Gate>();
  auto state = std::make_shared<infer::InferState>();
  auto model = std::make_shared<FakeEmbedder>(4, b);
  state->embedder.emplace(model, "org/emb");
  {
    TestServer server(state);
    auto stub = server.stub();
    CaptureStderr();
    grpc::ClientContext ctx;
    marvolin::v1::EmbedRequest req;
    req.add_texts("x");
    marvolin::v1::EmbedResponse resp;
    auto pending = std::async(std::launch::async, [&] { return stub->Embed(&ctx, req, &resp); });
    ASSERT_TRUE(eventually([&] { return b->started.load() == 1; }));
    ctx.TryCancel();
    EXPECT_EQ(pending.get().error_code(), grpc::StatusCode::CANCELLED);
    std::this_thread::sleep_for(50ms);  // let the server notice the reset before the work ends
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
