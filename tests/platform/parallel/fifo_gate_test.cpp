/*
 * Runs threads against a FifoGate to check two promises: at most the given number hold a place at
 * once, and waiters are let in by arrival.
 */
#include "platform/parallel/fifo_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace marvolin::parallel {
namespace {

TEST(FifoGate, NeverMoreInsideThanTheLimit) {
  for (std::size_t limit : {1u, 2u, 4u}) {
    FifoGate gate(limit);
    std::atomic<std::size_t> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          FifoGate::Pass pass(gate);
          const std::size_t now = inside.fetch_add(1) + 1;
          std::size_t seen = most.load();
          // Raises most to now unless another thread has already stored a value at least as large;
          // a failed exchange reloads seen, so the comparison uses the newest value.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), limit);
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

// Waiters enter in the order they arrived, not in whatever order the scheduler wakes them.
TEST(FifoGate, EntersInArrivalOrder) {
  FifoGate gate(1);
  gate.enter();  // hold the only place while the others queue up
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Each thread is started only after waiting() has counted the one before it, so arrival order is
  // the loop order.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      FifoGate::Pass pass(gate);
      std::lock_guard lk(m);
      order.push_back(i);
    });
    while (gate.waiting() != static_cast<std::size_t>(i) + 1) std::this_thread::yield();
  }
  gate.leave();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace marvolin::parallel
