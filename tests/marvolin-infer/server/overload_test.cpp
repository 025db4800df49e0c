// Calls that would overwhelm the process: oversized responses refused before any work, faults
// after a call is accepted ending that call only.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <regex>

#include "tests/marvolin-infer/server/doubles.h"
#include "marvolin-infer/src/service/idle_release.h"
#include "marvolin-infer/src/service/limits.h"
#include "marvolin-infer/src/service/memory_budget.h"
#include "marvolin-proto/src/wire/codec.h"

// The replacement pair below is matched; the compiler only sees malloc/free inside operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Test-only fault injection: the next allocation of exactly this many bytes throws
// std::bad_alloc (0: none). Replacing the global allocator leaves the code under test as shipped.
// Not under AddressSanitizer, whose own operator new would then be paired with this delete.
std::atomic<std::size_t> g_fail_allocation_of{0};
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationFaults = false;
#else
constexpr bool kAllocationFaults = true;

void* operator new(std::size_t size) {
  std::size_t armed = size;
  if (size != 0 && g_fail_allocation_of.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace marvolin::testing {
namespace {

using infer::InferState;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A call handle without a server: records how the call ended and the answer's bytes.
template <class Response>
class RecordingCall final : public proto::UnaryCall<Response> {
 public:
  const typename proto::UnaryCall<Response>::Metadata& client_metadata() const override { return metadata_; }
  bool cancelled() const override { return false; }
  void finish(Response response) override { finish_encoded(proto::encode_message(response)); }
  void finish_encoded(proto::EncodedMessage bytes) override {
    std::string copy(bytes.data(), bytes.size());
    { proto::EncodedMessage sent = std::move(bytes); }  // freed, as the transport does once sent
    end(std::move(copy), grpc::Status::OK);
  }
  void fail(grpc::Status status) override { end("", std::move(status)); }

  // Waits for the end of the call.
  grpc::Status status() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return status_.has_value(); });
    return *status_;
  }
  std::string body;
  int ends = 0;

 private:
  void end(std::string b, grpc::Status s) {
    std::lock_guard l(mu_);
    ++ends;
    body = std::move(b);
    status_ = std::move(s);
    cv_.notify_all();
  }
  typename proto::UnaryCall<Response>::Metadata metadata_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<grpc::Status> status_;
};

constexpr const char* kEmbedId = "org/emb";
constexpr const char* kRerankId = "cross/rr";

struct Stack {
  std::shared_ptr<ModelBehaviour> eb = std::make_shared<ModelBehaviour>();
  std::shared_ptr<ModelBehaviour> rb = std::make_shared<ModelBehaviour>();
  std::shared_ptr<infer::BlockingPool> pool;
  std::optional<infer::InferenceSvc> svc;

  explicit Stack(infer::ServiceLimits limits = {}, std::size_t dim = 384, std::size_t threads = 512)
      : pool(std::make_shared<infer::BlockingPool>(threads)) {
    auto s = std::make_shared<InferState>();
    s->embedder.emplace(std::make_shared<FakeEmbedder>(dim, eb), kEmbedId);
    s->reranker.emplace(std::make_shared<FakeReranker>(rb), kRerankId);
    svc.emplace(std::move(s), pool, limits);
  }
};

infer::ServiceLimits limits_of(std::size_t max_response_bytes) {
  infer::ServiceLimits l;
  l.max_response_bytes = max_response_bytes;
  return l;
}

proto::EmbedRequest texts(std::size_t n) { return proto::EmbedRequest{std::vector<std::string>(n), ""}; }
proto::RerankRequest documents(std::size_t n) { return proto::RerankRequest{"q", std::vector<std::string>(n), ""}; }

TEST(ResponseLimit, RefusedBeforeAnyWorkWithoutALine) {
  // The limit sits exactly at the size of a 10-vector answer (and of a 1000-score answer).
  const std::size_t embed_limit = proto::embed_response_size(10, 384, std::string(kEmbedId).size());
  const std::size_t rerank_limit = proto::rerank_response_size(1000, std::string(kRerankId).size());
  for (std::size_t limit : {embed_limit, rerank_limit}) {
    Stack stack(limits_of(limit));
    const bool embed = limit == embed_limit;
    for (std::size_t n : embed ? std::vector<std::size_t>{10, 11, 2'000'000} : std::vector<std::size_t>{1000, 1001}) {
      SCOPED_TRACE(std::string(embed ? "embed n=" : "rerank n=") + std::to_string(n));
      CaptureStderr();
      grpc::Status status;
      if (embed) {
        RecordingCall<proto::EmbedResponse> call;
        stack.svc->embed(texts(n), call);
        status = call.status();
      } else {
        RecordingCall<proto::RerankResponse> call;
        stack.svc->rerank(documents(n), call);
        status = call.status();
      }
      const std::string err = GetCapturedStderr();
      const bool fits = n == 10 || n == 1000;
      if (fits) {
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_NE(err, "");
        continue;
      }
      const std::size_t bytes = embed ? proto::embed_response_size(n, 384, 7) : proto::rerank_response_size(n, 8);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), "the response would be " + std::to_string(bytes) +
                                            " bytes, over the limit of " + std::to_string(limit) +
                                            " bytes set by MARVOLIN_MAX_RESPONSE_BYTES; send fewer items per call");
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ((embed ? stack.eb : stack.rb)->started.load(), 1);  // only the call that fits reached the model
  }
}

