/*
 * Tests the process-wide slot that holds the current debug sink. global_sink() hands out a shared
 * reference to it, and set_global_sink() puts another sink in and returns the one it displaced.
 * First use is raced from eight threads; replacement is checked alone and then against four
 * emitting threads. Tests that install a sink keep the original and put it back at the end,
 * because the slot outlives them.
 */
#include "marvolin-memory/src/debug_sink/debug_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace marvolin::memory::debug_sink {
namespace {

// The counters are atomic because the race test calls emit() from four threads at once.
class CountingSink final : public DebugSink {
 public:
  void emit(DebugEvent event) override {
    count.fetch_add(1);
    if (!event.title.empty()) titled.fetch_add(1);
  }
  bool enabled() const override { return true; }
  std::atomic<int> count{0};
  std::atomic<int> titled{0};
};

// ctest runs every case in its own process, so this is the slot's first use.
TEST(GlobalSink, ConcurrentFirstUseCreatesOneNoopSink) {
  constexpr int THREADS = 8;
  std::vector<DebugSink*> seen(THREADS);
  // Holds each thread until all eight have arrived, so that their first calls to global_sink()
  // overlap.
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = global_sink().get();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_NE(dynamic_cast<NoopSink*>(seen[0]), nullptr);
  for (DebugSink* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(global_sink().get(), seen[0]);
}

TEST(GlobalSink, EnabledAnswers) {
  struct Plain final : DebugSink {
    void emit(DebugEvent) override {}
  };
  EXPECT_FALSE(Plain().enabled());  // the interface's default
  EXPECT_FALSE(NoopSink().enabled());
}

TEST(GlobalSink, ReplacingKeepsOldReferencesAliveAndNullMeansNoop) {
  const auto original = global_sink();
  auto counting = std::make_shared<CountingSink>();
  const auto previous = set_global_sink(counting);
  EXPECT_EQ(previous, original);
  EXPECT_EQ(global_sink(), counting);

  original->emit(DebugEvent{});  // a reference taken before the swap stays usable
  DebugEvent e;
  e.title = "t";
  global_sink()->emit(std::move(e));
  // One, not two: the event emitted through original went to the old sink.
  EXPECT_EQ(counting->count.load(), 1);
  EXPECT_EQ(counting->titled.load(), 1);

  const auto replaced = set_global_sink(nullptr);
  EXPECT_EQ(replaced, counting);
  const auto now = global_sink();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(dynamic_cast<NoopSink*>(now.get()), nullptr);
  set_global_sink(original);
}

TEST(GlobalSink, EmittersRaceWithReplacement) {
  auto a = std::make_shared<CountingSink>();
  auto b = std::make_shared<CountingSink>();
  const auto original = set_global_sink(a);
  constexpr int EMITTERS = 4;
  constexpr int PER_THREAD = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < EMITTERS; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < PER_THREAD; ++k) global_sink()->emit(DebugEvent{});
    });
  }
  std::thread swapper([&] {
    bool flip = false;
    while (!done.load()) {
      set_global_sink(flip ? a : b);
      flip = !flip;
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the emitters are joined, so swapping goes on for as long as they emit.
  done.store(true);
  swapper.join();
  // Each event must reach exactly one of the two sinks, whichever was installed at that moment: 4
  // * 2000 = 8000 in total.
  EXPECT_EQ(a->count.load() + b->count.load(), EMITTERS * PER_THREAD);
  set_global_sink(original);
}

}  // namespace
}  // namespace marvolin::memory::debug_sink
