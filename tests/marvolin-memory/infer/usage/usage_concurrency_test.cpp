#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "marvolin-memory/src/debug_sink/debug_sink.h"
#include "marvolin-memory/src/infer/usage/usage.h"

namespace marvolin::memory::usage {
namespace {

class CountingSink final : public debug_sink::DebugSink {
 public:
  void emit(debug_sink::DebugEvent event) override {
    if (!event.title.empty()) count.fetch_add(1);
  }
  std::atomic<int> count{0};
};

// Many threads book calls on a few shared keys through GLOBAL (real clock, first use raced);
// totals and the per-key sample count must come out exact. (Sample order across threads is not
// checked: the clock is read before the timings lock is taken, so neighbours may swap by a few ms.)
TEST(UsageConcurrency, ManyThreadsRecordExactTotals) {
  auto sink = std::make_shared<CountingSink>();
  const auto previous = debug_sink::set_global_sink(sink);
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 1500;
  constexpr int KEYS = 3;
  std::barrier start(THREADS);
  std::vector<LlmUsageRegistry*> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      LlmUsageRegistry& r = GLOBAL();
      seen[t] = &r;
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string role = "role" + std::to_string(i % KEYS);
        const bool failed = i % 10 == 0;
        r.record("local", "gpt-4o", role, LlmCallKind::Embed, 1000, 0, std::nullopt, false,
                 failed ? std::optional<std::string_view>("boom") : std::nullopt, static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  debug_sink::set_global_sink(previous);

  for (auto* p : seen) EXPECT_EQ(p, &GLOBAL());
  const auto rows = GLOBAL().rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(KEYS));
  std::uint64_t calls = 0, errors = 0;
  for (const auto& [key, row] : rows) {
    calls += row.calls;
    errors += row.errors;
    EXPECT_EQ(row.input_tokens, row.calls * 1000);
    EXPECT_EQ(row.cost_micro_usd, row.calls * 2500);
    EXPECT_EQ(row.cost_source, LlmCostSource::Table);
    const auto samples = GLOBAL().samples(key);
    EXPECT_EQ(samples.size(), std::min<std::size_t>(row.calls, MAX_SAMPLES_PER_KEY));
  }
  EXPECT_EQ(calls, static_cast<std::uint64_t>(THREADS * PER_THREAD));
  EXPECT_EQ(errors, static_cast<std::uint64_t>(THREADS * (PER_THREAD / 10)));
  EXPECT_EQ(sink->count.load(), THREADS * (PER_THREAD / 10));
}

}  // namespace
}  // namespace marvolin::memory::usage