// The serving stack on loopback around any service.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::shared_ptr<proto::InferenceService> service) : dispatcher_(std::move(service)) {
    infer::quiet_runtime();
    server_.emplace(dispatcher_);
    if (!server_->bind(*infer::cli::SocketAddress::parse("127.0.0.1:0")) || ::pipe(stop_) != 0)
      throw std::runtime_error("cannot serve");
    thread_ = std::thread([this] { server_->serve(stop_[0], [] {}); });
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->bound_port()),
                                   grpc::InsecureChannelCredentials());
  }
  ~LoopbackServer() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  grpc::Channel& channel() { return *channel_; }

 private:
  proto::InferenceServiceServer dispatcher_;
  std::optional<infer::Server> server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Through the server an oversized request is refused before it is decoded, with the same status;
// one that names another model still gets INVALID_ARGUMENT, one that does not decode its error.
TEST(ResponseLimit, RefusedBeforeDecodingOnTheWire) {
  auto eb = std::make_shared<ModelBehaviour>();
  auto s = std::make_shared<InferState>();
  s->embedder.emplace(std::make_shared<FakeEmbedder>(384, eb), kEmbedId);
  const std::size_t limit = proto::embed_response_size(10, 384, 7), over = proto::embed_response_size(11, 384, 7);
  LoopbackServer server(std::make_shared<infer::InferenceSvc>(s, std::make_shared<infer::BlockingPool>(),
                                                              limits_of(limit)));
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += std::string("\x0a\x00", 2);
  struct Case {
    std::string body;
    grpc::StatusCode code;
    std::string message_start;
  } cases[] = {
      {eleven, grpc::StatusCode::RESOURCE_EXHAUSTED, infer::response_too_large(over, limit).error_message()},
      {eleven + "\x12\x07org/emb", grpc::StatusCode::RESOURCE_EXHAUSTED,
       infer::response_too_large(over, limit).error_message()},
      {eleven + "\x12\x05other", grpc::StatusCode::INVALID_ARGUMENT, "unknown embed model \"other\""},
      {eleven + "\x0a\x01\xff", grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: EmbedRequest.texts"},
  };
  for (const auto& c : cases) {
    auto reply = raw_call(server.channel(), "/marvolin.v1.InferenceService/Embed", c.body);
    EXPECT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
    EXPECT_EQ(reply.status.error_message().substr(0, c.message_start.size()), c.message_start);
  }
  EXPECT_EQ(eb->started.load(), 0);
}

TEST(ResponseLimit, DefaultAndEnvironment) {
  EXPECT_EQ(infer::ServiceLimits{}.max_response_bytes, std::size_t{64} << 20);
  struct Case {
    const char* value;
    std::optional<std::size_t> bytes;
  } cases[] = {{"1", 1},       {"67108864", 67108864}, {"18446744073709551615", 18446744073709551615ull},
               {"0", {}},      {"", {}},               {"18446744073709551616", {}},
               {"-5", {}},     {" 5", {}},             {"5 MiB", {}},
               {"0x10", {}}};
  for (const auto& c : cases) {
    auto got = infer::parse_byte_count("MARVOLIN_MAX_RESPONSE_BYTES", c.value);
    if (c.bytes) {
      EXPECT_EQ(got.value_or(0), *c.bytes) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error(), "MARVOLIN_MAX_RESPONSE_BYTES=\"" + std::string(c.value) +
                                 "\": expected a whole number of bytes above 0");
    }
  }
  ::setenv("MARVOLIN_MAX_RESPONSE_BYTES", "4096", 1);
  EXPECT_EQ(infer::limits_from_environment().value().max_response_bytes, 4096u);
  ::setenv("MARVOLIN_MAX_RESPONSE_BYTES", "lots", 1);
  EXPECT_FALSE(infer::limits_from_environment());
  ::unsetenv("MARVOLIN_MAX_RESPONSE_BYTES");
  EXPECT_EQ(infer::limits_from_environment().value().max_response_bytes, infer::kDefaultMaxResponseBytes);
}

// std::bad_alloc while the response is built: the call ends with INTERNAL and one failure line,
// the worker thread lives on and serves the next call (the pool has only that one).
TEST(Faults, AllocationFailureBuildingTheResponseEndsOnlyThatCall) {
  if (!kAllocationFaults) GTEST_SKIP() << "allocation faults are not injected under AddressSanitizer";
  Stack stack({}, 200, 1);
  const std::size_t bytes = proto::embed_response_size(3, 200, std::string(kEmbedId).size());
  for (int round = 0; round < 2; ++round) {
    CaptureStderr();
    RecordingCall<proto::EmbedResponse> call;
    if (round == 0) g_fail_allocation_of = bytes;
    stack.svc->embed(texts(3), call);
    const grpc::Status status = call.status();
    const std::string err = GetCapturedStderr();
    if (round == 0) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), "embed task join: task failed: std::bad_alloc");
      EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[\d+\.\d{3}\] embed n=3 FAILED after \d+ms: status: Internal, )"
                                                   R"(message: "embed task join: task failed: std::bad_alloc", )"
                                                   R"(details: \[\], metadata: \{\}\n)")))
          << err;
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(call.body.size(), bytes);
      EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[\d+\.\d{3}\] embed n=3 \d+ms\n)"))) << err;
    }
    EXPECT_EQ(call.ends, 1);
    EXPECT_EQ(g_fail_allocation_of.load(), 0u) << "the armed allocation never happened";
  }
  EXPECT_EQ(stack.pool->threads(), 1u);
}

TEST(Faults, ThrowingWorkEndsTheItemNotTheThread) {
  infer::BlockingPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  ASSERT_TRUE(pool.submit([] { throw std::bad_alloc(); }));
  ASSERT_TRUE(pool.submit([] { throw 42; }));
  ASSERT_TRUE(pool.submit([&] {
    std::lock_guard l(mu);
    ++ran;
    cv.notify_all();
  }));
  std::unique_lock l(mu);
  cv.wait(l, [&] { return ran == 1; });
  EXPECT_EQ(pool.threads(), 1u);
}

// A service whose operation throws: the dispatcher ends the call with INTERNAL, the server
// goes on serving.
class ThrowingService final : public proto::InferenceService {
 public:
  void get_capabilities(proto::GetCapabilitiesRequest, proto::UnaryCall<proto::GetCapabilitiesResponse>& call) override {
    call.finish({});
  }
  void embed(proto::EmbedRequest, proto::UnaryCall<proto::EmbedResponse>&) override { throw std::bad_alloc(); }
  void rerank(proto::RerankRequest, proto::UnaryCall<proto::RerankResponse>&) override { throw 7; }
};

TEST(Faults, ThrowingOperationEndsTheCallWithInternal) {
  infer::quiet_runtime();
  proto::InferenceServiceServer dispatcher(std::make_shared<ThrowingService>());
  infer::Server server(dispatcher);
  ASSERT_TRUE(server.bind(*infer::cli::SocketAddress::parse("127.0.0.1:0")));
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::thread serving([&] { server.serve(stop[0], [] {}); });
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.bound_port()),
                                     grpc::InsecureChannelCredentials());
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {{"/marvolin.v1.InferenceService/Embed", "request failed: std::bad_alloc"},
               {"/marvolin.v1.InferenceService/Rerank", "request failed"}};
  for (const auto& c : cases) {
    auto reply = raw_call(*channel, c.path, "");
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL) << c.path;
    EXPECT_EQ(reply.status.error_message(), c.message);
  }
  EXPECT_TRUE(raw_call(*channel, "/marvolin.v1.InferenceService/GetCapabilities", "").status.ok());
  char b = 1;
  ASSERT_EQ(::write(stop[1], &b, 1), 1);
  serving.join();
  ::close(stop[0]);
  ::close(stop[1]);
}

// First come, first served: a later request that would fit waits behind an earlier one that does
// not; a request above the capacity gets all of it, so it runs alone; nothing is refused.
TEST(MemoryBudget, WaitsInArrivalOrder) {
  infer::MemoryBudget budget(100);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    order.push_back(std::move(what));
  };
  auto a = std::make_unique<infer::MemoryBudget::Lease>(budget.acquire(60));
  EXPECT_EQ(budget.in_use(), 60u);
  std::thread b([&] {
    auto lease = budget.acquire(50);
    note("b");
  });
  while (budget.waiting() < 1) std::this_thread::yield();
  std::thread c([&] {
    auto lease = budget.acquire(10);  // fits beside a, but b came first
    note("c");
  });
  while (budget.waiting() < 2) std::this_thread::yield();
  EXPECT_TRUE(order.empty());
  a.reset();
  b.join();
  c.join();
  // Once a is gone both fit, so they may note themselves in either order; what matters is that c
  // waited behind b above although it fitted beside a.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(budget.in_use(), 0u);
  {
    auto huge = budget.acquire(1000);
    EXPECT_EQ(huge.bytes(), 100u);
    EXPECT_EQ(budget.in_use(), budget.capacity());
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// Memory is handed back once the process is quiet after a large call or a burst of smaller ones
// as large together, not during calls and not after a few small ones.
TEST(IdleReleaseTest, AfterLargeCallsOnceQuiet) {
  std::atomic<int> released{0};
  infer::IdleRelease idle([&] { ++released; }, 1000, std::chrono::milliseconds(50));
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  idle.call_started();
  idle.call_ended(999);  // small
  settle();
  EXPECT_EQ(released.load(), 0);
  idle.call_started();
  idle.call_started();
  idle.call_ended(5000);  // large, but another call is still in flight
  settle();
  EXPECT_EQ(released.load(), 0);
  idle.call_ended(10);
  settle();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(idle.releases(), 1u);
  // A burst of small calls: counted afresh from the last release.
  for (int i = 0; i < 4; ++i) idle.call_started();
  for (int i = 0; i < 3; ++i) idle.call_ended(300);
  settle();
  EXPECT_EQ(released.load(), 1);  // 900 bytes so far, one call in flight
  idle.call_ended(50);
  settle();
  EXPECT_EQ(released.load(), 1);  // 950 bytes in all
  idle.call_started();
  idle.call_ended(50);
  settle();
  EXPECT_EQ(released.load(), 2);
}

// Under a load that never goes quiet, the lighter release runs once enough has ended, at most
// once per interval; the idle one never does.
TEST(IdleReleaseTest, UnderLoadAtMostOncePerInterval) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> busy_runs;
  std::atomic<int> idle_runs{0};
  const auto interval = std::chrono::milliseconds(100);
  infer::IdleRelease idle([&] { ++idle_runs; }, 1000, std::chrono::milliseconds(20),
                          [&] {
                            std::lock_guard lk(mu);
                            busy_runs.push_back(Clock::now());
                          },
                          interval);
  auto busy = [&] {
    std::lock_guard lk(mu);
    return busy_runs;
  };
  idle.call_started();  // stays in flight throughout
  idle.call_started();
  idle.call_ended(999);  // not enough
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(busy().empty());
  for (int i = 0; i < 12; ++i) {
    idle.call_started();
    idle.call_ended(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const auto runs = busy();
  EXPECT_GE(runs.size(), 2u);
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_TRUE(runs[i] - runs[i - 1] >= interval) << "run " << i;
  EXPECT_EQ(idle.releases_under_load(), runs.size());
  EXPECT_EQ(idle_runs.load(), 0);
}

// The budget is read from the environment; its default is half of what the process may use.
TEST(MemoryBudget, FromTheEnvironment) {
  ::unsetenv("MARVOLIN_MEMORY_BUDGET_BYTES");
  const std::size_t available = infer::memory_available_to_process();
  EXPECT_GT(available, 0u);
  EXPECT_EQ(infer::limits_from_environment().value().budget->capacity(), available / 2);
  ::setenv("MARVOLIN_MEMORY_BUDGET_BYTES", "123456", 1);
  EXPECT_EQ(infer::limits_from_environment().value().budget->capacity(), 123456u);
  ::setenv("MARVOLIN_MEMORY_BUDGET_BYTES", "1e9", 1);
  auto bad = infer::limits_from_environment();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "MARVOLIN_MEMORY_BUDGET_BYTES=\"1e9\": expected a whole number of bytes above 0");
  ::unsetenv("MARVOLIN_MEMORY_BUDGET_BYTES");
}

// Calls hold their estimate while they run: with a budget for one call, two calls run one after
// the other, never together.
TEST(MemoryBudget, CallsBeyondTheBudgetWait) {
  auto limits = limits_of(infer::kDefaultMaxResponseBytes);
  const std::size_t one_call = infer::embed_call_bytes(1, 0, 384, proto::embed_response_size(1, 384, 7));
  limits.budget = std::make_shared<infer::MemoryBudget>(one_call);
  Stack stack(limits);
  stack.eb->gate = std::make_shared<Gate>();
  RecordingCall<proto::EmbedResponse> first, second;
  CaptureStderr();
  stack.svc->embed(texts(1), first);
  while (stack.eb->started.load() < 1) std::this_thread::yield();
  stack.svc->embed(texts(1), second);
  while (limits.budget->waiting() < 1) std::this_thread::yield();
  EXPECT_EQ(stack.eb->started.load(), 1);
  stack.eb->gate->open();
  EXPECT_TRUE(first.status().ok());
  EXPECT_TRUE(second.status().ok());
  GetCapturedStderr();
  EXPECT_EQ(stack.eb->started.load(), 2);
  EXPECT_EQ(limits.budget->in_use(), 0u);  // the responses' bytes are gone, and their share with them
}

}  // namespace
}  // namespace marvolin::testing
